/*
 * Brings up the given httplib server in a fixed order: hook the socket's creation, bind, enlarge
 * the accept queue, then serve on a separate thread until stop() ends the loop and joins it. The
 * server is held by reference and must outlive the runner.
 */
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
    // Setting a hook replaces httplib's own, so its defaults are applied here by hand.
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
  // Started after the last throw: an exception leaving the constructor with a joinable thread
  // would terminate the process.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::stop() {
  server_.stop();
  // After an explicit stop() the thread is no longer joinable, so the destructor's second call
  // skips the join.
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackHttpServer::origin(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace ovra::test
