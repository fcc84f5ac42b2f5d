// Runs a cpp-httplib server on 127.0.0.1 and a free port, on a thread of its
// own, for fake services in tests and benchmarks.
//
// The installed cpp-httplib is a compiled library that listens with a
// backlog of 5 (a definition in our code cannot change it): a burst of
// clients overflows that queue and waits for SYN retransmits of 1 s and
// more, so a fake would dominate any benchmark. The runner listens again on
// the bound socket with kListenBacklog, which Linux allows. It uses the
// server's socket-options hook for that, so servers must not set their own.
// It also wraps the server's pool maker (`new_task_queue`) to learn when the
// server can answer, so servers set their pool before making the runner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace ovra::test {

// Accept queue of every fake server (the kernel caps it at somaxconn).
inline constexpr int kListenBacklog = 4096;
// Worker threads of a fake server's pool: every open connection holds one
// (held long polls and open streams for as long as they last), so benchmarks
// with many clients at once need far more than cpp-httplib's default of 8.
inline constexpr std::size_t kFakeServerWorkers = 128;

class LoopbackHttpServer {
 public:
  // Binds `server` (routes already set) and returns once it accepts
  // connections. Throws when no port can be bound. `port` 0 takes a free one.
  explicit LoopbackHttpServer(httplib::Server& server, std::string_view what = "test server", int port = 0);
  // Stops and joins. httplib's stop() waits for streaming handlers, so wake
  // them before the runner is destroyed.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  std::string origin(std::string_view scheme = "http") const;
  void stop();

 private:
  httplib::Server& server_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::function<httplib::TaskQueue*()> make_queue_;  // the server's own pool maker
  std::mutex mu_;
  std::condition_variable ready_cv_;
  bool pool_ready_ = false;   // the server has built its pool and accepts from now on
  bool listen_over_ = false;  // the listen loop ended (or never began)
  std::thread thread_;
};

}  // namespace ovra::test
