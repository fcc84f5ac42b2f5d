#include "tests/support/http_server.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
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

namespace {

// Shuts down the connections this process accepted on `port`: clients keep
// idle connections for reuse, and cpp-httplib's stop() would otherwise wait
// out its keep-alive time-out (5 s) on each before it returns.
void end_accepted_connections(int port, int listen_fd) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == listen_fd || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.ss_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // Only connected sockets whose own end is the server's port.
    if (ntohs(in->sin_port) == port && ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0)
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(dir);
}

}  // namespace

void LoopbackHttpServer::stop() {
  server_.stop();
  if (thread_.joinable()) {
    end_accepted_connections(port_, listen_fd_);
    thread_.join();
    // The server may outlive its runner; its pool maker must not call back.
    server_.new_task_queue = make_queue_;
  }
}

std::string LoopbackHttpServer::origin(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace ovra::test
