// The operators' HTTP endpoint: /metrics (Prometheus text format), /healthz
// and /readyz, on a small HTTP/1.1 server of our own over Asio with one
// thread. Each connection gets one GET answered and is closed; connections,
// the request's size and its time are bounded, and whatever goes past a
// bound is closed or answered with an error status, never waited on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::app {

struct ListenAddress {
  std::string host;  // a numeric IPv4 or IPv6 address
  unsigned short port = 0;
};

// "127.0.0.1:9464", "[::1]:9464", "0.0.0.0:9464"; a port alone ("9464",
// ":9464") or "localhost:" listens on 127.0.0.1: only an address given
// explicitly opens the endpoint beyond this machine. Port 0 lets the system
// choose. nullopt with `error` set for anything else (names are not resolved).
std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string* error);

// What the endpoints answer with, asked at every request.
struct HealthChecks {
  std::function<bool()> live;
  std::function<bool()> ready;
  std::function<std::string()> metrics;
};

// The whole HTTP response to one request head (the request line and header
// fields, up to the blank line): 200 or 503 on the three paths, 404
// elsewhere, 405 for a method other than GET, 400 for a head that is not
// HTTP/1.x.
std::string respond(std::string_view head, const HealthChecks& checks);

class MetricsServer {
 public:
  struct Limits {
    std::size_t max_connections = 16;
    std::size_t max_request_bytes = 8192;
    std::chrono::milliseconds request_timeout{5000};
  };
  // Listens at once; throws std::runtime_error when it cannot.
  MetricsServer(const ListenAddress& address, HealthChecks checks, Limits limits);
  MetricsServer(const ListenAddress& address, HealthChecks checks) : MetricsServer(address, std::move(checks), Limits{}) {}
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // "127.0.0.1:9464", "[::1]:9464": the port the system chose included.
  std::string bound() const;
  unsigned short port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovra::app
