#include "tests/support/http_server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace ovra::test {

LoopbackHttpServer::LoopbackHttpServer(httplib::Server& server, std::string_view what, int port) : server_(server) {
  // The hook sees the listening socket between its creation and bind().
  server_.set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_fd_ = sock;
  });
  if (port > 0) {
    if (!server_.bind_to_port("127.0.0.1", port))
      throw std::runtime_error(std::string(what) + ": cannot bind 127.0.0.1:" + std::to_string(port));
    port_ = port;
  } else {
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) throw std::runtime_error(std::string(what) + ": cannot bind 127.0.0.1");
  if (listen_fd_ < 0 || ::listen(listen_fd_, kListenBacklog) != 0) {
    throw std::runtime_error(std::string(what) + ": cannot raise the listen backlog: " + std::strerror(errno));
  }
  // cpp-httplib says it is running before it builds its worker pool, and
  // accepts nothing until the pool is built. Meanwhile a client's connect
  // succeeds (the kernel completes the handshake) but no answer comes: with
  // kFakeServerWorkers threads to start, on a loaded machine or under the
  // race detector, that is hundreds of milliseconds spent inside a test's
  // idle or answer limit. So the runner waits for the pool, not the flag.
  make_queue_ = server_.new_task_queue;
  server_.new_task_queue = [this] {
    httplib::TaskQueue* queue = make_queue_ ? make_queue_() : new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
    {
      std::lock_guard lock(mu_);
      pool_ready_ = true;
    }
    ready_cv_.notify_all();
    return queue;
  };
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    std::lock_guard lock(mu_);
    listen_over_ = true;
    ready_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ready_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return pool_ready_ || listen_over_; });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::stop() {
  server_.stop();
  if (thread_.joinable()) {
    thread_.join();
    // The server may outlive its runner; its pool maker must not call back.
    server_.new_task_queue = make_queue_;
  }
}

std::string LoopbackHttpServer::origin(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace ovra::test
