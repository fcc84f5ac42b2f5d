// Every kind of connection through the test proxy: WebSockets (plain and
// TLS) and HTTP requests over HTTP CONNECT (with and without credentials)
// and SOCKS5, refusals that say what the proxy did, no_proxy, reuse of HTTP
// connections, and an address that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <httplib.h>

#include "common/http.hpp"
#include "common/ws.hpp"
#include "common/ws_connect.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/support.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_proxy.hpp"
#include "tests/support/ws_server.hpp"

namespace ovra {
namespace {

using namespace std::chrono_literals;
using test::TestProxy;

// No proxy setting of the machine running the tests may leak in.
void clear_proxy_env(test::EnvGuard& env) {
  for (const char* n : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.unset(n);
}

// An echo WebSocket server, plain or TLS.
struct Echo {
  explicit Echo(const test::TestCa* ca) : server(options(ca)) {
    test::LoopbackWsServer::Callbacks cb;
    cb.on_message = [this](test::LoopbackWsServer::ConnId id, const std::string& data, bool) {
      server.send_text(id, "echo " + data);
    };
    server.set_callbacks(cb);
  }
  static test::LoopbackWsServer::Options options(const test::TestCa* ca) {
    test::LoopbackWsServer::Options o;
    if (ca != nullptr) {
      o.tls = true;
      o.cert_pem = ca->server_cert_pem;
      o.key_pem = ca->server_key_pem;
    }
    return o;
  }
  test::LoopbackWsServer server;
};

struct Exchange {
  std::optional<ws::WsError> error;
  std::string answer;
};

// Opens `url`, sends "hi" and reads the answer.
Exchange talk(const std::string& url) {
  net::io_context io;
  ws::TransportSettings settings;
  settings.open_timeout = 20s;
  auto transport = ws::make_ws_transport(io.get_executor(), settings);
  Exchange out;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    try {
      co_await transport->open(url);
      co_await transport->write_text("hi");
      const auto r = co_await transport->read();
      out.answer = r.data;
      co_await transport->close(1000, "");
    } catch (const ws::WsError& e) {
      out.error = e;
    }
  }, net::detached);
  io.run();
  return out;
}

const test::TestCa& test_ca() {
  static const test::TestCa ca = [] {
    auto c = test::TestCa::generate("proxy test CA");
    static test::TempDir dir;
    ws::add_trusted_ca_file(c.write_to(dir.path()).string());
    return c;
  }();
  return ca;
}

struct ProxyCase {
  const char* name;
  TestProxy::Kind kind;
  bool credentials;
  bool resolve_here;   // socks5:// rather than socks5h://
  bool tls;
  const char* host;    // what the program is told to reach
};
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ThroughProxy : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ThroughProxy, WebSocketOpensAndTalks) {
  const auto& c = GetParam();
  TestProxy proxy({c.kind, c.credentials ? "corp user" : "", c.credentials ? "p@ss:word" : ""});
  Echo echo(c.tls ? &test_ca() : nullptr);
  test::EnvGuard env;
  clear_proxy_env(env);
  // Credentials go into the address percent-encoded, as users write them.
  const std::string url = c.credentials ? proxy.url("corp%20user", "p%40ss%3Aword", c.resolve_here)
                                        : proxy.url("", "", c.resolve_here);
  env.set(c.tls ? "https_proxy" : "http_proxy", url);
  if (c.kind == TestProxy::Kind::socks5) env.set("all_proxy", url);
  const auto got = talk(echo.server.url(c.host) + "/ws");
  ASSERT_FALSE(got.error) << got.error->what();
  EXPECT_EQ(got.answer, "echo hi");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{std::string(c.host) + ":" + std::to_string(echo.server.port())});
  EXPECT_EQ(proxy.refused(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ThroughProxy,
    ::testing::Values(ProxyCase{"Connect", TestProxy::Kind::http, false, false, false, "ws.invalid"},
                      ProxyCase{"ConnectWithCredentials", TestProxy::Kind::http, true, false, false, "ws.invalid"},
                      ProxyCase{"ConnectTls", TestProxy::Kind::http, true, false, true, "localhost"},
                      ProxyCase{"Socks5h", TestProxy::Kind::socks5, false, false, false, "ws.invalid"},
                      ProxyCase{"Socks5WithCredentials", TestProxy::Kind::socks5, true, true, false, "127.0.0.1"},
                      ProxyCase{"Socks5hTls", TestProxy::Kind::socks5, true, false, true, "localhost"}),
    [](const auto& info) { return std::string(info.param.name); });

// A proxy that turns the client away: the error says so, and never
// repeats the password.
TEST(ProxyRefusal, SaysWhatTheProxyDid) {
  struct Case {
    TestProxy::Kind kind;
    const char* expected;
  } cases[] = {
      {TestProxy::Kind::http, "refused the credentials (HTTP 407 Proxy Authentication Required)"},
      {TestProxy::Kind::socks5, "rejected by the SOCKS5 server"},
  };
  Echo echo(nullptr);
  for (const auto& c : cases) {
    TestProxy proxy({c.kind, "user", "right-password"});
    test::EnvGuard env;
    clear_proxy_env(env);
    env.set("all_proxy", proxy.url("user", "wrong-password"));
    const auto got = talk(echo.server.url() + "/ws");
    ASSERT_TRUE(got.error);
    const std::string text = got.error->what();
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_NE(text.find("proxy"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-password"), std::string::npos) << text;
    EXPECT_EQ(proxy.refused(), 1u);
    EXPECT_EQ(echo.server.tcp_accepts(), 0);
  }
}

TEST(ProxyRefusal, AProxyThatIsNotThereIsNamed) {
  Echo echo(nullptr);
  test::EnvGuard env;
  clear_proxy_env(env);
  int port = 0;
  {
    TestProxy gone;
    port = gone.port();
  }
  env.set("http_proxy", "http://127.0.0.1:" + std::to_string(port));
  const auto got = talk(echo.server.url() + "/ws");
  ASSERT_TRUE(got.error);
  EXPECT_NE(std::string(got.error->what()).find("proxy http://127.0.0.1:" + std::to_string(port)), std::string::npos)
      << got.error->what();
}

TEST(NoProxyBypass, WebSocketsAndRequestsGoDirect) {
  TestProxy proxy;
  Echo echo(nullptr);
  httplib::Server rest;
  rest.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  test::LoopbackHttpServer rest_runner(rest);
  test::EnvGuard env;
  clear_proxy_env(env);
  env.set("all_proxy", proxy.url());
  env.set("http_proxy", proxy.url());
  env.set("no_proxy", "example.org, 127.0.0.0/8");
  const auto got = talk(echo.server.url() + "/ws");
  ASSERT_FALSE(got.error) << got.error->what();
  http::Request req;
  req.url = rest_runner.origin() + "/x";
  const auto res = http::perform(req);
  EXPECT_TRUE(res.result.ok()) << res.result.description;
  EXPECT_TRUE(proxy.targets().empty());
}

// HTTP requests: through each kind of proxy, and the connection of one
// request serves the next ones (a tunnel per connection, so the proxy
// counts connections).
TEST(HttpThroughProxy, RequestsReuseTheirConnection) {
  httplib::Server rest;
  rest.Post("/card", [](const httplib::Request& r, httplib::Response& res) { res.set_content(r.body, "text/plain"); });
  test::LoopbackHttpServer runner(rest);
  for (const auto kind : {TestProxy::Kind::socks5, TestProxy::Kind::http}) {
    TestProxy proxy({kind, "u", "pw"});
    test::EnvGuard env;
    clear_proxy_env(env);
    env.set("all_proxy", proxy.url("u", "pw"));
    const std::string base = "http://req.invalid:" + std::to_string(runner.port());
    for (int i = 0; i < 5; ++i) {
      http::Request req;
      req.method = "POST";
      req.url = base + "/card";
      req.body = "update " + std::to_string(i);
      const auto res = http::perform(req);
      ASSERT_TRUE(res.result.ok()) << res.result.description;
      EXPECT_EQ(res.body, "update " + std::to_string(i));
    }
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"req.invalid:" + std::to_string(runner.port())});
  }
}

// Threads sharing the cache (as those of one REST client do): every request
// answered, and no more connections than requests ever ran at once.
TEST(HttpThroughProxy, ThreadsShareTheCache) {
  httplib::Server rest;
  rest.Get("/n", [](const httplib::Request&, httplib::Response& res) { res.set_content("n", "text/plain"); });
  rest.set_keep_alive_max_count(1000);  // cpp-httplib's own default closes after 5
  test::LoopbackHttpServer runner(rest);
  TestProxy proxy({TestProxy::Kind::socks5});
  test::EnvGuard env;
  clear_proxy_env(env);
  env.set("all_proxy", proxy.url());
  constexpr int kThreads = 6, kEach = 15;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        http::Request req;
        req.url = "http://shared.invalid:" + std::to_string(runner.port()) + "/n";
        if (http::perform(req).result.ok()) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_GE(proxy.targets().size(), 1u);
  EXPECT_LE(proxy.targets().size(), static_cast<std::size_t>(kThreads));
}

// A refusing proxy on the HTTP side: libcurl's own text, marked as the proxy's.
TEST(HttpThroughProxy, WrongPasswordIsReported) {
  TestProxy proxy({TestProxy::Kind::http, "u", "pw"});
  test::EnvGuard env;
  clear_proxy_env(env);
  env.set("https_proxy", proxy.url("u", "nope"));
  env.set("http_proxy", proxy.url("u", "nope"));
  for (const char* url : {"https://api.invalid/token", "http://api.invalid/token"}) {
  http::Request req;
  req.url = url;
  const auto res = http::perform(req);
  EXPECT_EQ(res.result.outcome, http::Outcome::transport);
  EXPECT_NE(res.result.description.find("the proxy refused the credentials (HTTP 407"), std::string::npos)
      << res.result.description;
  EXPECT_EQ(res.result.description.find("nope"), std::string::npos) << res.result.description;
  }
}

// A listening socket whose accept queue is full: further connection
// attempts get no answer at all, like an address that does not route.
struct Silent {
  Silent() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
  }
  ~Silent() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
  int fd = -1;
  int port = 0;
  std::vector<int> fillers;
};

TEST(AddressFallback, AnAddressThatDoesNotAnswerCostsOnlyItsOwnDeadline) {
  Silent silent;
  Echo echo(nullptr);
  net::io_context io;
  ws::detail::TcpOpener opener(io.get_executor());
  const auto loopback = net::ip::make_address("127.0.0.1");
  std::optional<std::string> error;
  std::optional<ws::detail::tcp::endpoint> reached;
  // Built outside the coroutine: GCC 12 cannot keep a braced list in its frame.
  const std::vector<ws::detail::tcp::endpoint> addresses{ws::detail::tcp::endpoint(loopback, silent.port),
                                                         ws::detail::tcp::endpoint(loopback, echo.server.port())};
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    try {
      auto s = co_await opener.connect_any(addresses, 200ms, "two.invalid");
      reached = s.remote_endpoint();
    } catch (const ws::WsError& e) {
      error = e.what();
    }
  }, net::detached);
  // Without a deadline per address the first one would hold the opening
  // for the kernel's SYN retries (minutes); this limit only ends a hang.
  net::steady_timer guard(io, 30s);
  guard.async_wait([&](auto ec) {
    if (!ec) opener.cancel();
  });
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    while (!reached && !error) {
      net::steady_timer t(co_await net::this_coro::executor, 10ms);
      co_await t.async_wait(net::use_awaitable);
    }
    guard.cancel();
  }, net::detached);
  io.run();
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(reached);
  EXPECT_EQ(reached->port(), echo.server.port());
}

TEST(AddressFallback, EveryAddressSilentNamesTheLast) {
  Silent a, b;
  net::io_context io;
  ws::detail::TcpOpener opener(io.get_executor());
  const auto loopback = net::ip::make_address("127.0.0.1");
  std::string error;
  const std::vector<ws::detail::tcp::endpoint> addresses{ws::detail::tcp::endpoint(loopback, a.port),
                                                         ws::detail::tcp::endpoint(loopback, b.port)};
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    try {
      co_await opener.connect_any(addresses, 100ms, "two.invalid");
    } catch (const ws::WsError& e) {
      error = e.what();
    }
  }, net::detached);
  // The last address keeps what the caller's own deadline leaves: here a
  // cancel standing for it.
  net::steady_timer stop(io, 300ms);
  stop.async_wait([&](auto) { opener.cancel(); });
  io.run();
  EXPECT_EQ(error, "Operation canceled");
}

}  // namespace
}  // namespace ovra
