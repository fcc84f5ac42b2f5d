// Running without a window, for servers: the channels connect as at every
// start, their events go to the log and to standard output instead of a
// page, and SIGTERM or SIGINT closes every connection before the process
// ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "channels/answer_scheduler.hpp"
#include "common/json.hpp"

namespace ovra::app {

struct HeadlessOptions {
  // How often the channels' event queues are drained.
  std::chrono::milliseconds drain_interval{250};
  // Longest wait after the stop signal for the connections to close and
  // for their answers to end (cut off with a note, waiting ones told).
  std::chrono::milliseconds close_grace{channels::STOP_GRACE};
  // Fleet mode: SIGHUP re-reads the stored bots; at the stop signal the
  // fleet stops its bots first (no new start after that) and gives up its
  // keys and lease once the connections have closed.
  std::function<void()> on_reload;
  std::function<void()> before_stop;
  std::function<void()> after_close;
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, so that every
// thread started afterwards inherits the mask and the signals wait for
// run_headless. Call first thing in main.
void block_stop_signals();
// Lets SIGHUP end the process again, as by default, where it reloads
// nothing (outside fleet mode). Every thread but the caller keeps it
// blocked, so the signal goes to the caller.
void unblock_reload_signal();

// Runs until SIGTERM or SIGINT arrives, then stops every connection, waits
// (bounded) for their threads to close them and for the answers they started
// to end, and returns the exit status.
int run_headless(const HeadlessOptions& options = {});

// One event as a console line: "[Nuvrel] <Channel> event: {...}". A WeChat
// bot token that names the connection is shortened, since log and console
// lines never carry it whole.
std::string headless_event_line(std::string_view channel_name, const Json& event);

}  // namespace ovra::app
