/*
 * Puts AnswerPool under load and checks how many jobs run at once, the order in which they start,
 * what happens while no thread can be started, and whether a throwing job or a dropped owner holds
 * up the rest. The jobs run on worker threads, so the tests wait with poll_until for counters to
 * reach a value instead of sleeping for a fixed time. Gate keeps its jobs inside their run, which
 * lets a test look at the pool while the workers are busy.
 */
#include "channels/wechat/answer_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

namespace ovra::channels::wechat {
namespace {

// Jobs that block until the test opens the gate, and a record of which ran.
class Gate {
 public:
  AnswerPool::Job job(int id) {
    return [this, id] {
      std::unique_lock g(mu_);
      started_.push_back(id);
      ++running_;
      // The wait gives up mu_, so several jobs can be inside at once. A job that starts after
      // open() finds open_ true and passes straight through.
      cv_.wait(g, [this] { return open_; });
      --running_;
      ++finished_;
    };
  }
  void open() {
    {
      // open_ changes under mu_, so no job can find it false and then miss the notification before
      // it sleeps.
      std::lock_guard g(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int running() const {
    std::lock_guard g(mu_);
    return running_;
  }
  int finished() const {
    std::lock_guard g(mu_);
    return finished_;
  }
  std::vector<int> started() const {
    std::lock_guard g(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int running_ = 0;
  int finished_ = 0;
  std::vector<int> started_;
};

TEST(WeChatAnswerPool, RunsAtMostTheLimitAtOnceAndQueuesTheRestInOrder) {
  Gate gate;
  auto pool = AnswerPool::create(3);
  for (int i = 0; i < 10; ++i) pool->submit(gate.job(i));  // returns without waiting
  ASSERT_TRUE(test::poll_until([&] { return gate.running() == 3; }));
  EXPECT_EQ(pool->queued(), 7u);
  EXPECT_EQ(pool->workers(), 3u);
  const auto first = gate.started();
  // Compared as a set because the three workers race to record themselves: which jobs came first
  // is fixed, their order is not.
  EXPECT_EQ(std::set<int>(first.begin(), first.end()), (std::set<int>{0, 1, 2}));
  gate.open();
  // The tenth job counts itself finished before its worker has ended, so the worker count has to
  // be awaited as well.
  ASSERT_TRUE(test::poll_until([&] { return gate.finished() == 10 && pool->workers() == 0; }));
  EXPECT_EQ(pool->peak_workers(), 3u);
  EXPECT_EQ(pool->queued(), 0u);
}

TEST(WeChatAnswerPool, OneWorkerAnswersInArrivalOrder) {
  std::mutex mu;
  std::vector<int> order;
  auto pool = AnswerPool::create(1);
  for (int i = 0; i < 50; ++i) {
    pool->submit([&, i] {
      std::lock_guard g(mu);
      order.push_back(i);
    });
  }
  ASSERT_TRUE(test::poll_until([&] {
    std::lock_guard g(mu);
    return order.size() == 50;
  }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(WeChatAnswerPool, AJobWaitsWhenNoThreadStartsAndRunsOnceOneDoes) {
  std::atomic<bool> fail{true};
  auto spawn = [&](std::function<void()> body) {
    if (fail) throw std::runtime_error("Resource temporarily unavailable");
    std::thread(std::move(body)).detach();
  };
  std::atomic<int> done{0};
  auto pool = AnswerPool::create(4, spawn);
  // The job is kept although spawn throws: the failure comes back in the result, and the job waits
  // in the queue for kick().
  const auto started = pool->submit([&] { ++done; });
  EXPECT_EQ(started.workers_started, 0u);
  EXPECT_EQ(started.failure, "Resource temporarily unavailable");
  EXPECT_EQ(pool->queued(), 1u);
  EXPECT_EQ(pool->workers(), 0u);

  fail = false;
  const auto retried = pool->kick();
  EXPECT_EQ(retried.workers_started, 1u);
  EXPECT_TRUE(retried.failure.empty());
  ASSERT_TRUE(test::poll_until([&] { return done == 1 && pool->workers() == 0; }));
  EXPECT_TRUE(pool->kick().failure.empty());  // nothing queued: nothing to start
}

TEST(WeChatAnswerPool, AFailingJobDoesNotStopTheOnesBehindIt) {
  std::atomic<int> done{0};
  auto pool = AnswerPool::create(1);
  pool->submit([] { throw std::runtime_error("boom"); });
  pool->submit([&] { ++done; });
  ASSERT_TRUE(test::poll_until([&] { return done == 1; }));
}

TEST(WeChatAnswerPool, QueuedJobsRunAfterTheirOwnerLetsGo) {
  Gate gate;
  auto pool = AnswerPool::create(2);
  for (int i = 0; i < 6; ++i) pool->submit(gate.job(i));
  // Expires only when the last shared owner is gone, which shows that the pool does not outlive
  // its work.
  std::weak_ptr<AnswerPool> weak = pool;
  pool.reset();
  gate.open();
  ASSERT_TRUE(test::poll_until([&] { return gate.finished() == 6 && weak.expired(); }));
}

}  // namespace
}  // namespace ovra::channels::wechat
