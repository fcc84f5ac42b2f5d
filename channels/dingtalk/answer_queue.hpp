// The answers of one connection, one at a time in arrival order, on a
// thread of their own, so that the connection's event loop stays free to
// echo pings and take further frames while an answer is being produced.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ovra::channels::dingtalk {

class AnswerQueue {
 public:
  using Job = std::function<void()>;
  explicit AnswerQueue(std::size_t capacity = 256);
  ~AnswerQueue();  // close_and_join()
  AnswerQueue(const AnswerQueue&) = delete;
  AnswerQueue& operator=(const AnswerQueue&) = delete;

  // False when the queue is full or closed; the job is then not run. The
  // thread starts with the first job.
  bool push(Job job);
  // Jobs waiting (not counting the one running).
  std::size_t waiting() const;
  // Drops the jobs that have not started, lets the running one finish and
  // joins the thread. Idempotent.
  void close_and_join();

 private:
  void loop();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace ovra::channels::dingtalk
