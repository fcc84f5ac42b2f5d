// Requests to the iLink bot API and reading of its messages; the QR-code
// calls of the login.
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "channels/credential_store.hpp"
#include "channels/wechat/wechat.hpp"
#include "common/http.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace ovra::channels::wechat {

namespace {

// A whole number read the lenient way iLink's fields need: numbers, numeric
// text with blanks around it, booleans; absent and null count as 0.
std::optional<long long> whole_number(const Json* v) {
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // NaN, infinity and magnitudes over 9e18 are refused before the cast, because casting a double
    // that long long cannot hold is undefined behaviour.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<long long>(d);  // toward zero
  }
  if (v->is_string()) {
    std::string t = text::trim(v->get_ref<const std::string&>());
    // from_chars takes a leading minus but no plus, so the plus goes first: " +7 " is trimmed to
    // "+7" and read as 7.
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    long long n = 0;
    const auto* end = t.data() + t.size();
    const auto [p, ec] = std::from_chars(t.data(), end, n);
    // The whole text must be one number in range. "12a" stops before the end, and "1.0" is refused
    // as text although the JSON number 1.0 gives 1.
    if (t.empty() || ec != std::errc() || p != end) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

void append_escaped(std::string& out, char32_t cp) {
  switch (cp) {
    case '\\': out += "\\\\"; return;
    case '\'': out += "\\'"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  // Covers the ASCII controls, DEL through the no-break space, and the soft hyphen. All lie below
  // 0x100, so two hex digits are enough: 0x1b becomes \x1b.
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  } else if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x200b && cp <= 0x200f) || cp == 0xfeff ||
             (cp >= 0x2060 && cp <= 0x2064)) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  } else {
    text::append_utf8(out, cp);
  }
}

// The text in single quotes, with quotes, backslashes, line breaks and other
// control or invisible characters escaped, so one message stays one line.
std::string quoted(std::string_view s) {
  std::string out = "'";
  // The loop has no step of its own; it relies on decode_one moving pos past the character it
  // read.
  for (std::size_t pos = 0; pos < s.size();) append_escaped(out, text::decode_one(s, pos));
  out += "'";
  return out;
}

std::string base_of(const Json& base_url) {
  std::string base = text::trim(json::text_of_value(&base_url));
  if (base.empty()) base = DEFAULT_BASE_URL();
  return base;
}

// Throws when the exchange fails or a non-empty body does not parse. An empty body or valid JSON
// that is no object, such as a list, gives an empty object, so callers can look up fields without
// checking the type.
Json qr_get(const std::string& url, const QrOptions& options) {
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.connect_timeout = options.timeout;
  req.idle_timeout = options.timeout;
  http::Response resp = http::perform(std::move(req));
  if (!resp.result.ok()) throw std::runtime_error(resp.result.description);
  if (resp.body.empty()) return Json::object();
  auto parsed = json::parse(resp.body);
  if (!parsed) throw std::runtime_error("the iLink answer is not valid JSON");
  return parsed->is_object() ? std::move(*parsed) : Json::object();
}

}  // namespace

// The random number is encoded as decimal text, not as its four bytes: 123 gives "MTIz". A new
// value is drawn for each set of headers.
std::string _build_wechat_uin() { return random::base64(std::to_string(random::u32())); }

std::vector<std::string> _build_headers(std::string_view bot_token) {
  return {
      "Content-Type: application/json",
      "AuthorizationType: ilink_bot_token",
      "Authorization: Bearer " + std::string(bot_token),
      "X-WECHAT-UIN: " + _build_wechat_uin(),
  };
}

Json _build_base_info() { return Json::object({{"channel_version", CHANNEL_VERSION}}); }

// Twelve hex digits stop just before the fixed version digit of a version 4 UUID, so all of them
// are random. Each reply piece gets its own id.
std::string _build_client_id() {
  std::string hex;
  for (char c : random::uuid4())
    if (c != '-') hex += c;
  return "bot-" + hex.substr(0, 12);
}

std::string _endpoint(std::string_view base_url, std::string_view path) {
  return text::rstrip_char(base_url, '/') + std::string(path);
}

// The first item of type 1 decides, even when its text is empty; later items are not looked at. An
// empty result makes _process_message send the text-only reply.
std::string _extract_text(const Json& msg) {
  const Json* items = json::find(msg, "item_list");
  if (items == nullptr || !items->is_array()) return "";
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    // A type that cannot be read as a whole number is simply not a text item.
    const auto type = whole_number(json::find(item, "type"));
    if (!type || *type != 1) continue;
    const Json* text_item = json::find(item, "text_item");
    return text::trim(json::text_of_value(text_item != nullptr ? json::find(*text_item, "text") : nullptr));
  }
  return "";
}

// The line still holds the message as received, so poll_once scrubs the bot token from it before
// it is printed.
std::string _inbound_line(std::string_view from_user_id, std::string_view context_token, std::string_view text,
                          const Json& msg) {
  return fmt::format("[WeChat][INBOUND] from_user_id={} context_token={} text={} raw={}",
                     from_user_id.empty() ? "-" : from_user_id, context_token.empty() ? "-" : context_token,
                     quoted(text), json::dump_line(msg));
}

Json wechat_get_bot_qrcode(const Json& base_url, const Json& bot_type, const QrOptions& options) {
  long long type = 3;
  if (json::is_truthy(&bot_type)) {
    const auto n = whole_number(&bot_type);
    // whole_number cuts fractions off, so 3.7 would pass as 3; this check refuses it instead.
    const bool fractional = bot_type.is_number_float() && std::trunc(bot_type.get<double>()) != bot_type.get<double>();
    if (!n || fractional) throw std::runtime_error("bot_type is not a whole number: " + json::str_of(bot_type));
    // A zero that arrives as text, such as "0", also ends up as the default 3.
    type = *n == 0 ? 3 : *n;
  }
  return qr_get(_endpoint(base_of(base_url), GET_BOT_QRCODE_PATH) + "?bot_type=" + std::to_string(type), options);
}

Json wechat_get_qrcode_status(const Json& qrcode, const Json& base_url, const QrOptions& options) {
  const std::string id = text::trim(json::text_of_value(&qrcode));
  // Encoding keeps characters such as "&" or "=" in the id from ending the parameter early.
  return qr_get(_endpoint(base_of(base_url), GET_QRCODE_STATUS_PATH) + "?qrcode=" + url::percent_encode(id),
                options);
}

}  // namespace ovra::channels::wechat
