// Runs one bridge call from the page off the window's thread and hands the
// outcome back, without GTK, so that the failure paths can be tested.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "app/bridge.hpp"

namespace ovra::app {

// Receives the outcome once: ok with the result's JSON text, or not ok with
// the error's description that the page's rejected call carries.
using Deliver = std::function<void(bool ok, std::string payload)>;

// Starts `job` on a detached thread of its own; throws (std::system_error)
// when no thread can be started.
using ThreadStarter = std::function<void(std::function<void()> job)>;

void start_detached_thread(std::function<void()> job);

class BridgeDispatcher {
 public:
  // At most this many calls run at once; one more is refused, not queued.
  static constexpr std::size_t kMaxCallsInFlight = 64;

  explicit BridgeDispatcher(const Bridge& bridge, ThreadStarter start = start_detached_thread)
      : bridge_(bridge), start_(std::move(start)) {}

  // `request` is the page's JSON text {"id", "op", "args"}. `deliver` runs
  // exactly once: on the call's thread when it ends, or right here when the
  // call cannot be started (too many in flight, no thread to run it on).
  void dispatch(std::string request, Deliver deliver);

  std::size_t in_flight() const { return in_flight_.load(); }

 private:
  const Bridge& bridge_;
  ThreadStarter start_;
  std::atomic<std::size_t> in_flight_{0};
};

// What the bridge call `request` gives, run on the calling thread.
void run_bridge_request(const Bridge& bridge, const std::string& request, const Deliver& deliver);

}  // namespace ovra::app
