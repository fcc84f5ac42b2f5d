#include "app/metrics_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "app/service.hpp"
#include "tests/support/support.hpp"

namespace ovra::app {
namespace {

using namespace std::chrono_literals;

TEST(ListenAddress, LoopbackUnlessAnAddressIsGiven) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, unsigned short>> want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9464", {{"127.0.0.1", 9464}}},
      {"9464", {{"127.0.0.1", 9464}}},
      {":9464", {{"127.0.0.1", 9464}}},
      {"localhost:9464", {{"127.0.0.1", 9464}}},
      {"0.0.0.0:9464", {{"0.0.0.0", 9464}}},
      {"[::1]:9464", {{"::1", 9464}}},
      {"[::]:0", {{"::", 0}}},
      {"127.0.0.1:0", {{"127.0.0.1", 0}}},
      {"", std::nullopt},
      {"127.0.0.1", std::nullopt},        // no port
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:94a", std::nullopt},
      {"example.com:9464", std::nullopt},  // names are not looked up
      {"::1:9464", std::nullopt},          // IPv6 without brackets
      {"[::1]9464", std::nullopt},
      {"[::1", std::nullopt},
      {"1.2.3.4.5:80", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto got = parse_listen_address(c.text, &error);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text << " " << error;
    if (got) {
      EXPECT_EQ(got->host, c.want->first) << c.text;
      EXPECT_EQ(got->port, c.want->second) << c.text;
    } else {
      EXPECT_NE(error.find(c.text.empty() ? "''" : c.text), std::string::npos) << error;
    }
  }
}

int status_of(const std::string& response) {
  if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return -1;
  return std::stoi(response.substr(9, 3));
}

TEST(HealthEndpoints, EachRequestGetsItsStatus) {
  bool live = true, ready = false;
  HealthChecks checks{[&] { return live; }, [&] { return ready; }, [] { return std::string("# TYPE a gauge\na 1\n"); }};
  struct Case {
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"GET /metrics?name=a HTTP/1.0\r\n\r\n", 200},
      {"GET /healthz HTTP/1.1\r\n\r\n", 200},
      {"GET /readyz HTTP/1.1\r\n\r\n", 503},
      {"GET / HTTP/1.1\r\n\r\n", 404},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", 404},
      {"POST /metrics HTTP/1.1\r\n\r\n", 405},
      {"HEAD /healthz HTTP/1.1\r\n\r\n", 405},
      {"GET /metrics HTTP/2\r\n\r\n", 400},
      {"GET /metrics\r\n\r\n", 400},
      {"GET  /metrics HTTP/1.1\r\n\r\n", 400},
      {"\r\n\r\n", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of(respond(c.head, checks)), c.status) << c.head;

  const std::string metrics = respond("GET /metrics HTTP/1.1\r\n\r\n", checks);
  EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(metrics.find("Content-Length: 19\r\n"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.substr(metrics.size() - 19), "# TYPE a gauge\na 1\n");
  EXPECT_NE(respond("POST / HTTP/1.1\r\n\r\n", checks).find("Allow: GET\r\n"), std::string::npos);

  live = false;
  ready = true;
  EXPECT_EQ(status_of(respond("GET /healthz HTTP/1.1\r\n\r\n", checks)), 503);
  EXPECT_EQ(status_of(respond("GET /readyz HTTP/1.1\r\n\r\n", checks)), 200);
  checks.metrics = []() -> std::string { throw std::runtime_error("collector failed"); };
  EXPECT_EQ(status_of(respond("GET /metrics HTTP/1.1\r\n\r\n", checks)), 500);
}

// A blocking client socket on 127.0.0.1.
struct Client {
  int fd = -1;
  explicit Client(unsigned short port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  void send(const std::string& s) const { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the server closes, or what came within `limit`.
  std::string read_all(std::chrono::milliseconds limit = 10s) const {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out + "<still open>";
  }
};

class MetricsServerTest : public ::testing::Test {
 protected:
  void start(MetricsServer::Limits limits) {
    HealthChecks checks{[] { return true; }, [this] { return ready_.load(); },
                        [] { return std::string("# TYPE a gauge\na 1\n"); }};
    server_ = std::make_unique<MetricsServer>(ListenAddress{"127.0.0.1", 0}, std::move(checks), limits);
  }
  std::atomic<bool> ready_{true};
  std::unique_ptr<MetricsServer> server_;
};

TEST_F(MetricsServerTest, AnswersOneRequestPerConnectionAndClosesIt) {
  start({});
  EXPECT_EQ(server_->bound(), "127.0.0.1:" + std::to_string(server_->port()));
  Client c(server_->port());
  c.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string r = c.read_all();
  EXPECT_EQ(status_of(r), 200) << r;
  EXPECT_EQ(r.substr(r.size() - 4), "a 1\n");
  ready_ = false;
  Client d(server_->port());
  d.send("GET /readyz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_of(d.read_all()), 503);
}

TEST_F(MetricsServerTest, BoundsOnTheHeadAndItsTime) {
  MetricsServer::Limits limits;
  limits.max_request_bytes = 1024;
  limits.request_timeout = 300ms;
  start(limits);
  {
    // A head past the limit.
    Client big(server_->port());
    big.send("GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(2000, 'a') + "\r\n\r\n");
    EXPECT_EQ(status_of(big.read_all()), 431);
  }
  {
    // A client that never finishes its request is closed at the deadline.
    Client slow(server_->port());
    slow.send("GET /metrics HTTP/1.1\r\n");
    EXPECT_EQ(slow.read_all(), "");
  }
}

TEST_F(MetricsServerTest, ConnectionsPastTheLimitAreClosedUnanswered) {
  MetricsServer::Limits limits;
  limits.max_connections = 3;
  limits.request_timeout = 60s;  // the idle ones stay for the whole test
  start(limits);
  // Connections past the limit are closed unanswered; the others still are
  // answered, and room comes back as they end.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Client>(server_->port()));
  ASSERT_TRUE(test::poll_until([&] {
    Client extra(server_->port());
    extra.send("GET /healthz HTTP/1.1\r\n\r\n");
    return extra.read_all(2s).empty();
  }, 10s));
  idle[0]->send("GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_of(idle[0]->read_all()), 200);
  idle.clear();
  ASSERT_TRUE(test::poll_until([&] {
    Client again(server_->port());
    again.send("GET /healthz HTTP/1.1\r\n\r\n");
    return status_of(again.read_all(2s)) == 200;
  }, 10s));
}

TEST(ServiceClocks, TheLoopBeatAndTheWatchdogPace) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  LoopBeat beat;
  beat.beat(t0);
  EXPECT_TRUE(beat.alive(t0 + 29s, 30s));
  EXPECT_FALSE(beat.alive(t0 + 30s, 30s));

  WatchdogPace off(std::chrono::microseconds(0));
  EXPECT_FALSE(off.due(t0));
  // WATCHDOG_USEC=10 s: a ping every 5 s, the first at once.
  WatchdogPace pace(10s);
  const std::vector<std::pair<Clock::duration, bool>> turns = {
      {0s, true}, {1s, false}, {4900ms, false}, {5s, true}, {6s, false}, {12s, true}, {16s, false}, {17s, true}};
  for (const auto& [at, due] : turns)
    EXPECT_EQ(pace.due(t0 + at), due) << std::chrono::duration_cast<std::chrono::milliseconds>(at).count();
}

}  // namespace
}  // namespace ovra::app
