// Which connection takes which proxy: the no_proxy rules (as libcurl applies
// them, so that WebSockets and HTTP requests agree), the choice of variable,
// and the order in which resolved addresses are tried.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <map>

#include "common/proxy.hpp"
#include "common/ws_connect.hpp"

namespace ovra {
namespace {

struct NoProxyCase {
  const char* list;
  const char* host;
  bool direct;
};

const NoProxyCase kNoProxyCases[] = {
      {"", "example.com", false},
      {"*", "anything.example", true},
      {"*", "10.1.2.3", true},
      // "*" bypasses only as the whole value.
      {"a.com,*", "x.org", false},
      {" *", "x.org", false},
      // A name matches itself and its subdomains, on a label boundary only.
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {".example.com", "example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "badexample.com", false},
      {"api.example.com", "example.com", false},
      {"*.example.com", "a.example.com", false},
      // Case, trailing dots, separators.
      {"API.Example.com", "api.example.COM", true},
      {"example.com.", "api.example.com", true},
      {"example.com", "api.example.com.", true},
      {"foo, bar ,example.com", "a.example.com", true},
      {"foo example.com", "a.example.com", true},
      {",,, ", "example.com", false},
      // Addresses: exact, or a block; never a suffix.
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "110.1.2.3", false},
      {"1.2.3", "10.1.2.3", false},
      {"127.0.0.0/8", "127.0.0.5", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"192.168.0.0/16", "192.168.7.9", true},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"::1", "[::1]", true},
      {"::1", "::1", true},
      {"fd00::/8", "[fd12::5]", true},
      {"fd00::/8", "fe80::1", false},
      {"127.0.0.1", "::1", false},
};

TEST(NoProxy, MatchesHostsNamesAndAddresses) {
  for (const auto& c : kNoProxyCases)
    EXPECT_EQ(proxy::bypasses(c.list, c.host), c.direct) << "no_proxy=\"" << c.list << "\" host " << c.host;
}

// A listening socket on every local address and a free port.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// The same table against libcurl itself, which decides for the HTTP
// requests: it connects either to the proxy or straight to the host (names
// pinned to 127.0.0.1), and the port it reached tells which. Cases whose
// host cannot be reached directly here are left out.
TEST(NoProxy, AgreesWithLibcurl) {
  Listener proxy_side, direct_side;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_side.port);
  int compared = 0;
  for (const auto& c : kNoProxyCases) {
    const std::string host = c.host;
    const bool name = host.find_first_not_of("0123456789.") != std::string::npos;
    if (!name && host.rfind("127.", 0) != 0) continue;
    if (host.find(':') != std::string::npos || host.back() == '.') continue;
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    const std::string url = "http://" + host + ":" + std::to_string(direct_side.port) + "/";
    curl_slist* pin = curl_slist_append(nullptr, (host + ":" + std::to_string(direct_side.port) + ":127.0.0.1").c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, c.list);
    curl_easy_setopt(easy, CURLOPT_RESOLVE, pin);
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    ASSERT_EQ(curl_easy_perform(easy), CURLE_OK) << c.list << " / " << host;
    long port = 0;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    curl_easy_cleanup(easy);
    curl_slist_free_all(pin);
    EXPECT_EQ(port == direct_side.port, proxy::bypasses(c.list, host))
        << "no_proxy=\"" << c.list << "\" host " << host << ": libcurl went to port " << port;
    ++compared;
  }
  EXPECT_GT(compared, 15);
}

struct Env {
  std::map<std::string, std::string> values;
  proxy::EnvLookup lookup() const {
    return [this](const char* name) -> const char* {
      const auto it = values.find(name);
      return it == values.end() ? nullptr : it->second.c_str();
    };
  }
};

TEST(ProxyFor, ChoosesTheVariableOfTheScheme) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    const char* expected;
  } cases[] = {
      {{}, "wss", "h.example", ""},
      {{{"https_proxy", "http://s:1"}}, "wss", "h.example", "http://s:1"},
      {{{"https_proxy", "http://s:1"}}, "https", "h.example", "http://s:1"},
      {{{"HTTPS_PROXY", "http://S:1"}}, "wss", "h.example", "http://S:1"},
      {{{"https_proxy", "http://s:1"}, {"HTTPS_PROXY", "http://S:1"}}, "wss", "h.example", "http://s:1"},
      // Plain addresses take http_proxy, lower case only.
      {{{"https_proxy", "http://s:1"}}, "ws", "h.example", ""},
      {{{"http_proxy", "http://p:2"}}, "ws", "h.example", "http://p:2"},
      {{{"HTTP_PROXY", "http://P:2"}}, "ws", "h.example", ""},
      {{{"http_proxy", "http://p:2"}}, "wss", "h.example", ""},
      // all_proxy for whatever has no variable of its own.
      {{{"all_proxy", "socks5h://a:3"}}, "wss", "h.example", "socks5h://a:3"},
      {{{"ALL_PROXY", "socks5://A:3"}}, "ws", "h.example", "socks5://A:3"},
      {{{"all_proxy", "socks5h://a:3"}, {"https_proxy", "http://s:1"}}, "wss", "h.example", "http://s:1"},
      {{{"https_proxy", ""}, {"all_proxy", "socks5h://a:3"}}, "wss", "h.example", "socks5h://a:3"},
      // no_proxy first, NO_PROXY when it is unset.
      {{{"https_proxy", "http://s:1"}, {"no_proxy", "example"}}, "wss", "h.example", ""},
      {{{"https_proxy", "http://s:1"}, {"NO_PROXY", "example"}}, "wss", "h.example", ""},
      {{{"https_proxy", "http://s:1"}, {"no_proxy", "other"}, {"NO_PROXY", "example"}}, "wss", "h.example",
       "http://s:1"},
      {{{"https_proxy", "http://s:1"}, {"no_proxy", "*"}}, "wss", "h.example", ""},
  };
  for (const auto& c : cases) {
    Env env{c.env};
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(proxy::proxy_for(c.scheme, c.host, env.lookup()), c.expected) << shown << c.scheme << "://" << c.host;
  }
}

TEST(ProxyFor, ShownWithoutCredentials) {
  EXPECT_EQ(proxy::describe_proxy("http://user:pa%40ss@proxy.corp:3128"), "http://proxy.corp:3128");
  EXPECT_EQ(proxy::describe_proxy("socks5h://u:p@[::1]:1080/"), "socks5h://[::1]:1080");
  EXPECT_EQ(proxy::describe_proxy("proxy.corp:8080"), "proxy.corp:8080");
}

TEST(PreferIpv4, ReadsTheSetting) {
  for (const auto& [value, expected] : std::map<std::string, bool>{
           {"1", true}, {"true", true}, {"YES", true}, {" on ", true}, {"0", false}, {"", false}, {"no", false}}) {
    Env env{{{"OVRA_PREFER_IPV4", value}}};
    EXPECT_EQ(proxy::prefer_ipv4(env.lookup()), expected) << value;
  }
  EXPECT_FALSE(proxy::prefer_ipv4(Env{}.lookup()));
}

TEST(AddressOrder, AlternatesFamilies) {
  using ws::detail::tcp;
  const auto ep = [](const char* a) { return tcp::endpoint(net::ip::make_address(a), 443); };
  const auto text = [](const std::vector<tcp::endpoint>& v) {
    std::string s;
    for (const auto& e : v) s += e.address().to_string() + " ";
    return s;
  };
  struct Case {
    std::vector<tcp::endpoint> in;
    bool prefer_ipv4;
    std::vector<tcp::endpoint> out;
  } cases[] = {
      {{}, false, {}},
      {{ep("::1"), ep("::2"), ep("10.0.0.1"), ep("10.0.0.2")}, false,
       {ep("::1"), ep("10.0.0.1"), ep("::2"), ep("10.0.0.2")}},
      {{ep("::1"), ep("::2"), ep("10.0.0.1"), ep("10.0.0.2")}, true,
       {ep("10.0.0.1"), ep("::1"), ep("10.0.0.2"), ep("::2")}},
      {{ep("10.0.0.1"), ep("::1"), ep("::2")}, false, {ep("10.0.0.1"), ep("::1"), ep("::2")}},
      {{ep("::1"), ep("::2")}, true, {ep("::1"), ep("::2")}},
      {{ep("10.0.0.2"), ep("10.0.0.1")}, true, {ep("10.0.0.2"), ep("10.0.0.1")}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(ws::detail::order_addresses(c.in, c.prefer_ipv4)), text(c.out))
        << text(c.in) << (c.prefer_ipv4 ? "(IPv4 preferred)" : "");
}

}  // namespace
}  // namespace ovra
