// The stream-mode connection of one app, on one event loop: WebSocket to the
// endpoint the open call handed out, DingTalk's pings echoed, callbacks
// handed on and acknowledged when their handler says so, a replacement
// connection opened on a disconnect notice (at once, or after the back-off
// when notices keep coming; the old socket is kept until its answers in
// flight are acknowledged), a connection silent past the dead-connection
// limit dropped, and every lost connection or failed open call tried again
// with a fresh ticket after a back-off, for as long as the client runs and
// DingTalk does not refuse the credentials.
//
// Every member runs on the loop's thread, except the open calls, which run
// on a thread that `launch` starts for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/dingtalk/dingtalk.hpp"
#include "channels/dingtalk/reconnect.hpp"
#include "channels/dingtalk/stream_frames.hpp"
#include "common/asio.hpp"
#include "common/ws.hpp"

namespace ovra::channels::dingtalk {

class StreamClient : public std::enable_shared_from_this<StreamClient> {
 public:
  // Answers a callback later through `done`, which may be called from any
  // thread (once). Returns false when the callback cannot be taken (then it
  // is acknowledged with an error at once).
  using Done = std::function<void(Ack)>;
  using OnCallback = std::function<bool(Callback, Done)>;
  // What one open call gave: a ticket, or why not and whether DingTalk
  // refused us for good.
  struct OpenAttempt {
    std::optional<OpenTicket> ticket;
    std::string why;
    bool refused = false;
  };
  // Makes one open call (a blocking call).
  using OpenCall = std::function<OpenAttempt()>;

  // Runs a blocking job on another thread (one at a time).
  using Launch = std::function<void(std::function<void()>)>;

  StreamClient(net::any_io_executor ex, Launch launch, OpenCall open_call,
               DingTalkOptionsPtr options, OnCallback on_callback);

  // Runs until stop(): asks for a ticket, connects and keeps a connection.
  // Throws the failure OPEN_FAILED_TEXT when an open call is refused.
  net::awaitable<void> run();
  // Ends run(): open connections are closed with a close frame (bounded by
  // the transport's close deadline), others cut. `closed`, when given, runs
  // on the loop once the closing is over. Idempotent: a later call only
  // gets its `closed` run.
  void stop(std::function<void()> closed = {});

  // Told on the loop after every open call (not after a stop).
  std::function<void(const OpenAttempt&)> on_open;

  // For tests and the benchmark: connections opened so far.
  std::uint64_t connections_opened() const noexcept { return next_link_id_ - 1; }

 private:
  struct Link;
  net::awaitable<OpenAttempt> open_ticket();
  net::awaitable<void> pause(std::chrono::milliseconds d);
  net::awaitable<void> read_loop(std::shared_ptr<Link> link);
  net::awaitable<void> watch(std::shared_ptr<Link> link);
  net::awaitable<void> retire(std::shared_ptr<Link> link);
  void handle_frame(const std::shared_ptr<Link>& link, const std::string& text);
  void send(const std::shared_ptr<Link>& link, std::string frame);
  void wake(const std::shared_ptr<Link>& link);
  void spawn(net::awaitable<void> task);

  net::any_io_executor ex_;
  Launch launch_;
  OpenCall open_call_;
  DingTalkOptionsPtr options_;
  OnCallback on_callback_;
  ReconnectPlan plan_;
  bool stopping_ = false;
  std::uint64_t next_link_id_ = 1;
  std::vector<std::weak_ptr<Link>> links_;
  net::steady_timer pause_timer_;
};

}  // namespace ovra::channels::dingtalk
