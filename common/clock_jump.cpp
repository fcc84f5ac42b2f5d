/*
 * Detects that the wall clock ran ahead of the monotonic clock and tells every subscriber. The
 * watcher's thread takes a reading of both clocks each tick, hands it to its detector and, on a
 * jump, runs the callbacks under the mutex that also guards the subscriptions, the jump count and
 * the stop flag. A subscription removes its callback when it is reset or destroyed, so the watcher
 * must outlive it.
 */
#include "common/clock_jump.hpp"

#include <exception>

#include "common/log.hpp"
#include "common/threads.hpp"

namespace ovra::clock_jump {

// Compares the time elapsed on each clock since the last look: 62 s of wall time against 2 s of
// steady time gives 60000 ms. Both readings are stored whatever the outcome, so one jump is
// reported once.
std::optional<Millis> Detector::observe(WallTime wall, SteadyTime steady) {
  std::optional<Millis> jump;
  if (last_wall_ && last_steady_) {
    const auto ahead =
        std::chrono::duration_cast<Millis>((wall - *last_wall_) - (steady - *last_steady_));
    if (ahead > tolerance_) jump = ahead;
  }
  last_wall_ = wall;
  last_steady_ = steady;
  return jump;
}

// Ends the subscription held so far before taking over the other, whose owner is cleared so that
// only one object unsubscribes the id.
Watcher::Subscription& Watcher::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = o.owner_;
    id_ = o.id_;
    o.owner_ = nullptr;
  }
  return *this;
}

void Watcher::Subscription::reset() {
  if (owner_ != nullptr) owner_->unsubscribe(id_);
  owner_ = nullptr;
}

Watcher::Watcher() : Watcher(Options{}) {}

Watcher::Watcher(Options options) : options_(std::move(options)) {
  if (!options_.wall) options_.wall = [] { return std::chrono::system_clock::now(); };
  if (!options_.steady) options_.steady = [] { return std::chrono::steady_clock::now(); };
  // A wait of zero or less would return at once and make the thread spin.
  if (options_.tick.count() <= 0) options_.tick = Millis(2000);
}

Watcher::~Watcher() {
  {
    // Set under the lock, so the thread cannot miss the change between testing the flag and
    // starting to wait.
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Watcher& Watcher::instance() {
  static Watcher* const watcher = new Watcher();
  return *watcher;
}

Watcher::Subscription Watcher::subscribe(Callback callback) {
  std::lock_guard g(mu_);
  const std::uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(callback));
  // If the start fails, the thread stays unjoinable and the next subscribe tries again.
  if (!thread_.joinable() && !stopping_) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      // Without the thread connections still notice a dead peer at their
      // own limits; only the early check after a sleep is lost.
      log::warning("clock watcher not started: {}", e.what());
    }
  }
  return Subscription(this, id);
}

void Watcher::unsubscribe(std::uint64_t id) {
  // Waits for a notification in progress, which is why no callback runs after this returns and why
  // a callback that unsubscribes would deadlock.
  std::lock_guard g(mu_);
  callbacks_.erase(id);
}

std::size_t Watcher::subscribers() const {
  std::lock_guard g(mu_);
  return callbacks_.size();
}

std::uint64_t Watcher::jumps() const {
  std::lock_guard g(mu_);
  return jumps_;
}

void Watcher::fire(Millis jumped) {
  std::lock_guard g(mu_);
  notify_locked(jumped);
}

void Watcher::notify_locked(Millis jumped) {
  for (auto& [id, callback] : callbacks_) {
    // Caught for each callback, so one that throws does not keep the rest from being told.
    try {
      callback(jumped);
    } catch (const std::exception& e) {
      log::error("clock watcher subscriber failed: {}", e.what());
    } catch (...) {
      log::error("clock watcher subscriber failed");
    }
  }
}

void Watcher::run() {
  set_thread_name("clock-watch");
  Detector detector(options_.tolerance);
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // The clock functions run without the lock; the detector is local to this thread and needs
    // none.
    lock.unlock();
    const auto jump = detector.observe(options_.wall(), options_.steady());
    lock.lock();
    if (jump) {
      ++jumps_;
      log::info("the wall clock jumped {} ms ahead of the monotonic clock (a sleep?); checking every connection",
                jump->count());
      notify_locked(*jump);
    }
    cv_.wait_for(lock, options_.tick, [this] { return stopping_; });
  }
}

}  // namespace ovra::clock_jump
