/*
 * Holds the connection's decisions that need no network access: it turns discovery answers and
 * handshake refusals into verdicts, merges server settings into the ConnConfig, joins fragments
 * and works out delays. The connection loop acts on the results, retrying, giving up or waiting as
 * they say. The current time and the random generator come in as arguments. What lasts between
 * calls is the buffered sets with their byte total in Reassembler, and the attempt count in
 * ReconnectPlan.
 */
#include "channels/feishu/client/long_conn_logic.hpp"

#include "common/text.hpp"
#include "common/url.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace ovra::feishu {

namespace {

// A whole number from JSON (integer, or a float without fraction), else nullopt.
std::optional<long long> whole(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The range test must come before the cast, since converting an out-of-range double is
    // undefined; NaN fails it too. Within 9e15 a double holds every whole number exactly, so 30.0
    // gives 30 and 30.5 gives nullopt.
    if (d >= -9e15 && d <= 9e15 && static_cast<double>(static_cast<long long>(d)) == d)
      return static_cast<long long>(d);
  }
  return std::nullopt;
}

// True only when the field really changed. A missing, fractional or out-of-range value leaves the
// old setting in place. The bounds are in seconds and are checked before the multiplication: 120
// is stored as 120000 ms.
bool set_seconds(Millis& field, const Json& obj, std::string_view key, long long lo, long long hi) {
  const auto v = whole(json::find(obj, key));
  if (!v || *v < lo || *v > hi) return false;
  const Millis ms{*v * 1000};
  if (ms == field) return false;
  field = ms;
  return true;
}

// The whole text must be the number: "5x", " 5", "+5" and values beyond int give nullopt. "-1"
// parses, so callers check the range themselves.
std::optional<int> parse_int(std::string_view s) {
  int v = 0;
  const auto* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || p != end || s.empty()) return std::nullopt;
  return v;
}

// The result is a view into `url` and lives no longer than its text. "p?a=1#x" gives "a=1".
std::string_view query_of(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return {};
  auto rest = url.substr(q + 1);
  if (const auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  return rest;
}

}  // namespace

// Each key is judged alone, so one bad value does not hold back the others. The session uses the
// result to decide whether to wake the pinger.
bool apply_client_config(ConnConfig& config, const Json& cc) {
  if (!cc.is_object()) return false;
  bool changed = false;
  changed |= set_seconds(config.ping_interval, cc, "PingInterval", 1, 3600);
  changed |= set_seconds(config.reconnect_interval, cc, "ReconnectInterval", 1, 3600);
  changed |= set_seconds(config.reconnect_nonce, cc, "ReconnectNonce", 0, 3600);
  // Negative counts are accepted: next_delay() takes them as no limit. The range test keeps the
  // narrowing to int from changing the value.
  if (const auto n = whole(json::find(cc, "ReconnectCount"));
      n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max() &&
      static_cast<int>(*n) != config.reconnect_count) {
    config.reconnect_count = static_cast<int>(*n);
    changed = true;
  }
  return changed;
}

DiscoveryResult classify_discovery(long http_status, std::string_view body) {
  DiscoveryResult r;
  const auto parsed = json::parse(body);
  const Json* code = parsed ? json::find(*parsed, "code") : nullptr;
  const Json* msg = parsed ? json::find(*parsed, "msg") : nullptr;
  const std::string msg_text = msg && msg->is_string() ? msg->get<std::string>() : "";
  if (const auto c = whole(code)) r.code = *c;

  // The HTTP status is judged before the code, so an answer other than 200 is retried even if its
  // body carries a code that would be fatal below.
  if (http_status != 200) {
    r.kind = DiscoveryResult::Kind::retryable;
    r.text = "endpoint discovery answered HTTP " + std::to_string(http_status);
    if (!msg_text.empty()) r.text += " (code=" + std::to_string(r.code) + ", msg=" + msg_text + ")";
    return r;
  }
  // Asks for the code again because `r.code` alone cannot tell a missing code from its initial
  // value.
  if (!parsed || !whole(code)) {
    r.kind = DiscoveryResult::Kind::retryable;
    r.text = "endpoint discovery gave an unreadable answer";
    return r;
  }
  if (r.code != 0) {
    // 1 (system busy) and 1000040343 (internal error) are Feishu's own
    // trouble; every other code is about the app and will not go away.
    const bool server_side = r.code == 1 || r.code == 1000040343;
    r.kind = server_side ? DiscoveryResult::Kind::retryable : DiscoveryResult::Kind::fatal;
    r.text = "endpoint discovery refused: code=" + std::to_string(r.code) + ", msg=" + msg_text;
    return r;
  }
  const Json* data = json::find(*parsed, "data");
  const Json* url = data ? json::find(*data, "URL") : nullptr;
  if (!url || !url->is_string() || url->get<std::string>().empty()) {
    r.kind = DiscoveryResult::Kind::retryable;
    r.text = "endpoint discovery gave no URL";
    return r;
  }
  r.kind = DiscoveryResult::Kind::ok;
  r.url = url->get<std::string>();
  if (const Json* cc = json::find(*data, "ClientConfig"); cc && cc->is_object()) r.client_config = *cc;
  return r;
}

// The lookup is case-sensitive, so the header names must arrive in lower case.
HandshakeVerdict classify_handshake(unsigned http_status, const std::map<std::string, std::string>& headers) {
  auto header = [&](const char* name) -> std::string {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(text::trim(it->second));
  };
  const std::string status_text = header("handshake-status");
  const std::string auth_code = header("handshake-autherrcode");
  const std::string msg = header("handshake-msg");
  // The header holds Feishu's verdict; without it the HTTP status speaks.
  const int status = parse_int(status_text).value_or(static_cast<int>(http_status));
  HandshakeVerdict v;
  v.text = "connection refused: status " + std::to_string(status);
  if (!auth_code.empty()) v.text += ", auth code " + auth_code;
  if (!msg.empty()) v.text += ", " + msg;
  // Status 514 alone is not enough: with another auth code the verdict is not marked fatal here,
  // and the loop tries again.
  if (status == 514 && auth_code == "1000040350") {
    v.fatal = true;
    v.text += " (too many connections for this app)";
  } else if (status == 403) {
    v.fatal = true;
    v.text += " (the app is banned)";
  }
  return v;
}

// The first service_id parameter decides: "a=1&service_id=42" gives 42. A value such as "42x" or
// one too large for 32 bits gives 0, without looking for a later duplicate.
std::int32_t service_id_of(std::string_view url) {
  std::string_view q = query_of(url);
  while (!q.empty()) {
    const auto amp = q.find('&');
    const auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != "service_id") continue;
    const auto value = pair.substr(eq + 1);
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec == std::errc() && p == value.data() + value.size()) return v;
    return 0;
  }
  return 0;
}

std::string url_for_log(std::string_view url) { return url::without_query(url); }

Reassembler::Reassembler(Limits limits) : limits_(limits) {}

Reassembler::Outcome Reassembler::add(std::string_view message_id, const std::optional<std::string>& sum_text,
                                      const std::optional<std::string>& seq_text, std::string payload,
                                      TimePoint now) {
  using K = Outcome::Kind;
  // A missing or unreadable sum counts as 0, so the payload passes straight through as a complete
  // message, without needing a seq or message_id.
  const int sum = sum_text ? parse_int(*sum_text).value_or(0) : 0;
  if (sum <= 1) return {K::complete, std::move(payload), {}};
  if (sum > limits_.max_sum) return {K::ignored, {}, "sum " + std::to_string(sum) + " too large"};
  const auto seq = seq_text ? parse_int(*seq_text) : std::nullopt;
  // seq counts from 0: with sum 3, only 0, 1 and 2 are accepted.
  if (!seq || *seq < 0 || *seq >= sum)
    return {K::ignored, {}, "seq " + (seq_text ? *seq_text : std::string("(none)")) + " outside 0.." +
                                std::to_string(sum - 1)};
  if (message_id.empty()) return {K::ignored, {}, "fragment without message_id"};

  auto it = sets_.find(message_id);
  if (it != sets_.end() && now - it->second.last > limits_.expiry) {  // a stale set is not continued
    bytes_ -= it->second.bytes;
    sets_.erase(it);
    it = sets_.end();
  }
  if (it == sets_.end()) {
    // Old sets are swept out only when the table is full; if none has expired, the new message is
    // refused and the existing ones are kept.
    if (sets_.size() >= limits_.max_sets) expire(now);
    if (sets_.size() >= limits_.max_sets) return {K::ignored, {}, "too many incomplete messages"};
    it = sets_.emplace(std::string(message_id), Set{}).first;
    it->second.sum = sum;
  }
  Set& set = it->second;
  if (set.sum != sum)
    return {K::ignored, {}, "sum " + std::to_string(sum) + " differs from " + std::to_string(set.sum)};
  // Refused before `last` is updated, so repeated fragments cannot keep an incomplete set from
  // expiring.
  if (set.parts.count(*seq)) return {K::ignored, {}, "seq " + std::to_string(*seq) + " already received"};
  // `bytes_` is the total over all sets, so the limit is shared by the messages in progress.
  // Whatever removes a set must subtract its bytes as well.
  if (bytes_ + payload.size() > limits_.max_bytes) return {K::ignored, {}, "too many buffered bytes"};
  set.last = now;
  set.bytes += payload.size();
  bytes_ += payload.size();
  set.parts.emplace(*seq, std::move(payload));
  // The seqs are distinct and within 0..sum-1, so as many parts as `sum` means that none is
  // missing.
  if (static_cast<int>(set.parts.size()) < set.sum) return {K::pending, {}, {}};

  std::string whole_payload;
  whole_payload.reserve(set.bytes);
  for (auto& [_, part] : set.parts) whole_payload += part;  // std::map: seq order
  // Must come before the erase, which destroys the set that `set` refers to.
  bytes_ -= set.bytes;
  sets_.erase(it);
  return {K::complete, std::move(whole_payload), {}};
}

// Returns how many sets were dropped. The watchdog calls it on each round, so stale fragments go
// even when no new ones arrive.
std::size_t Reassembler::expire(TimePoint now) {
  std::size_t n = 0;
  for (auto it = sets_.begin(); it != sets_.end();) {
    if (now - it->second.last > limits_.expiry) {
      bytes_ -= it->second.bytes;
      it = sets_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

// The first attempt waits a random time below the nonce, later ones the fixed interval. With nonce
// 30000 ms and count 3, the delays are 0..29999 ms, then the interval twice, then nullopt, on
// which run() gives up.
std::optional<Millis> ReconnectPlan::next_delay(const ConnConfig& config, std::mt19937_64& rng) {
  if (config.reconnect_count >= 0 && attempts_ >= config.reconnect_count) return std::nullopt;
  const int attempt = attempts_++;
  if (attempt > 0) return config.reconnect_interval;
  const auto nonce = config.reconnect_nonce.count();
  // Without this the distribution would get an upper bound below its lower one, which is
  // undefined.
  if (nonce <= 0) return Millis{0};
  std::uniform_int_distribution<long long> jitter(0, nonce - 1);
  return Millis{jitter(rng)};
}

// Leaves room for two ping intervals however small `configured` is: 60 s configured with a 120 s
// ping gives 240 s. The watchdog asks anew each round, so a changed interval counts at once.
Millis dead_after(Millis configured, const ConnConfig& config) {
  return std::max(configured, 2 * config.ping_interval);
}

}  // namespace ovra::feishu
