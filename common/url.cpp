/*
 * Prepares addresses for display and for connecting. The redacting functions cut or copy the text
 * by position and also accept text that is no valid address, while parse_url is strict and gives
 * nullopt instead of a partial result. Url::host_header puts back the brackets and port that
 * parse_url took apart.
 */
#include "common/url.hpp"

#include <cctype>

namespace ovra::url {

// Copies the query parameter by parameter, keeping order and separators, and drops only what
// follows "token=". The name must match exactly, and a bare "token" without '=' is copied as it
// stands.
std::string redact_token(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  const auto frag = url.find('#', q);
  const auto query_end = frag == std::string_view::npos ? url.size() : frag;
  std::string out(url.substr(0, q + 1));
  std::size_t pos = q + 1;
  while (pos <= query_end) {
    auto amp = url.find('&', pos);
    // An '&' inside the fragment is no separator: in "?a=1#x&y" the last parameter ends at the
    // '#'.
    if (amp == std::string_view::npos || amp > query_end) amp = query_end;
    const auto param = url.substr(pos, amp - pos);
    const auto eq = param.find('=');
    if (param.substr(0, eq) == "token" && eq != std::string_view::npos) {
      out += "token=";
    } else {
      out += param;
    }
    if (amp < query_end) out += '&';
    pos = amp + 1;
  }
  out += url.substr(query_end);
  return out;
}

std::string without_query(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return std::string(rest);
  const auto authority = scheme_end + 3;
  const auto path = rest.find('/', authority);
  const auto at = rest.substr(0, path).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(rest);
  return std::string(rest.substr(0, authority)) + std::string(rest.substr(at + 1));
}

std::string scrub(std::string_view text, std::string_view secret) {
  std::string out(text);
  // An empty secret matches at every position, so the loop below would never finish.
  if (secret.empty()) return out;
  for (std::size_t pos = 0; (pos = out.find(secret, pos)) != std::string::npos;) {
    out.replace(pos, secret.size(), "***");
    // Steps over the inserted stars; otherwise a secret such as "*" would be found again in its
    // own replacement without end.
    pos += 3;
  }
  return out;
}

std::string percent_encode(std::string_view s, std::string_view safe) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F, so it is a valid index
  // into hex: 0xE9 becomes "%E9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string Url::host_header() const {
  // Only an IPv6 literal has a colon in the host once the port is split off, and it needs brackets
  // to keep the two apart.
  const bool v6 = host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + host + "]" : host;
  if (explicit_port) h += ":" + port;
  return h;
}

std::optional<Url> parse_url(std::string_view url) {
  Url u;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  for (char c : url.substr(0, sep)) u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string default_port;
  if (u.scheme == "ws" || u.scheme == "http") default_port = "80";
  else if (u.scheme == "wss" || u.scheme == "https") default_port = "443";
  else return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // The last '@' ends the user information, which is discarded and does not appear in the result.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  // Brackets are handled first because the colons within them are not port separators:
  // "[::1]:8080" gives host "::1" and port "8080".
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    authority = authority.substr(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return std::nullopt;
      u.port = std::string(authority.substr(1));
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    u.port = std::string(authority.substr(colon + 1));
  } else {
    u.host = std::string(authority);
  }
  if (u.host.empty()) return std::nullopt;
  // Must be set before the default is filled in, or host_header would always add a port. "h:"
  // counts as naming none.
  u.explicit_port = !u.port.empty();
  if (u.port.empty()) u.port = default_port;
  for (char c : u.port)
    if (c < '0' || c > '9') return std::nullopt;
  // A fragment is not part of an HTTP request, so it is left out of the target.
  if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  u.target = path.empty() ? "/" : std::string(path);
  if (u.target.front() == '?') u.target = "/" + u.target;
  return u;
}

}  // namespace ovra::url
