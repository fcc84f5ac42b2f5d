/*
 * Checks stack size, name and exception handling of detached workers. Such threads cannot be
 * joined, so each worker reports through a promise and the test waits on its future.
 */
#include "common/threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <stdexcept>
#include <string>

namespace ovra {
namespace {

struct Seen {
  std::size_t stack = 0;
  std::string name;
};

Seen inspect_current_thread() {
  Seen seen;
  pthread_attr_t attr;
  // Reads the attributes of the running thread. On failure the stack size stays 0, which fails the
  // test's lower bound.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &seen.stack);
    pthread_attr_destroy(&attr);
  }
  // Linux limits a thread name to 16 bytes, the closing NUL included.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  seen.name = name;
  return seen;
}

TEST(Threads, DetachedWorkerGetsItsStackSizeAndName) {
  std::promise<Seen> done;
  start_detached(
      [&done] {
        set_thread_name("a name longer than fifteen bytes");
        done.set_value(inspect_current_thread());
      },
      256 * 1024);
  const Seen seen = done.get_future().get();
  EXPECT_GE(seen.stack, 256u * 1024);
  // The upper bound shows that the requested size was used and not a much larger default.
  EXPECT_LT(seen.stack, 1024u * 1024);
  EXPECT_EQ(seen.name, "a name longer t");  // cut at 15 bytes
}

TEST(Threads, AnEscapedExceptionEndsOnlyTheWorker) {
  std::promise<void> thrown;
  start_detached(
      [&thrown] {
        // Set before the throw; otherwise the test would wait forever.
        thrown.set_value();
        throw std::runtime_error("worker failure");
      },
      64 * 1024);
  thrown.get_future().get();
  // The process goes on; a later worker still runs.
  std::promise<int> next;
  start_detached([&next] { next.set_value(7); }, 64 * 1024);
  EXPECT_EQ(next.get_future().get(), 7);
}

}  // namespace
}  // namespace ovra
