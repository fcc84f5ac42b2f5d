/*
 * Chooses the proxy for a connection from environment variables and decides which hosts go around
 * it. proxy_for() picks the first variable set for the scheme, then lets the no_proxy list
 * overrule it through bypasses(). That function treats the host either as an address, compared by
 * bits, or as a name, compared by its ending. The environment is reached through a lookup function
 * passed in, and nothing is cached, so each call sees the current values.
 */
#include "common/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/text.hpp"

namespace ovra::proxy {
namespace {

bool is_sep(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string lower(std::string_view s) { return text::to_lower_ascii(s); }

struct Address {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
};

// inet_pton needs a terminated string, hence the copy. An IPv4 address fills the first 4 of the 16
// bytes.
std::optional<Address> parse_address(std::string_view s) {
  const std::string text(s);
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool same_prefix(const Address& a, const Address& b, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// One entry against an address host: the same address, or a block
// "address/bits" holding it.
bool address_matches(std::string_view entry, const Address& host) {
  const auto slash = entry.find('/');
  std::string_view base = entry.substr(0, slash);
  if (base.size() >= 2 && base.front() == '[' && base.back() == ']') base = base.substr(1, base.size() - 2);
  const auto a = parse_address(base);
  // An IPv4 entry never matches an IPv6 host or the reverse, so the width below holds for both
  // sides.
  if (!a || a->family != host.family) return false;
  const unsigned width = host.family == AF_INET ? 32 : 128;
  unsigned bits = width;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    // At most three digits keeps the number under 1000, so it cannot overflow before the check
    // against the width.
    if (digits.empty() || digits.size() > 3) return false;
    unsigned n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > width) return false;
    bits = n;
  }
  return same_prefix(*a, host, bits);
}

bool name_matches(std::string entry, const std::string& host) {
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  if (entry.empty()) return false;
  if (entry == host) return true;
  // The character before the matching ending must be a dot: "example.com" matches
  // "api.example.com" but not "badexample.com".
  return host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
         host[host.size() - entry.size() - 1] == '.';
}

// An empty variable counts as unset, so the search moves on to the next name.
const char* first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = env(n);
    if (v != nullptr && *v != '\0') return v;
  }
  return nullptr;
}

}  // namespace

const char* real_env(const char* name) { return std::getenv(name); }

bool bypasses(std::string_view list, std::string_view host_in) {
  // As libcurl: "*" bypasses everything only as the whole value.
  if (list.empty()) return false;
  if (list == "*") return true;
  std::string host = lower(host_in);
  // Brackets have to go before parsing, or "[::1]" would be taken for a name.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto address = parse_address(host);
  if (!address && !host.empty() && host.back() == '.') host.pop_back();
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_sep(list[i])) ++i;
    const std::size_t start = i;
    while (i < list.size() && !is_sep(list[i])) ++i;
    // Reached when only separators were left at the end of the list.
    if (i == start) break;
    const std::string entry = lower(list.substr(start, i - start));
    // The host's kind decides the comparison: an address host is never matched by name endings,
    // and a block never matches a name, as names are not resolved here.
    if (address ? address_matches(entry, *address) : name_matches(entry, host)) return true;
  }
  return false;
}

std::string proxy_for(std::string_view scheme_in, std::string_view host, const EnvLookup& env) {
  const std::string scheme = lower(scheme_in);
  const bool secure = scheme == "https" || scheme == "wss";
  // Any scheme other than https and wss is handled like http.
  const char* chosen = secure ? first_set(env, {"https_proxy", "HTTPS_PROXY"}) : first_set(env, {"http_proxy"});
  if (chosen == nullptr) chosen = first_set(env, {"all_proxy", "ALL_PROXY"});
  if (chosen == nullptr) return "";
  // The bypass list matters only once a proxy has been found; without one the connection is direct
  // anyway.
  if (const char* no = first_set(env, {"no_proxy", "NO_PROXY"}); no != nullptr && bypasses(no, host)) return "";
  return std::string(text::trim_view(chosen));
}

// Splits the list as bypasses() does but keeps the spelling of each entry. Repeated separators
// give no empty entries: "a.com,, b.com" yields two.
std::vector<std::string> no_proxy_entries(const EnvLookup& env) {
  std::vector<std::string> out;
  const char* no = first_set(env, {"no_proxy", "NO_PROXY"});
  if (no == nullptr) return out;
  const std::string_view list(no);
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_sep(list[i])) ++i;
    const std::size_t start = i;
    while (i < list.size() && !is_sep(list[i])) ++i;
    if (i > start) out.emplace_back(list.substr(start, i - start));
  }
  return out;
}

std::string describe_proxy(std::string_view proxy_url) {
  std::string_view rest = proxy_url;
  std::string scheme;
  if (const auto p = rest.find("://"); p != std::string_view::npos) {
    scheme = std::string(rest.substr(0, p + 3));
    rest = rest.substr(p + 3);
  }
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return scheme + std::string(authority);
}

bool prefer_ipv4(const EnvLookup& env) {
  const char* v = env("OVRA_PREFER_IPV4");
  if (v == nullptr) return false;
  const std::string s = lower(text::trim_view(v));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

}  // namespace ovra::proxy
