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

template <typename Fill>
AnswerQueue::PutResult AnswerQueue::put_with(bool is_cum, Fill fill, std::chrono::milliseconds timeout) {
  bool post_wake = false;
  {
    std::unique_lock g(mu_);
    if (is_cum && !items_.empty() && items_.back().kind == AnswerItem::Kind::cum) {
      if (closed_) return PutResult::closed;
      fill(items_.back());
    } else {
      if (!room_.wait_for(g, timeout, [this] { return closed_ || items_.size() < capacity_; }))
        return PutResult::timed_out;
      if (closed_) return PutResult::closed;
      items_.emplace_back();
      fill(items_.back());
    }
    post_wake = waiting_;
    waiting_ = false;
  }
  if (post_wake && !gate_->post([self = shared_from_this()] { self->wake(); })) {
    // The loop is gone: nobody will ever take the value.
    close();
    return PutResult::closed;
  }
  return PutResult::accepted;
}

AnswerQueue::PutResult AnswerQueue::put_cum(std::string_view answer, std::chrono::milliseconds timeout) {
  return put_with(
      true,
      [answer](AnswerItem& item) {
        item.kind = AnswerItem::Kind::cum;
        item.text.assign(answer.data(), answer.size());
      },
      timeout);
}

AnswerQueue::PutResult AnswerQueue::put(AnswerItem item, std::chrono::milliseconds timeout) {
  const bool is_cum = item.kind == AnswerItem::Kind::cum;
  return put_with(
      is_cum, [&item](AnswerItem& slot) { slot = std::move(item); }, timeout);
}

void AnswerQueue::wake() {
  if (waiter_) waiter_->cancel();
}

net::awaitable<AnswerItem> AnswerQueue::next() {
  auto self = shared_from_this();
  const auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex, net::steady_timer::time_point::max());
  // Clears the loop's pointer to the timer however this coroutine ends,
  // including its abandonment with the loop.
  struct Unregister {
    AnswerQueue* q;
    ~Unregister() { q->waiter_ = nullptr; }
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
      waiting_ = true;
    }
    // wake() runs on this loop too, so it cannot come between here and the
    // start of the wait.
    waiter_ = &timer;
    timer.expires_at(net::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    waiter_ = nullptr;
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
