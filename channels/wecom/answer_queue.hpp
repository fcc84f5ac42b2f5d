// The hand-over between a stream reader thread and its answer's task on the
// connection loop, and the gate through which other threads reach that loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/asio.hpp"

namespace ovra::chat { class ChatStream; }

namespace ovra::channels::wecom {

// Posts calls to one connection's loop until the runner closes it, which it
// does after leaving the loop and before destroying it: a thread that holds
// the gate can never post to a dead loop.
//
// Thread safety: every member may be called from any thread.
class LoopGate {
 public:
  explicit LoopGate(net::io_context& loop) : loop_(loop) {}
  // False once the gate is closed; `fn` is then dropped.
  bool post(std::function<void()> fn);
  // Runs `fn` at once on the calling thread while the loop still exists
  // (the gate is open); false, without running it, once closed. The loop
  // is not destroyed while `fn` runs.
  template <typename Fn>
  bool while_open(Fn&& fn) {
    std::lock_guard g(mu_);
    if (closed_) return false;
    fn();
    return true;
  }
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  net::io_context& loop_;
};

struct AnswerItem {
  enum class Kind { grow, done, error };
  Kind kind = Kind::grow;
  // grow: what the answer adds to the one before, or with `restart` the
  // whole answer anew (a value that does not extend the one before, such as
  // the failure text of a failed stream); error: the failure's text.
  std::string text;
  bool restart = false;
  // grow: the reader's throttle picked the answer as it stands after this
  // item for a stream update.
  bool push = false;
};

// The values of one answer on their way from the stream reader (any thread)
// to the answer's task (the loop), as growth: each item carries only what
// its values add, so handing over a long answer costs its length once.
// Bounded: growth not picked for an update joins the growth waiting at the
// tail; while `capacity` items wait, new growth joins the tail too, and an
// update picked there then goes out with the later text (the platform
// acknowledges slowly, and the newest text is what the user should see).
// Endings wait for room at most the time given to put(). Closing it (the
// answer is over, or the loop is gone) fails every put at once and cancels
// the chat stream the reader attached.
//
// Thread safety: put(), put_growth(), attach()/detach() and close() from any
// thread; next() on the loop only.
class AnswerQueue : public std::enable_shared_from_this<AnswerQueue> {
 public:
  enum class PutResult { accepted, timed_out, closed };

  AnswerQueue(std::shared_ptr<LoopGate> gate, std::size_t capacity);

  // Growth of the answer (see AnswerItem); never waits.
  PutResult put_growth(std::string_view added, bool restart, bool push);
  // Any item; growth is handed over as by put_growth.
  PutResult put(AnswerItem item, std::chrono::milliseconds timeout);

  // Updates picked by the reader that went out with later text because the
  // queue was full.
  std::size_t merged_updates() const;

  // The next item; waits on the loop without blocking it.
  net::awaitable<AnswerItem> next();

  void close() noexcept;
  bool closed() const;
  std::size_t size() const;

  // The stream that close() must cancel; detach before destroying it.
  void attach(chat::ChatStream* stream);
  void detach();

 private:
  // Wakes a waiting next(); called with `g` held.
  PutResult wake(std::unique_lock<std::mutex>& g);

  std::shared_ptr<LoopGate> gate_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<AnswerItem> items_;
  bool closed_ = false;
  std::size_t merged_updates_ = 0;
  // next() sleeps on `waiter_`, its timer; the next put cancels that wait.
  // Both are only touched under `mu_`, the wait's start included.
  bool waiting_ = false;
  net::steady_timer* waiter_ = nullptr;
  chat::ChatStream* stream_ = nullptr;
};

}  // namespace ovra::channels::wecom
