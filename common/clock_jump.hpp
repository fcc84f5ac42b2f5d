// Noticing that the machine slept. The monotonic clock stands still while a
// laptop is suspended and the wall clock does not, so after a resume the wall
// clock has run ahead of the monotonic one by about the time asleep. Every
// connection that was open then is probably dead (the NAT forgot it, the
// Wi-Fi changed) without its socket knowing; left alone, each would wait for
// its own heartbeat or dead-connection limit, a minute or more. The watcher
// tells every connection at once instead, so each can check itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace ovra::clock_jump {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// Compares the two clocks at each look. A jump is the wall clock running
// ahead of the monotonic one by more than `tolerance` since the last look.
// The wall clock going back (someone set it) or ahead by less (NTP slewing,
// a late look on a busy machine, which delays both clocks alike) is none.
class Detector {
 public:
  explicit Detector(Millis tolerance) : tolerance_(tolerance) {}
  // How far the wall clock ran ahead since the last look, when that is a
  // jump; nullopt otherwise and at the first look.
  std::optional<Millis> observe(WallTime wall, SteadyTime steady);

 private:
  Millis tolerance_;
  std::optional<WallTime> last_wall_;
  std::optional<SteadyTime> last_steady_;
};

// One thread per process that looks at the clocks every `tick` and, on a
// jump, calls every subscriber. The thread starts with the first
// subscription and ends with the watcher.
class Watcher {
 public:
  struct Options {
    Millis tick{2000};
    Millis tolerance{5000};
    std::function<WallTime()> wall;      // empty: std::chrono::system_clock
    std::function<SteadyTime()> steady;  // empty: std::chrono::steady_clock
  };
  using Callback = std::function<void(Millis jumped)>;

  // Called on the watcher's thread (or on the thread that calls fire())
  // with the watcher's lock held: a callback only posts to its owner's loop
  // or sets a flag, and never subscribes or unsubscribes. Once a
  // Subscription is destroyed its callback runs no more.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : owner_(o.owner_), id_(o.id_) { o.owner_ = nullptr; }
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class Watcher;
    Subscription(Watcher* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    Watcher* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  Watcher();
  explicit Watcher(Options options);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The process's watcher (never destroyed, so late unsubscriptions at exit
  // are safe).
  static Watcher& instance();

  [[nodiscard]] Subscription subscribe(Callback callback);
  // Tells every subscriber now, as a detected jump of `jumped` would; for
  // tests, which cannot suspend the machine.
  void fire(Millis jumped = Millis(0));
  std::size_t subscribers() const;
  // Jumps detected by the thread so far.
  std::uint64_t jumps() const;

 private:
  void run();
  void unsubscribe(std::uint64_t id);
  void notify_locked(Millis jumped);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Callback> callbacks_;
  std::uint64_t next_id_ = 1;
  std::uint64_t jumps_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ovra::clock_jump
