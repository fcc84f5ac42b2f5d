// The answer workers of one WeChat connection.
//
// Messages are answered on at most `max_workers` threads at once; the rest
// wait in a queue in arrival order and are taken as workers come free.
// Nothing is ever dropped: a job stays queued until a worker runs it, also
// when a thread cannot be started (a later submit() or kick() tries again,
// and running workers keep taking queued jobs). submit() never waits for a
// job, so the polling loop goes on while answers are written.
//
// Workers are started on demand and end once the queue is empty, so an idle
// connection holds no threads. They hold the pool, so it outlives the
// connection that created it until its queued answers are done.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ovra::channels::wechat {

class AnswerPool : public std::enable_shared_from_this<AnswerPool> {
 public:
  using Job = std::function<void()>;
  // Runs `body` on a new detached thread; throws when none can be started.
  using Spawn = std::function<void(std::function<void()> body)>;

  struct Started {
    std::size_t workers_started = 0;
    // Empty, or why a needed worker could not be started.
    std::string failure;
  };

  // `max_workers` 0 counts as 1. Empty `spawn`: a detached std::thread.
  static std::shared_ptr<AnswerPool> create(std::size_t max_workers, Spawn spawn = {});

  // Queues `job` behind the others and starts a worker if one is free.
  Started submit(Job job);
  // Starts workers for queued jobs that have none (after a failed start).
  Started kick();

  std::size_t max_workers() const noexcept { return max_workers_; }
  std::size_t queued() const;
  std::size_t workers() const;
  // The most workers that ran at once.
  std::size_t peak_workers() const;

 private:
  AnswerPool(std::size_t max_workers, Spawn spawn);
  Started start_needed();
  void work();

  const std::size_t max_workers_;
  const Spawn spawn_;
  mutable std::mutex mu_;
  std::deque<Job> queue_;
  std::size_t workers_ = 0;
  std::size_t waiting_ = 0;  // started, not yet holding a job
  std::size_t peak_ = 0;
};

}  // namespace ovra::channels::wechat
