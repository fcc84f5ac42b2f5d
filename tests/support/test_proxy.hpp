// A proxy for tests on 127.0.0.1 and a free port, speaking HTTP (CONNECT
// tunnels only; the program tunnels plain http requests too) or SOCKS5 (no authentication, or user name and password), with optional
// required credentials. It counts what passes through it and can delay
// every chunk it relays, to stand for a distant network.
//
// Target names ending in ".invalid" reach 127.0.0.1: a program told to use
// such names can only get to the fakes through the proxy (its own resolver
// knows no such name). Other names are resolved here.
//
// Runs on threads of its own (one per connection, at most kMaxConnections at
// once; more are refused and counted). Every member may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ovra::test {

class TestProxy {
 public:
  enum class Kind { http, socks5 };
  struct Options {
    Kind kind = Kind::http;
    // Required of every client when not empty (Basic for HTTP, RFC 1929 for SOCKS5).
    std::string user;
    std::string password;
    // Each relayed chunk is held this long in each direction, and the
    // connection to a target takes twice as long: half the round-trip time
    // of a target far away from a proxy near the client.
    std::chrono::milliseconds one_way_delay{0};
  };
  static constexpr std::size_t kMaxConnections = 256;

  explicit TestProxy(Options options);
  TestProxy() : TestProxy(Options{}) {}
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  int port() const;
  // "http://127.0.0.1:port" or "socks5h://..." ("socks5://" with `resolve_here`),
  // with `user`:`password`@ when given.
  std::string url(const std::string& user = "", const std::string& password = "", bool resolve_here = false) const;

  // "host:port" of every tunnel opened through the proxy, as the client
  // named it, in order.
  std::vector<std::string> targets() const;
  bool saw_target_port(int port) const;
  // Clients turned away for missing or wrong credentials.
  std::size_t refused() const;
  // Bytes relayed in both directions.
  std::size_t bytes() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovra::test
