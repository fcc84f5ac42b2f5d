// Small building blocks for the client's coroutines on Boost.Asio 1.74, which
// has no cancellation slots or channels: one-shot completions, cancellable
// task handles and a spawn that never swallows a failure.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/asio.hpp"

namespace ovra::wecom {

// Settled exactly once, with a value or an error; later attempts are ignored
// and report false. Any number of coroutines may await it. Lives on one
// event-loop thread.
template <typename T>
class Completion {
 public:
  explicit Completion(const net::any_io_executor& ex) : s_(std::make_shared<State>(ex)) {}

  bool settled() const { return s_->settled; }
  bool resolve(T value) {
    if (s_->settled) return false;
    s_->value = std::move(value);
    s_->settled = true;
    s_->signal.cancel();
    return true;
  }
  bool fail(std::exception_ptr error) {
    if (s_->settled) return false;
    s_->error = std::move(error);
    s_->settled = true;
    s_->signal.cancel();
    return true;
  }
  // Returns the value or rethrows the error.
  net::awaitable<T> wait() const {
    auto s = s_;
    while (!s->settled) {
      boost::system::error_code ec;
      co_await s->signal.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    if (s->error) std::rethrow_exception(s->error);
    co_return *s->value;
  }
  // Like wait(), but moves the value out: for a completion whose value has
  // one reader (others may still wait with until_settled()).
  net::awaitable<T> take() {
    auto s = s_;
    while (!s->settled) {
      boost::system::error_code ec;
      co_await s->signal.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    if (s->error) std::rethrow_exception(s->error);
    co_return std::move(*s->value);
  }
  // Waits until settled, without taking the value or the error.
  net::awaitable<void> until_settled() const {
    auto s = s_;
    while (!s->settled) {
      boost::system::error_code ec;
      co_await s->signal.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
  }
  bool same_as(const Completion& other) const { return s_ == other.s_; }

 private:
  struct State {
    explicit State(const net::any_io_executor& ex) : signal(ex, net::steady_timer::time_point::max()) {}
    std::optional<T> value;
    std::exception_ptr error;
    bool settled = false;
    net::steady_timer signal;
  };
  std::shared_ptr<State> s_;
};

// Handle of one long-running coroutine. Cancelling sets a flag that the task
// checks after every wait and calls the interrupt that the task registered
// for its current wait (closing a socket, cancelling a timer).
class TaskCtl {
 public:
  explicit TaskCtl(const net::any_io_executor& ex) : done_(ex) {}

  bool cancelled() const { return cancelled_; }
  bool done() const { return done_.settled(); }
  // A hard cancel interrupts whatever the task waits for. A soft one only
  // interrupts waits registered as `soft_ok` (timers, openings) and leaves
  // a read running, so that a closing handshake can still end it cleanly.
  void cancel(bool hard = true) {
    cancelled_ = true;
    if (interrupt_ && (hard || interrupt_soft_ok_)) {
      auto f = std::move(interrupt_);
      interrupt_ = nullptr;
      f();
    }
  }
  void set_interrupt(std::function<void()> f, bool soft_ok = true) {
    interrupt_ = std::move(f);
    interrupt_soft_ok_ = soft_ok;
  }
  void clear_interrupt() { interrupt_ = nullptr; }
  void finish() {
    interrupt_ = nullptr;
    done_.resolve(true);
  }
  net::awaitable<void> join() const { co_await done_.wait(); }

 private:
  bool cancelled_ = false;
  bool interrupt_soft_ok_ = true;
  std::function<void()> interrupt_;
  Completion<bool> done_;
};

// co_spawn whose completion hands any escaped exception to `on_failure`
// instead of dropping it.
template <typename Awaitable>
void spawn(const net::any_io_executor& ex, Awaitable&& task, std::function<void(std::exception_ptr)> on_failure) {
  net::co_spawn(ex, std::forward<Awaitable>(task), [on_failure = std::move(on_failure)](std::exception_ptr e) {
    if (e && on_failure) on_failure(e);
  });
}

}  // namespace ovra::wecom
