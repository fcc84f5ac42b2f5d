// The TCP part of opening a WebSocket or a one-shot GET: through the proxy
// the environment names for the address (libcurl opens the tunnel: HTTP
// CONNECT with or without credentials, SOCKS5), or directly, trying each
// resolved address in turn with a deadline of its own so that one that never
// answers cannot use up the whole opening. Private to the transport
// (ws_beast.cpp); Beast is not needed here.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/asio.hpp"

namespace ovra::ws::detail {

using tcp = net::ip::tcp;

// Alternates the address families, starting with the resolver's first one,
// or with IPv4 when `prefer_ipv4`; within a family the resolver's order
// stays. So a family that does not route costs one attempt, not one per
// address, before the other is tried.
std::vector<tcp::endpoint> order_addresses(std::vector<tcp::endpoint> addresses, bool prefer_ipv4);

// Blocking: a TCP connection to host:port through `proxy_url`, made by
// libcurl, handed back as a socket of our own (libcurl's handle is gone by
// then). Ends early when `cancel` is set. On failure -1 and `error` says
// what the proxy did (refused credentials, a SOCKS failure, no answer).
int open_tunnel(const std::string& proxy_url, const std::string& host, const std::string& port,
                std::chrono::milliseconds timeout, const std::atomic<bool>& cancel, std::string& error);

// One opening of a TCP connection, on one event loop. cancel() (on the same
// loop) ends a running open(); the caller's overall deadline calls it.
class TcpOpener {
 public:
  explicit TcpOpener(const net::any_io_executor& ex) : ex_(ex), resolver_(ex) {}
  ~TcpOpener() { cancel(); }

  // `scheme` decides the proxy variable (ws/http or wss/https). Every
  // address but the last has `per_address` at most; the overall limit
  // `budget` also bounds the proxy's tunnel. Throws WsError.
  net::awaitable<tcp::socket> open(std::string scheme, std::string host, std::string port,
                                   std::chrono::milliseconds per_address, std::chrono::milliseconds budget);
  void cancel();

  // The direct part of open(): each of `addresses` in turn, every one but
  // the last for `per_address` at most.
  net::awaitable<tcp::socket> connect_any(std::vector<tcp::endpoint> addresses, std::chrono::milliseconds per_address,
                                          const std::string& host);

 private:
  struct Attempt;
  net::any_io_executor ex_;
  tcp::resolver resolver_;
  std::shared_ptr<Attempt> attempt_;  // the address or tunnel being tried
  bool cancelled_ = false;
};

}  // namespace ovra::ws::detail
