/*
 * Runs queued jobs on one lazily started worker thread; pushing, running and closing meet in the
 * deque, closed flag and thread handle, which one mutex guards.
 */
#include "channels/dingtalk/answer_queue.hpp"

namespace ovra::channels::dingtalk {

AnswerQueue::AnswerQueue(std::size_t capacity) : capacity_(capacity) {}

AnswerQueue::~AnswerQueue() { close_and_join(); }

bool AnswerQueue::push(Job job) {
  {
    std::lock_guard g(mu_);
    if (closed_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(std::move(job));
    // Started under the lock, so a concurrent close either sees this handle or has already made
    // push return false.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  cv_.notify_one();
  return true;
}

std::size_t AnswerQueue::waiting() const {
  std::lock_guard g(mu_);
  return jobs_.size();
}

void AnswerQueue::close_and_join() {
  std::deque<Job> dropped;  // destroyed outside the lock
  std::thread t;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    dropped.swap(jobs_);
    t = std::move(thread_);
  }
  cv_.notify_all();
  // A job may close its own queue; a thread cannot join itself, so that case detaches instead.
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  else if (t.joinable()) t.detach();
}

void AnswerQueue::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock g(mu_);
      cv_.wait(g, [this] { return closed_ || !jobs_.empty(); });
      if (closed_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      // Runs with the mutex released, so push and waiting do not block behind a long job.
      job();
    } catch (...) {
      // Jobs report their own failures; one that throws must not end the
      // answers of the connection.
    }
  }
}

}  // namespace ovra::channels::dingtalk
