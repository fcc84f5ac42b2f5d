#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovra::url {

// The address with the value of every `token` query parameter left out
// ("...?token=secret&a=1" gives "...?token=&a=1"). Safe for logs and events.
std::string redact_token(std::string_view url);

// The address without its query, fragment and user information
// ("wss://u:p@h/c?ticket=t#f" gives "wss://h/c"): for log lines and error
// texts about addresses whose parameters may carry credentials.
std::string without_query(std::string_view url);

// Replaces every occurrence of `secret` in `text` by "***" (no-op for an empty
// secret): a last guard on texts that quote library error messages.
std::string scrub(std::string_view text, std::string_view secret);

// Percent-encodes every byte outside A-Z a-z 0-9 and `safe`, upper-case hex.
std::string percent_encode(std::string_view s, std::string_view safe = "-._~");

// ws:// and wss:// (and http:// / https://) addresses split into parts.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, "/" when empty
  bool explicit_port = false;
  bool secure() const { return scheme == "wss" || scheme == "https"; }
  // Host header value: host, plus ":port" when the address named one.
  std::string host_header() const;
};
// nullopt for anything that is not an absolute address of the four schemes.
std::optional<Url> parse_url(std::string_view url);

}  // namespace ovra::url
