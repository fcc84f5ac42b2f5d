#include "common/url.hpp"

namespace ovra::url {

std::string redact_token(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  const auto frag = url.find('#', q);
  const auto query_end = frag == std::string_view::npos ? url.size() : frag;
  std::string out(url.substr(0, q + 1));
  std::size_t pos = q + 1;
  while (pos <= query_end) {
    auto amp = url.find('&', pos);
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

std::string scrub(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  for (std::size_t pos = 0; (pos = out.find(secret, pos)) != std::string::npos;) {
    out.replace(pos, secret.size(), "***");
    pos += 3;
  }
  return out;
}

std::string percent_encode(std::string_view s, std::string_view safe) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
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

}  // namespace ovra::url
