// Shared fixtures of the bot client's tests.
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.hpp"
#include "tests/support/support.hpp"
#include "wecom_bot/connection_manager.hpp"
#include "wecom_bot/logger.hpp"

namespace ovra::wecom::testing {

// Keeps every line, "LEVEL message[ value...]", from any thread.
class RecordingLogger : public Logger {
 public:
  void write(LogLevel level, std::string_view message, const std::vector<std::string>& values) override {
    std::string line = std::string(level_name(level)) + " " + std::string(message);
    for (const auto& v : values) line += " " + v;
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  // Returns a copy, so the searches below walk it without holding the lock while the loop thread
  // goes on logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool contains(const std::string& needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // Counts matching lines, not occurrences: a line holding the needle twice adds one.
  int count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::string dump() const {
    std::string s;
    for (const auto& l : lines()) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// An event loop on a thread of its own, kept alive until destruction.
class LoopThread {
 public:
  // The work guard exists before the thread starts; without it run() would return at once for lack
  // of work.
  LoopThread() : guard_(net::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~LoopThread() { stop(); }
  // Handlers still queued are dropped, not run. The joinable() test permits a second call, which
  // happens when Harness stops the loop before this destructor does. Call it from another thread,
  // as a thread cannot join itself.
  void stop() {
    guard_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  net::io_context& ioc() { return ioc_; }

  // Runs `f` on the loop and returns its result.
  template <typename F>
  auto call(F f) -> decltype(f()) {
    using R = decltype(f());
    std::promise<R> p;
    auto fut = p.get_future();
    // Capturing locals by reference works because the caller blocks in get() until the handler has
    // set the promise. For the same reason, calling this on the loop thread would deadlock.
    net::post(ioc_, [&] {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          p.set_value();
        } else {
          p.set_value(f());
        }
      } catch (...) {
        // Hands the exception to the caller, where get() rethrows it, instead of letting it escape
        // run().
        p.set_exception(std::current_exception());
      }
    });
    return fut.get();
  }

  // Starts a coroutine on the loop; the future holds its outcome.
  template <typename F>
  auto start(F make_awaitable) {
    // Returns once the coroutine is spawned, not finished. `make_awaitable` dies with this call,
    // so it should be a plain function returning an awaitable; a lambda that is itself a coroutine
    // would lose its captures.
    return call([&] { return net::co_spawn(ioc_, make_awaitable(), net::use_future); });
  }

 private:
  // Declaration order matters: the guard needs the context, and the thread needs both.
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;
};

// Frames recorded on the loop thread and read by the test thread: each access
// takes the lock, and reads hand out copies.
class LockedFrames {
 public:
  void push_back(const WsFrame& f) {
    std::lock_guard lock(mu_);
    frames_.push_back(f);
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  WsFrame operator[](std::size_t i) const {
    std::lock_guard lock(mu_);
    return frames_.at(i);
  }

 private:
  mutable std::mutex mu_;
  std::vector<WsFrame> frames_;
};

// A manager on its own loop thread, with every callback recorded as text.
struct Harness {
  explicit Harness(const std::string& url, int heartbeat_ms = 60000, int base_delay_ms = 10, int max_attempts = 10) {
    // Built on the loop thread, so the manager and its callbacks are set up where they later run.
    manager = loop.call([&] {
      auto m = std::make_unique<WsConnectionManager>(loop.ioc().get_executor(), logger, heartbeat_ms, base_delay_ms,
                                                     max_attempts, url);
      m->set_credentials("bot-1", "s3cret");
      m->on_connected = [this] { note("connected"); };
      m->on_authenticated = [this] { note("authenticated"); };
      m->on_disconnected = [this](const std::string& r) { note("disconnected:" + r); };
      m->on_reconnecting = [this](int n) { note("reconnecting:" + std::to_string(n)); };
      m->on_error = [this](const WeComError& e) { note(std::string("error:") + e.what()); };
      m->on_message = [this](const FramePtr& f) {
        note("message");
        messages.push_back(*f);
      };
      return m;
    });
  }
  ~Harness() {
    // The loop thread must be gone before the manager is destroyed here, or a running handler
    // could still use it. The io_context itself outlives the manager.
    loop.stop();
    manager.reset();
  }
  void note(const std::string& s) {
    std::lock_guard lock(mu);
    events.push_back(s);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return events;
  }
  bool saw(const std::string& s) {
    // Whole events are compared, so "reconnecting:1" does not match "reconnecting:10".
    for (const auto& e : seen())
      if (e == s) return true;
    return false;
  }
  bool wait_for(const std::string& s, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Events are never removed, so one that fired before the call is found too.
    return test::poll_until([&] { return saw(s); }, limit);
  }
  // Blocks until connect() finishes and rethrows its exception.
  void connect() { loop.start([&] { return manager->connect(); }).get(); }
  std::string dump() {
    std::string s;
    for (const auto& e : seen()) s += e + "\n";
    return s + logger->dump();
  }

  std::mutex mu;
  std::vector<std::string> events;
  LockedFrames messages;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  // Declared after the records its thread writes to, so they are constructed before it and
  // destroyed after it.
  LoopThread loop;
  std::unique_ptr<WsConnectionManager> manager;
};

}  // namespace ovra::wecom::testing
