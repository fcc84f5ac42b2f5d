// bench_http_reuse: what one card update costs on a distant network, with
// and without the reuse of HTTP connections. A TLS endpoint on 127.0.0.1
// stands for a platform's card API, reached through the test proxy, which
// delays every chunk by half the round-trip time each way and each new
// connection to the target by a round trip (an HTTP CONNECT proxy near the
// client, the platform far away, as on a company network). A token call comes first, as in a
// channel; then `updates` card updates go out one after the other, each
// carrying the answer so far, as the Feishu and DingTalk channels send them
// while an answer streams.
//
// Prints, for a connection per request (the old way: new TCP, CONNECT and
// TLS handshakes each time) and for the kept-alive connection: updates per
// second, the median and 95th percentile of the time from an update being
// ready (its chat line arrived) to the platform's answer, and the tunnels
// the proxy opened.
//
//   bench_http_reuse [updates=40] [rtt_ms=50]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/support.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_proxy.hpp"

using namespace ovra;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int updates = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const int rtt_ms = argc > 2 ? std::max(0, std::atoi(argv[2])) : 50;

  test::TempDir dir;
  const auto ca = test::TestCa::generate("bench CA");
  const std::string ca_file = ca.write_to(dir.path()).string();
  httplib::SSLServer server((dir / "server.pem").c_str(), (dir / "server.key").c_str());
  server.Post("/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":0,"tenant_access_token":"t-bench","expire":7200})", "application/json");
  });
  server.Put("/card", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"code":0,"msg":"success"})", "application/json");
  });
  // Platforms keep a connection for many requests; cpp-httplib would close
  // it after 5.
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(60);
  test::LoopbackHttpServer runner(server, "card API");

  std::printf("card updates through an HTTP CONNECT proxy, %d ms round trip, %d updates\n", rtt_ms, updates);
  std::printf("%-28s %12s %14s %14s %8s\n", "connections", "updates/s", "median ms", "p95 ms", "tunnels");
  for (const bool fresh : {true, false}) {
    test::TestProxy proxy({test::TestProxy::Kind::http, "", "", std::chrono::milliseconds(rtt_ms / 2)});
    test::EnvGuard env;
    for (const char* n : {"http_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) env.unset(n);
    env.set("https_proxy", proxy.url());
    const std::string base = "https://localhost:" + std::to_string(runner.port());
    const auto request = [&](const char* method, const std::string& path, std::string body) {
      http::Request req;
      req.method = method;
      req.url = base + path;
      req.body = std::move(body);
      req.headers = {"Content-Type: application/json", "Authorization: Bearer t-bench"};
      req.ca_file = ca_file;
      req.fresh_connection = fresh;
      const auto res = http::perform(req);
      if (!res.result.ok()) {
        std::fprintf(stderr, "request failed: %s\n", res.result.description.c_str());
        std::exit(1);
      }
    };
    request("POST", "/token", R"({"app_id":"a","app_secret":"s"})");
    std::vector<double> latencies;
    std::string answer;
    const auto start = Clock::now();
    for (int i = 0; i < updates; ++i) {
      answer += "这是回答的又一行，第 " + std::to_string(i) + " 行。\n";
      const auto ready = Clock::now();
      request("PUT", "/card", R"({"content":")" + answer + R"(","sequence":)" + std::to_string(i) + "}");
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - ready).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-28s %12.1f %14.1f %14.1f %8zu\n", fresh ? "one per request (before)" : "kept alive (after)",
                updates / seconds, test::median(latencies), percentile(latencies, 0.95), proxy.targets().size());
  }
  return 0;
}
