// Which connection goes through which proxy, decided from the environment
// with libcurl's own rules, so that the WebSocket connections (opened by us)
// and the HTTP requests (opened by libcurl) take the same way out.
//
// Variables, in the order they are looked at:
// - http:// and ws:// addresses: `http_proxy` (lower case only: a CGI
//   program's environment carries a client's "Proxy:" header as HTTP_PROXY);
// - https:// and wss:// addresses: `https_proxy`, then `HTTPS_PROXY`;
// - then `all_proxy`, then `ALL_PROXY`;
// - `no_proxy`, then `NO_PROXY`, lists the hosts reached directly.
//
// A proxy address is `http://[user:password@]host[:port]` (CONNECT tunnel;
// the scheme may be left out), `socks5://` (names resolved here) or
// `socks5h://` (names resolved by the proxy). libcurl opens every kind.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::proxy {

// Reads one environment variable; nullptr when unset. The real environment
// by default, a table in tests.
using EnvLookup = std::function<const char*(const char*)>;
const char* real_env(const char* name);

// True when `host` (a name, an IPv4 address, or an IPv6 address with or
// without brackets) is reached directly under the `no_proxy` value `list`:
// entries separated by commas or spaces, each a host name that also matches
// its subdomains ("example.com" and ".example.com" both match
// "api.example.com"), an address, an address block ("10.0.0.0/8"), or
// "*" alone for every host. Names compare without case and without a
// trailing dot; ports are not compared. A "*" inside a list matches nothing,
// as in libcurl.
bool bypasses(std::string_view list, std::string_view host);

// The proxy address for a connection to `host` of scheme `scheme` ("http",
// "https", "ws", "wss"), or "" for a direct connection.
std::string proxy_for(std::string_view scheme, std::string_view host, const EnvLookup& env = real_env);

// The entries of `no_proxy` (or `NO_PROXY`), in order.
std::vector<std::string> no_proxy_entries(const EnvLookup& env = real_env);

// The proxy address without its user information, for texts the user sees.
std::string describe_proxy(std::string_view proxy_url);

// Whether the program prefers IPv4 addresses (OVRA_PREFER_IPV4 set to 1,
// true, yes or on).
bool prefer_ipv4(const EnvLookup& env = real_env);

}  // namespace ovra::proxy
