// Runs a cpp-httplib server on 127.0.0.1 and a free port, on a thread of its
// own, for fake services in tests.
#pragma once

#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace ovra::test {

class LoopbackHttpServer {
 public:
  // Binds `server` (routes already set) and returns once it accepts
  // connections. Throws when no port can be bound.
  explicit LoopbackHttpServer(httplib::Server& server, std::string_view what = "test server");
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
  int port_ = 0;
  std::thread thread_;
};

}  // namespace ovra::test
