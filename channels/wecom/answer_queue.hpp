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
  enum class Kind { cum, done, error };
  Kind kind = Kind::cum;
  std::string text;  // cum: the whole answer so far; error: the failure's text
};

// The values of one answer on their way from the stream reader (any thread)
// to the answer's task (the loop). Bounded: a new cumulative value replaces
// one still waiting at the tail, since each carries the whole answer; other
// items wait for room at most the time given to put(). Closing it (the answer
// is over, or the loop is gone) fails every put at once and cancels the
// chat stream the reader attached.
//
// Thread safety: put(), attach()/detach() and close() from any thread;
// next() on the loop only.
class AnswerQueue : public std::enable_shared_from_this<AnswerQueue> {
 public:
  enum class PutResult { accepted, timed_out, closed };

  AnswerQueue(std::shared_ptr<LoopGate> gate, std::size_t capacity);

  // A cumulative value; copied into the tail item when that one is a
  // cumulative value too, reusing its storage.
  PutResult put_cum(std::string_view answer, std::chrono::milliseconds timeout);
  PutResult put(AnswerItem item, std::chrono::milliseconds timeout);

  // The next item; waits on the loop without blocking it.
  net::awaitable<AnswerItem> next();

  void close() noexcept;
  bool closed() const;
  std::size_t size() const;

  // The stream that close() must cancel; detach before destroying it.
  void attach(chat::ChatStream* stream);
  void detach();

 private:
  template <typename Fill>
  PutResult put_with(bool is_cum, Fill fill, std::chrono::milliseconds timeout);

  std::shared_ptr<LoopGate> gate_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<AnswerItem> items_;
  bool closed_ = false;
  // next() sleeps on `waiter_`, its timer; the next put cancels that wait.
  // Both are only touched under `mu_`, the wait's start included.
  bool waiting_ = false;
  net::steady_timer* waiter_ = nullptr;
  chat::ChatStream* stream_ = nullptr;
};

}  // namespace ovra::channels::wecom
