// A single-member etcd for tests, started on 127.0.0.1 ports it picks (on
// http, or on https checking client certificates), with its data in a temp
// folder, killed when the object goes. Without the etcd
// program (Debian's etcd-server) start() says why, for a skip. EtcdSuite is
// the fixture of a suite that shares one such server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace ovra::fleet::test_etcd {

using namespace std::chrono_literals;

// A port nothing listens on right now on `address` (an IPv4 loopback
// address), or 0. Another process may take it before etcd does; the server
// start tries again with new ports then.
inline int free_port_on(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

inline int unused_port() { return free_port_on("127.0.0.1"); }

inline std::filesystem::path etcd_program() {
  for (const char* p : {"/usr/bin/etcd", "/usr/local/bin/etcd"})
    if (std::filesystem::exists(p)) return p;
  return {};
}

// An etcd on https that takes only clients with a certificate of
// `trusted_ca` (--client-cert-auth). Its own certificate must be good for
// clientAuth too: its gateway shows it to its gRPC side.
struct EtcdTls {
  std::filesystem::path cert, key, trusted_ca;
  // A client certificate of `trusted_ca` for the check that the server is up.
  std::filesystem::path probe_cert, probe_key;
};

// One single-member etcd in a temp folder, killed at the end.
class EtcdServer {
 public:
  // "" when it answers; otherwise why not.
  std::string start(const std::vector<std::string>& extra_args = {}, const EtcdTls* tls = nullptr) {
    const auto program = etcd_program();
    if (program.empty()) return "the etcd program is not installed (Debian package etcd-server)";
    if (tls != nullptr) tls_ = *tls;
    std::string why;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int client = unused_port(), peer = unused_port();
      endpoint_ = (tls != nullptr ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(client);
      const std::string peer_url = "http://127.0.0.1:" + std::to_string(peer);
      const auto data = dir_ / ("data" + std::to_string(attempt));
      std::map<std::string, std::string> env;
      if (const char* path = std::getenv("PATH")) env["PATH"] = path;
      env["HOME"] = dir_.path().string();
      std::vector<std::string> args{"--name", "t", "--data-dir", data.string(), "--listen-client-urls", endpoint_,
                                    "--advertise-client-urls", endpoint_, "--listen-peer-urls", peer_url,
                                    "--initial-advertise-peer-urls", peer_url, "--initial-cluster",
                                    "t=" + peer_url, "--log-level", "warn"};
      if (tls != nullptr)
        args.insert(args.end(), {"--cert-file", tls->cert.string(), "--key-file", tls->key.string(),
                                 "--trusted-ca-file", tls->trusted_ca.string(), "--client-cert-auth"});
      args.insert(args.end(), extra_args.begin(), extra_args.end());
      program_ = program;
      env_ = env;
      args_ = args;
      if (launch()) return "";
      proc_.reset();
      why = "etcd did not start on 127.0.0.1 (see its log: " + test::read_file(dir_ / "etcd.log").substr(0, 400) +
            ")";
    }
    return why;
  }
  const std::string& endpoint() const { return endpoint_; }
  void stop() { proc_.reset(); }
  // After stop(): the same server again, on its ports and data.
  bool resume() { return launch(); }
  // A server that takes connections and answers nothing (SIGSTOP), and back.
  void freeze(bool on) {
    if (proc_) ::kill(proc_->pid(), on ? SIGSTOP : SIGCONT);
  }

 private:
  bool launch() {
    proc_ = std::make_unique<test::Process>(program_, env_, dir_ / "etcd.log", args_);
    const bool up = test::poll_until(
        [&] {
          if (!proc_->running()) return true;
          http::Request req;
          req.url = endpoint_ + "/health";
          req.connect_timeout = 1s;
          req.total_timeout = 2s;
          if (tls_) {
            req.ca_file = tls_->trusted_ca.string();
            req.cert_file = tls_->probe_cert.string();
            req.key_file = tls_->probe_key.string();
          }
          const auto r = http::perform(std::move(req));
          return r.result.ok() && r.body.find("\"true\"") != std::string::npos;
        },
        30s);
    return up && proc_->running();
  }

  std::filesystem::path program_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> args_;
  std::optional<EtcdTls> tls_;
  test::TempDir dir_;
  std::unique_ptr<test::Process> proc_;
  std::string endpoint_;
};

// The fixture of a test suite sharing one etcd, started before its first
// test; every test is skipped, with the reason, when it could not start.
class EtcdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new EtcdServer;
    why_ = server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
  }

  static inline EtcdServer* server_ = nullptr;
  static inline std::string why_;
};

// Adds the user "root" with `password`, gives it the root role and turns
// authentication on; `tune` adjusts each request (the TLS files). "" when
// every call worked, else what failed.
inline std::string enable_root_auth(const std::string& endpoint, const std::string& password,
                                    const std::function<void(http::Request&)>& tune = {}) {
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/v3/auth/user/add", R"({"name":"root","password":")" + password + R"("})"},
           {"/v3/auth/role/add", R"({"name":"root"})"},
           {"/v3/auth/user/grant", R"({"user":"root","role":"root"})"},
           {"/v3/auth/enable", "{}"}}) {
    http::Request req;
    req.method = "POST";
    req.url = endpoint + path;
    req.body = body;
    req.total_timeout = std::chrono::seconds(10);
    if (tune) tune(req);
    const auto r = http::perform(std::move(req));
    if (!r.result.ok()) return path + ": " + r.result.description;
  }
  return "";
}

}  // namespace ovra::fleet::test_etcd
