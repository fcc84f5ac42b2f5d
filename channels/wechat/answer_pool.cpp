#include "channels/wechat/answer_pool.hpp"

#include <exception>
#include <thread>

namespace ovra::channels::wechat {

std::shared_ptr<AnswerPool> AnswerPool::create(std::size_t max_workers, Spawn spawn) {
  return std::shared_ptr<AnswerPool>(new AnswerPool(max_workers, std::move(spawn)));
}

AnswerPool::AnswerPool(std::size_t max_workers, Spawn spawn)
    : max_workers_(max_workers == 0 ? 1 : max_workers), spawn_(std::move(spawn)) {}

AnswerPool::Started AnswerPool::submit(Job job) {
  {
    std::lock_guard g(mu_);
    queue_.push_back(std::move(job));
  }
  return start_needed();
}

AnswerPool::Started AnswerPool::kick() { return start_needed(); }

AnswerPool::Started AnswerPool::start_needed() {
  Started out;
  for (;;) {
    {
      std::lock_guard g(mu_);
      // A queued job needs a worker of its own unless one that has not yet
      // taken a job will take it. A worker between two jobs is not counted
      // as waiting, so this may start one thread more than needed, never
      // more than the limit.
      if (workers_ >= max_workers_ || waiting_ >= queue_.size()) return out;
      ++workers_;
      ++waiting_;
      if (workers_ > peak_) peak_ = workers_;
    }
    try {
      auto body = [self = shared_from_this()] { self->work(); };
      if (spawn_) spawn_(std::move(body));
      else std::thread(std::move(body)).detach();
      ++out.workers_started;
    } catch (const std::exception& e) {
      std::lock_guard g(mu_);
      --workers_;
      --waiting_;
      out.failure = e.what();
      return out;
    } catch (...) {
      std::lock_guard g(mu_);
      --workers_;
      --waiting_;
      out.failure = "unknown error";
      return out;
    }
  }
}

void AnswerPool::work() {
  bool first = true;
  for (;;) {
    Job job;
    {
      std::lock_guard g(mu_);
      if (first) --waiting_;
      first = false;
      if (queue_.empty()) {
        --workers_;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // Jobs report their own failures; one that escapes must not take the
      // worker, and the jobs queued behind it, down.
    }
  }
}

std::size_t AnswerPool::queued() const {
  std::lock_guard g(mu_);
  return queue_.size();
}

std::size_t AnswerPool::workers() const {
  std::lock_guard g(mu_);
  return workers_;
}

std::size_t AnswerPool::peak_workers() const {
  std::lock_guard g(mu_);
  return peak_;
}

}  // namespace ovra::channels::wechat
