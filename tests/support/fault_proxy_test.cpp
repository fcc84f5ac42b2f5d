// The fault proxy's fault kinds, against an upstream that greets every
// connection and then echoes what it gets: each fault must show at the
// client (and at the upstream) as the fault it claims to be.
#include "tests/support/fault_proxy.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "tests/support/support.hpp"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;
using Fault = FaultProxy::Fault;
using Direction = FaultProxy::Direction;

constexpr const char* kGreeting = "hello\n";

// Greets each connection, then echoes; counts the bytes it received.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t received() const { return received_; }

 private:
  void run() {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    while (!stop_) {
      ::poll(fds.data(), fds.size(), 10);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (i == 0) {
          const int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0 && ::send(c, kGreeting, 6, MSG_NOSIGNAL) == 6) fds.push_back({c, POLLIN, 0});
          continue;
        }
        char buf[4096];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          continue;
        }
        received_ += static_cast<std::size_t>(n);
        ::send(fds[i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
      for (auto& p : fds) p.revents = 0;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

// A blocking client whose reads give up after `wait`.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until `n` bytes came, the connection ended or `wait` passed
  // without a byte. `end` says how it ended: 0 still open, else the errno
  // (ECONNRESET) or -1 for an orderly end.
  std::string read(std::size_t n, std::chrono::milliseconds wait, int* end = nullptr) {
    std::string got;
    int how = 0;
    while (got.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      char buf[4096];
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r == 0) {
        how = -1;
        break;
      }
      if (r < 0) {
        how = errno;
        break;
      }
      got.append(buf, static_cast<std::size_t>(r));
    }
    if (end != nullptr) *end = how;
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class FaultProxyTest : public ::testing::Test {
 protected:
  FaultProxy::Options options() {
    FaultProxy::Options o;
    o.target_port = echo_.port();
    return o;
  }
  // A client through `proxy` that has had its greeting.
  std::unique_ptr<Client> greeted(FaultProxy& proxy) {
    auto c = std::make_unique<Client>(proxy.port());
    EXPECT_TRUE(c->connected());
    EXPECT_EQ(c->read(6, 10s), kGreeting);
    return c;
  }
  EchoServer echo_;
};

TEST_F(FaultProxyTest, ForwardsBothWaysAndCountsWhatTheClientReceived) {
  FaultProxy proxy(options());
  auto c = greeted(proxy);
  c->send("ping");
  EXPECT_EQ(c->read(4, 10s), "ping");
  ASSERT_EQ(proxy.open_connections().size(), 1u);
  const auto id = proxy.open_connections()[0];
  EXPECT_TRUE(poll_until([&] { return proxy.delivered_to_client(id) == 10; }, 10s));
  EXPECT_EQ(proxy.forwarded_to_client(id), 10u);
  EXPECT_EQ(proxy.accepted(), 1u);
  EXPECT_EQ(proxy.faults(), 0u);
}

TEST_F(FaultProxyTest, ResetEndsTheConnectionWithRstAndCutShortEndsItMidChunk) {
  FaultProxy proxy(options());
  {
    auto c = greeted(proxy);
    ASSERT_TRUE(proxy.inject(Fault::reset));
    int end = 0;
    EXPECT_EQ(c->read(1, 10s, &end), "");
    EXPECT_EQ(end, ECONNRESET);
  }
  {
    auto c = greeted(proxy);
    ASSERT_TRUE(proxy.inject(Fault::cut_short, std::nullopt, Direction::to_client));
    c->send("0123456789");
    int end = 0;
    const std::string got = c->read(10, 10s, &end);
    EXPECT_EQ(end, -1) << "an orderly end after part of the chunk";
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), 10u);
    EXPECT_EQ(got, std::string("0123456789").substr(0, got.size()));
  }
  EXPECT_EQ(proxy.faults(Fault::reset), 1u);
  EXPECT_EQ(proxy.faults(Fault::cut_short), 1u);
  const auto log = proxy.fault_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, Fault::reset);
  EXPECT_EQ(log[1].kind, Fault::cut_short);
  EXPECT_EQ(log[1].dir, Direction::to_client);
  EXPECT_LT(log[0].conn, log[1].conn);
  EXPECT_TRUE(poll_until([&] { return proxy.open_connections().empty(); }, 10s));
}

// Faults with a spell: nothing (or nothing of one direction) gets through
// while it lasts; lifted, the connection works again, and what a stall or a
// delay held back arrives, while what a half-open dropped is gone.
TEST_F(FaultProxyTest, StallDelayAndHalfOpenHoldOrDropOneDirectionWhileTheyLast) {
  struct Case {
    Fault fault;
    Direction dir;
    bool arrives_after;      // the held bytes reach the client once lifted
    bool upstream_gets_it;   // the upstream received the bytes meanwhile
  };
  const Case cases[] = {
      {Fault::stall, Direction::to_client, true, false},
      {Fault::delay, Direction::to_client, true, true},
      {Fault::half_open, Direction::to_server, false, false},
      {Fault::half_open, Direction::to_client, false, true},
  };
  FaultProxy::Options o = options();
  o.delay = std::chrono::hours(1);  // held until lifted
  FaultProxy proxy(o);
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(FaultProxy::name(tc.fault)) +
                 (tc.dir == Direction::to_client ? " to client" : " to server"));
    auto c = greeted(proxy);
    const auto id = proxy.open_connections().back();
    const std::size_t before = echo_.received();
    ASSERT_TRUE(proxy.inject(tc.fault, id, tc.dir, std::chrono::hours(1)));
    c->send("abc");
    if (tc.upstream_gets_it) {
      EXPECT_TRUE(poll_until([&] { return echo_.received() == before + 3; }, 10s));
    }
    EXPECT_EQ(c->read(3, 200ms), "");
    ASSERT_TRUE(proxy.inject(tc.fault, id, tc.dir, 0ms));
    c->send("xyz");
    EXPECT_EQ(c->read(tc.arrives_after ? 6 : 3, 10s), tc.arrives_after ? "abcxyz" : "xyz");
    EXPECT_EQ(echo_.received(), before + (tc.upstream_gets_it || tc.arrives_after ? 6 : 3));
  }
  EXPECT_EQ(proxy.faults(Fault::stall), 1u);
  EXPECT_EQ(proxy.faults(Fault::delay), 1u);
  EXPECT_EQ(proxy.faults(Fault::half_open), 2u);
}

// A cut after a given count of bytes, on the next connection (counted from
// its first byte) or on an open one (from where it stands): exactly that
// many get through, then the connection ends, in order or with RST.
TEST_F(FaultProxyTest, CutAfterForwardsExactlySoManyBytesThenEndsTheConnection) {
  struct Case {
    const char* name;
    bool on_open;  // else armed for the next connection
    Direction dir;
    std::uint64_t bytes;
    bool reset;
    std::string client_gets;  // at most, before the end
    int end;
    std::size_t upstream_gets;  // of the client's "0123456789"
  };
  const Case cases[] = {
      {"next, nothing to the client", false, Direction::to_client, 0, false, "", -1, 0},
      {"next, part of the greeting", false, Direction::to_client, 3, false, "hel", -1, 0},
      {"next, part of the greeting, reset", false, Direction::to_client, 3, true, "hel", ECONNRESET, 0},
      {"open, part of the client's bytes", true, Direction::to_server, 4, false, "", -1, 4},
      {"open, part of the echo", true, Direction::to_client, 2, false, "01", -1, 10},
  };
  FaultProxy proxy(options());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t before = echo_.received();
    std::unique_ptr<Client> c;
    if (tc.on_open) {
      c = greeted(proxy);
      ASSERT_TRUE(proxy.cut_after(tc.bytes, tc.dir, tc.reset, proxy.open_connections().back()));
      c->send("0123456789");
    } else {
      ASSERT_TRUE(proxy.cut_after(tc.bytes, tc.dir, tc.reset));
      c = std::make_unique<Client>(proxy.port());
      ASSERT_TRUE(c->connected());
    }
    int end = 0;
    const std::string got = c->read(64, 10s, &end);
    EXPECT_EQ(end, tc.end);
    if (tc.reset) EXPECT_EQ(got, tc.client_gets.substr(0, got.size())) << "RST may drop what was in flight";
    else EXPECT_EQ(got, tc.client_gets);
    EXPECT_TRUE(poll_until([&] { return echo_.received() == before + tc.upstream_gets; }, 10s));
    EXPECT_TRUE(poll_until([&] { return proxy.open_connections().empty(); }, 10s));
  }
  EXPECT_EQ(proxy.faults(Fault::cut_short), 4u);
  EXPECT_EQ(proxy.faults(Fault::reset), 1u);
  EXPECT_EQ(proxy.fault_log().size(), 5u);
}

TEST_F(FaultProxyTest, ConnectionsPastTheBoundAreRefusedAndCounted) {
  FaultProxy::Options o = options();
  o.max_connections = 1;
  FaultProxy proxy(o);
  auto first = greeted(proxy);
  Client second(proxy.port());
  int end = 0;
  EXPECT_EQ(second.read(6, 10s, &end), "");
  EXPECT_NE(end, 0);
  EXPECT_EQ(proxy.refused(), 1u);
  first->send("still");
  EXPECT_EQ(first->read(5, 10s), "still");
}

TEST_F(FaultProxyTest, RandomFaultsFromASeedHitOpenConnectionsWithTheKindsAsked) {
  FaultProxy::Options o = options();
  o.seed = 7;
  o.mean_interval = 20ms;
  o.kinds = {Fault::reset};
  FaultProxy proxy(o);
  std::vector<std::unique_ptr<Client>> clients;
  ASSERT_TRUE(poll_until(
      [&] {
        clients.push_back(std::make_unique<Client>(proxy.port()));
        return proxy.faults(Fault::reset) >= 3;
      },
      20s));
  EXPECT_EQ(proxy.faults(), proxy.faults(Fault::reset));
  proxy.set_random(false);
  const auto n = proxy.faults();
  auto c = greeted(proxy);
  c->send("calm");
  EXPECT_EQ(c->read(4, 10s), "calm");
  EXPECT_EQ(proxy.faults(), n);
}

TEST_F(FaultProxyTest, StopsByItselfAfterItsLifetime) {
  FaultProxy::Options o = options();
  o.lifetime = 2s;
  FaultProxy proxy(o);
  auto c = greeted(proxy);
  int end = 0;
  EXPECT_EQ(c->read(1, 10s, &end), "");
  EXPECT_EQ(end, ECONNRESET);
  EXPECT_FALSE(Client(proxy.port()).connected());
}

}  // namespace
}  // namespace ovra::test
