// A one-shot stop request shared by a connection's registry entry and its
// runner.
//
// The registry requests the stop when the entry is stopped or replaced by a
// newer start under the same id; the runner registers what stopping means
// for it (for example "post the stop step to my event loop"). Callbacks must
// not block on network work: they run on the thread that stops the
// connection, which is a bridge call or the start-up sequence.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace ovra::channels {

class StopSignal {
 public:
  bool stop_requested() const { return flag_.load(); }

  // Set once the stop is requested: for a transfer that checks a stop flag
  // (http::perform), so that a stop ends a long poll at once.
  const std::atomic<bool>* flag() const noexcept { return &flag_; }

  // Runs `fn` once when the stop is requested: right away, on this thread,
  // when it already was.
  void on_stop(std::function<void()> fn) {
    {
      std::lock_guard g(mu_);
      if (!stopped_) {
        callbacks_.push_back(std::move(fn));
        return;
      }
    }
    run_quietly(fn);
  }

  // Idempotent; the callbacks run on the calling thread, outside any lock.
  void request_stop() {
    std::vector<std::function<void()>> cbs;
    {
      std::lock_guard g(mu_);
      if (stopped_) return;
      stopped_ = true;
      flag_.store(true);
      cbs.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& fn : cbs) run_quietly(fn);
  }

  // Sleeps for `d` or until the stop is requested; true when stopped.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, d, [this] { return stopped_; });
  }

 private:
  static void run_quietly(const std::function<void()>& fn) {
    try {
      if (fn) fn();
    } catch (...) {
      // A failing stop step is ignored: the entry is gone either way.
    }
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  std::atomic<bool> flag_{false};
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace ovra::channels
