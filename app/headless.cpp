/*
 * Runs the process without a window: one loop on the calling thread drains the channels' events,
 * beats the service loop and waits for a signal, so that wait is also the pause between drains.
 * The stop signals must already be blocked in the process's threads, or their default action ends
 * it before the loop can collect them. After a stop signal the connections are told to stop,
 * draining goes on for a bounded time while they close, and the hooks in the options run before
 * and after that.
 */
#include "app/headless.hpp"

#include <signal.h>

#include <cstdio>
#include <ctime>
#include <thread>

#include "app/service.hpp"
#include "channels/channels.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace ovra::app {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The page never sees these records here, so nothing needs the token whole;
// a short prefix still tells two bots apart.
std::string shortened(const std::string& token) {
  // An empty token stays empty, so the line does not show a lone ellipsis as if a token were
  // there.
  if (token.empty()) return token;
  return text::prefix(token, 4) + "…";
}

void drain(channels::ChannelSet& set) {
  const std::pair<std::string_view, channels::Channel*> all[] = {
      {"Feishu", &set.feishu}, {"WeCom", &set.wecom}, {"DingTalk", &set.dingtalk}, {"WeChat", &set.wechat}};
  for (const auto& [name, ch] : all) {
    const Json events = ch->registry->events();
    for (const auto& ev : events) {
      const std::string line = headless_event_line(name, ev);
      log::info("{}", line);
      std::fprintf(stdout, "%s\n", line.c_str());
    }
  }
  // One flush for the whole batch: standard output to a pipe or file is fully buffered, and lines
  // would otherwise appear late.
  std::fflush(stdout);
}

int live_runners(channels::ChannelSet& set) {
  return set.feishu.registry->live_runners() + set.wecom.registry->live_runners() +
         set.dingtalk.registry->live_runners() + set.wechat.registry->live_runners();
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_signals();
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_reload_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Works on a copy, so the caller's event keeps its token. A botToken that is missing or not a
// string is left as it is.
std::string headless_event_line(std::string_view channel_name, const Json& event) {
  Json shown = event;
  if (auto it = shown.find("botToken"); it != shown.end() && it->is_string())
    *it = shortened(it->get<std::string>());
  return "[Nuvrel] " + std::string(channel_name) + " event: " + json::dump_line(shown);
}

int run_headless(const HeadlessOptions& options) {
  auto& set = channels::process_channels();
  sigset_t signals = stop_signals();
  if (options.on_reload) sigaddset(&signals, SIGHUP);
  log::info("[Nuvrel] headless: running without a window; SIGTERM or SIGINT stops");
  std::fprintf(stdout, "[Nuvrel] headless: running without a window; SIGTERM or SIGINT stops\n");
  int sig = -1;
  while (sig < 0) {
    drain(set);
    service_loop_tick();
    timespec wait{};
    wait.tv_sec = options.drain_interval.count() / 1000;
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    wait.tv_nsec = (options.drain_interval.count() % 1000) * 1000000L;
    // Returns -1 when the time runs out or another signal interrupts the wait; both simply lead to
    // the next drain.
    sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGHUP) {
      log::info("[Nuvrel] headless: SIGHUP received, reading the stored bots again");
      // SIGHUP is in the waited set only when on_reload is set, so this never calls an empty
      // function.
      options.on_reload();
      sig = -1;
    }
  }
  log::info("[Nuvrel] headless: signal {} received, closing every connection", sig);
  service_stopping();
  if (options.before_stop) options.before_stop();
  channels::stop_feishu_connection();
  channels::stop_wecom_connection();
  channels::stop_dingtalk_connection();
  channels::stop_wechat_connection();
  // Stopped runners close their connections (close frames included) on their
  // own threads, and the answers they started end with their proper last
  // messages (cut off within the grace, queued ones told); wait for them,
  // but never for ever.
  const auto& answers = channels::AnswerScheduler::process();
  // A deadline of now makes this a check rather than a wait, so the loop below can keep draining.
  const auto answers_over = [&answers] { return answers->wait_all_idle(std::chrono::steady_clock::now()); };
  const auto until = std::chrono::steady_clock::now() + options.close_grace;
  while ((live_runners(set) > 0 || !answers_over()) && std::chrono::steady_clock::now() < until) {
    drain(set);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Picks up events queued after the loop's last drain.
  drain(set);
  const int left = live_runners(set);
  if (left > 0) log::warning("[Nuvrel] headless: {} connection thread(s) still closing at exit", left);
  if (!answers_over()) log::warning("[Nuvrel] headless: {} answer(s) still running at exit", answers->running());
  if (options.after_close) options.after_close();
  log::info("[Nuvrel] headless: stopped");
  return 0;
}

}  // namespace ovra::app
