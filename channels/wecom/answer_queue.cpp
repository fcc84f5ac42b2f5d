#include "channels/wecom/answer_queue.hpp"

#include "chat/chat_client.hpp"

namespace ovra::channels::wecom {

bool LoopGate::post(std::function<void()> fn) {
  std::lock_guard g(mu_);
  if (closed_) return false;
  net::post(loop_, std::move(fn));
  return true;
}

void LoopGate::close() {
  std::lock_guard g(mu_);
  closed_ = true;
}

bool LoopGate::closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

AnswerQueue::AnswerQueue(std::shared_ptr<LoopGate> gate, std::size_t capacity)
    : gate_(std::move(gate)), capacity_(capacity == 0 ? 1 : capacity) {}

AnswerQueue::PutResult AnswerQueue::wake(std::unique_lock<std::mutex>& g) {
  (void)g;
  if (!waiting_) return PutResult::accepted;
  waiting_ = false;
  // Cancelling the sleeping task's timer from here wakes it in one turn of
  // its loop; a posted wake-up that then cancelled the timer would take two,
  // for every line of every answer.
  if (gate_->while_open([this] { waiter_->cancel(); })) return PutResult::accepted;
  // The loop is gone: nobody will ever take the value.
  closed_ = true;
  if (stream_) stream_->cancel();
  room_.notify_all();
  return PutResult::closed;
}

AnswerQueue::PutResult AnswerQueue::put_growth(std::string_view added, bool restart, bool push) {
  std::unique_lock g(mu_);
  if (closed_) return PutResult::closed;
  AnswerItem* tail = !items_.empty() && items_.back().kind == AnswerItem::Kind::grow ? &items_.back() : nullptr;
  if (tail != nullptr && (!tail->push || items_.size() >= capacity_)) {
    if (tail->push) ++merged_updates_;
    if (restart) {
      tail->text.assign(added.data(), added.size());
      tail->restart = true;
    } else {
      tail->text.append(added.data(), added.size());
    }
    tail->push = tail->push || push;
  } else if (items_.size() < capacity_) {
    AnswerItem& item = items_.emplace_back();
    item.text.assign(added.data(), added.size());
    item.restart = restart;
    item.push = push;
  } else {
    // Full behind an ending: the answer is over, nothing more is taken.
    return PutResult::timed_out;
  }
  return wake(g);
}

AnswerQueue::PutResult AnswerQueue::put(AnswerItem item, std::chrono::milliseconds timeout) {
  if (item.kind == AnswerItem::Kind::grow) return put_growth(item.text, item.restart, item.push);
  std::unique_lock g(mu_);
  if (!room_.wait_for(g, timeout, [this] { return closed_ || items_.size() < capacity_; }))
    return PutResult::timed_out;
  if (closed_) return PutResult::closed;
  items_.push_back(std::move(item));
  return wake(g);
}

std::size_t AnswerQueue::merged_updates() const {
  std::lock_guard g(mu_);
  return merged_updates_;
}

net::awaitable<AnswerItem> AnswerQueue::next() {
  auto self = shared_from_this();
  const auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex, net::steady_timer::time_point::max());
  // Clears the pointer to the timer however this coroutine ends, including
  // its abandonment with the loop, before the timer goes.
  struct Unregister {
    AnswerQueue* q;
    ~Unregister() {
      std::lock_guard g(q->mu_);
      q->waiter_ = nullptr;
      q->waiting_ = false;
    }
  } unregister{this};
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (!items_.empty()) {
        AnswerItem item = std::move(items_.front());
        items_.pop_front();
        room_.notify_all();
        co_return item;
      }
    }
    // The wait starts under the lock, so a put either comes before it (and
    // the wait ends at once) or finds it started and cancels it.
    boost::system::error_code ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    co_await net::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, &timer](auto handler) {
          std::lock_guard g(mu_);
          if (items_.empty()) {
            waiting_ = true;
            waiter_ = &timer;
            timer.expires_at(net::steady_timer::time_point::max());
          } else {
            timer.expires_at(net::steady_timer::time_point::min());
          }
          timer.async_wait(std::move(handler));
        },
        token);
  }
}

void AnswerQueue::close() noexcept {
  std::lock_guard g(mu_);
  closed_ = true;
  waiting_ = false;
  if (stream_) stream_->cancel();
  room_.notify_all();
}

bool AnswerQueue::closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

std::size_t AnswerQueue::size() const {
  std::lock_guard g(mu_);
  return items_.size();
}

void AnswerQueue::attach(chat::ChatStream* stream) {
  std::lock_guard g(mu_);
  stream_ = stream;
  if (closed_ && stream_) stream_->cancel();
}

void AnswerQueue::detach() {
  std::lock_guard g(mu_);
  stream_ = nullptr;
}

}  // namespace ovra::channels::wecom
