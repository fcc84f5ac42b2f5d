/*
 * Speaks to etcd over its JSON gateway to hold keys under leases: a key is claimed with a lease,
 * lives while that lease is renewed, and is released or listed by prefix. Each operation builds a
 * JSON body with base64 keys and values and sends it through post(), which picks an endpoint, logs
 * in when a user is set and moves on when no answer came. The etcd_answer functions then turn an
 * answer into plain fields and return "" or the reason it cannot be used. The current endpoint and
 * the login token are shared by all operations and guarded by one mutex held for the whole
 * exchange. The settings are read from the environment and checked apart from the client.
 */
#include "channels/fleet/etcd_client.hpp"

#include <charconv>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "channels/handled_store.hpp"
#include "common/files.hpp"
#include "common/http.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace ovra::fleet {

namespace {

// Longest piece of a server's error message quoted in a description.
constexpr std::size_t kMessageCut = 200;
// The first object of a keepalive stream is a few hundred bytes.
constexpr std::size_t kMaxStreamObjectBytes = 64 * 1024;

// Gateways may write protobuf field names in snake case or in camel case; the first name wins if
// both are present.
const Json* find_either(const Json& obj, std::string_view a, std::string_view b) {
  const Json* v = json::find(obj, a);
  return v != nullptr ? v : json::find(obj, b);
}

std::string b64(std::string_view s) { return random::base64(s); }

// A bytes field: absent or null gives "" (protobuf leaves empty fields out).
bool bytes_of(const Json* v, std::string& out, bool required) {
  // Cleared before any check, so an absent optional field cannot leave an earlier value in out.
  // With `required`, absent or null is a failure instead, as for the key of a listed pair.
  out.clear();
  if (v == nullptr || v->is_null()) return !required;
  if (!v->is_string()) return false;
  return random::base64_decode(v->get_ref<const std::string&>(), out);
}

std::string server_message(const std::string& body) {
  const auto parsed = json::parse(body);
  // Some refusals of etcd's gateway are plain text: its first line.
  if (!parsed) return text::shorten(text::sanitize_utf8(text::trim(body.substr(0, body.find('\n')))), kMessageCut);
  // An empty or non-string "message" falls through to "error"; with neither, the result is "" and
  // callers report the refusal without a text.
  for (const char* name : {"message", "error"}) {
    const Json* m = json::find(*parsed, name);
    if (m != nullptr && m->is_string() && !m->get_ref<const std::string&>().empty())
      return text::shorten(text::sanitize_utf8(m->get_ref<const std::string&>()), kMessageCut);
  }
  return "";
}

// The `succeeded` flag of a transaction answer: absent means false.
std::optional<bool> succeeded_of(const Json& answer) {
  const Json* s = json::find(answer, "succeeded");
  if (s == nullptr || s->is_null()) return false;
  // Kept apart from false, so that a malformed answer is reported as an error and not taken for a
  // lost comparison.
  if (!s->is_boolean()) return std::nullopt;
  return s->get<bool>();
}

// Only half of a comparison: the caller must add the field its target is compared with,
// create_revision for CREATE or value for VALUE.
Json txn_compare(std::string_view target, const std::string& key) {
  return Json::object({{"result", "EQUAL"}, {"target", std::string(target)}, {"key", b64(key)}});
}

}  // namespace

namespace etcd_answer {

// Protobuf's JSON form writes 64-bit integers as strings, so "123" and 123 are both accepted.
// Fractions, an empty string and values beyond the signed range give nullopt.
std::optional<std::int64_t> int64_of(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
  }
  if (!v->is_string()) return std::nullopt;
  const std::string& s = v->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole string must be the number: "12x" stops at the x and is refused, and a number too
  // large for 64 bits sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Gives the first key after all keys that begin with the prefix, as the exclusive end of a range.
// The last byte is raised by one, so "bots/" gives "bots0"; a byte 0xff cannot be raised and is
// dropped first, so "a\xff" gives "b".
std::string prefix_end(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Seen as unsigned, because where char is signed the byte 0xff reads as -1, would pass the
    // test below and would wrap to 0.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  // Nothing was left to raise, as for an empty prefix; etcd reads a range end of a single zero
  // byte as "to the last key".
  return std::string(1, '\0');
}

// Reads ID and TTL, and writes out only once both are readable. An absent TTL counts as 0, since
// protobuf's JSON may leave zeros out; whether 0 is acceptable is for the caller to decide.
std::string lease(const Json& answer, LeaseAnswer& out) {
  if (!answer.is_object()) return "the answer is not an object";
  const Json* err = json::find(answer, "error");
  if (err != nullptr && err->is_string() && !err->get_ref<const std::string&>().empty())
    return "refused: " + text::shorten(text::sanitize_utf8(err->get_ref<const std::string&>()), kMessageCut);
  const auto id = int64_of(json::find(answer, "ID"));
  if (!id) return "the answer holds no lease ID";
  const Json* ttl_v = json::find(answer, "TTL");
  std::int64_t ttl = 0;
  if (ttl_v != nullptr) {
    const auto t = int64_of(ttl_v);
    if (!t || *t < 0) return "the answer holds an unreadable TTL";
    ttl = *t;
  }
  out.id = *id;
  out.ttl = ttl;
  return "";
}

// Tells a won claim from a lost one. A lost one must name the present holder, so an answer with
// neither success nor a key-value pair is an error, not a loss.
std::string claim(const Json& answer, std::string_view value, std::int64_t lease, ClaimAnswer& out) {
  if (!answer.is_object()) return "the answer is not an object";
  const auto won = succeeded_of(answer);
  if (!won) return "the answer holds an unreadable succeeded flag";
  out = ClaimAnswer{};
  if (*won) {
    out.won = true;
    return "";
  }
  // The failure branch read the key: the first response, its first pair.
  const Json* responses = json::find(answer, "responses");
  const Json* kv = nullptr;
  if (responses != nullptr && responses->is_array() && !responses->empty()) {
    const Json* range = find_either((*responses)[0], "response_range", "responseRange");
    const Json* kvs = range != nullptr ? json::find(*range, "kvs") : nullptr;
    if (kvs != nullptr && kvs->is_array() && !kvs->empty()) kv = &(*kvs)[0];
  }
  if (kv == nullptr || !kv->is_object()) return "the answer holds neither success nor the key's holder";
  if (!bytes_of(json::find(*kv, "value"), out.holder, false)) return "the answer holds an unreadable value";
  const Json* lease_v = json::find(*kv, "lease");
  if (lease_v != nullptr) {
    const auto l = int64_of(lease_v);
    if (!l) return "the answer holds an unreadable lease";
    out.holder_lease = *l;
  }
  // The key may be ours already, when an earlier try was carried out but its answer got lost and
  // post() sent it again. Both value and lease must match: a key with our value under an older
  // lease would vanish when that lease ends, so it counts as held.
  if (out.holder == value && out.holder_lease == lease) {
    out.won = true;
    out.holder.clear();
    out.holder_lease = 0;
  }
  return "";
}

// Cuts the prefix off each key, which must begin with it. An error in the middle of the list
// leaves the earlier pairs in out, so the caller has to reset it.
std::string range(const Json& answer, std::string_view prefix, RangeAnswer& out) {
  if (!answer.is_object()) return "the answer is not an object";
  out = RangeAnswer{};
  const Json* kvs = json::find(answer, "kvs");
  if (kvs != nullptr && !kvs->is_null()) {
    if (!kvs->is_array()) return "the answer holds unreadable kvs";
    for (const Json& kv : *kvs) {
      if (!kv.is_object()) return "the answer holds an unreadable key-value pair";
      KeyValue item;
      if (!bytes_of(json::find(kv, "key"), item.key, true)) return "the answer holds an unreadable key";
      if (!text::starts_with(item.key, prefix)) return "the answer holds a key outside the range asked for";
      item.key.erase(0, prefix.size());
      if (!bytes_of(json::find(kv, "value"), item.value, false)) return "the answer holds an unreadable value";
      const Json* lease_v = json::find(kv, "lease");
      if (lease_v != nullptr) {
        const auto l = int64_of(lease_v);
        if (!l) return "the answer holds an unreadable lease";
        item.lease = *l;
      }
      out.kvs.push_back(std::move(item));
    }
  }
  const Json* more = json::find(answer, "more");
  // True when the limit cut the list short, so callers must not take a missing key for a free one
  // then.
  out.more = more != nullptr && more->is_boolean() && more->get<bool>();
  return "";
}

}  // namespace etcd_answer

std::optional<EtcdSettings> etcd_settings_from_env() {
  const auto endpoints = files::env("OVRA_ETCD_ENDPOINTS");
  if (!endpoints) return std::nullopt;
  EtcdSettings s;
  std::string_view rest = *endpoints;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string item = text::trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.empty()) continue;
    // etcdctl takes bare host:port too.
    if (item.find("://") == std::string::npos) item = "http://" + item;
    s.endpoints.push_back(text::rstrip_char(item, '/'));
  }
  if (s.endpoints.empty()) return std::nullopt;
  const auto prefix = files::env("OVRA_ETCD_PREFIX");
  if (prefix && !prefix->empty()) {
    s.prefix = *prefix;
    // The closing slash bounds the name: without it a prefix "ovra" would also match keys under
    // "ovra2/".
    if (s.prefix.back() != '/') s.prefix += '/';
  }
  s.user = files::env("OVRA_ETCD_USER").value_or("");
  s.password = files::env("OVRA_ETCD_PASSWORD").value_or("");
  // A private CA of the etcd cluster's https addresses; peers are verified
  // against it like against any other anchor.
  s.ca_file = files::env("OVRA_ETCD_CA_FILE").value_or("");
  s.cert_file = files::env("OVRA_ETCD_CERT_FILE").value_or("");
  s.key_file = files::env("OVRA_ETCD_KEY_FILE").value_or("");
  return s;
}

EtcdSettingsReview review_etcd_settings(const EtcdSettings& s) {
  EtcdSettingsReview out;
  // True when exactly one of the two is empty. This is the only error here; what concerns the key
  // file's own state merely adds warnings.
  if (s.cert_file.empty() != s.key_file.empty()) {
    // One without the other would show etcd no certificate at all, or read
    // a key from a file that holds none: a set-up mistake to fix first.
    out.error = s.cert_file.empty() ? "OVRA_ETCD_KEY_FILE is set without OVRA_ETCD_CERT_FILE; give both or neither"
                                    : "OVRA_ETCD_CERT_FILE is set without OVRA_ETCD_KEY_FILE; give both or neither";
    return out;
  }
  if (s.key_file.empty()) return out;
  std::error_code ec;
  const auto st = std::filesystem::status(s.key_file, ec);
  if (ec) {
    out.warnings.push_back("OVRA_ETCD_KEY_FILE " + s.key_file + " cannot be looked at: " + ec.message());
  } else {
    using std::filesystem::perms;
    const auto mode = st.permissions() & perms::mask;
    // One of the two read bits is enough: mode 0640 warns because of the group, 0600 does not.
    if ((mode & (perms::group_read | perms::others_read)) != perms::none)
      out.warnings.push_back(fmt::format("OVRA_ETCD_KEY_FILE {} can be read by other users than its owner (mode {:04o}); "
                                         "make it readable by its owner only (chmod 600)",
                                         s.key_file, static_cast<unsigned>(mode)));
  }
  return out;
}

// Builds the key relative to the configured prefix: "feishu" and "cli_a" give "bots/feishu/cli_a".
// For wechat the id is replaced by the result of handled_key_of_token. Claim and release must both
// use this form to meet at the same key.
std::string bot_key(std::string_view channel, std::string_view id) {
  std::string key = "bots/";
  key += channel;
  key += '/';
  if (channel == "wechat")
    key += channels::handled_key_of_token(id);
  else
    key += id;
  return key;
}

EtcdClient::EtcdClient(EtcdSettings settings) : settings_(std::move(settings)) {}

std::string EtcdClient::full_key(std::string_view key) const { return settings_.prefix + std::string(key); }

// Error texts can repeat what was sent, so the password and the current token are scrubbed. It
// must run while token_ still holds the token that was used, which is why post_to calls it before
// post() drops the token.
std::string EtcdClient::clean(std::string_view text) const {
  std::string out = text::sanitize_utf8(text);
  out = url::scrub(out, settings_.password);
  out = url::scrub(out, token_);
  return out;
}

// Makes one exchange with one endpoint. An empty error means that answer is filled in; transport
// set means that no answer came, which is what lets post() try the next endpoint. Callers must
// hold mu_, as token_ is read here.
EtcdClient::Reply EtcdClient::post_to(const std::string& endpoint, std::string_view path, const std::string& body,
                                      bool stream_first) {
  http::Request req;
  req.method = "POST";
  req.url = endpoint + std::string(path);
  // Without "Expect:" curl holds bodies over 1 KiB back for a "100 Continue".
  req.headers = {"Content-Type: application/json", "Accept: application/json", "Expect:"};
  // etcd expects the bare token, with no scheme word such as "Bearer" before it.
  if (!token_.empty()) req.headers.push_back("Authorization: " + token_);
  req.body = body;
  req.connect_timeout = settings_.connect_timeout;
  req.idle_timeout = settings_.total_timeout;
  req.total_timeout = settings_.total_timeout;
  req.follow_redirects = false;
  // A refused stream is told by its status alone: its body would read as
  // the stream's first object.
  req.keep_error_body = !stream_first;
  req.max_body_bytes = stream_first ? kMaxStreamObjectBytes : settings_.max_answer_bytes;
  req.ca_file = settings_.ca_file;
  req.cert_file = settings_.cert_file;
  req.key_file = settings_.key_file;
  req.secrets = {settings_.password, token_};

  Reply reply;
  std::string text;
  http::Result result;
  bool got_first = false;
  if (stream_first) {
    // The stream stays open for further renewals: take the first object and
    // close. Objects are separated by new lines; the last may lack one.
    http::Transfer t(std::move(req));
    while (t.read(text)) {
      const auto nl = text.find('\n');
      if (nl != std::string::npos) {
        text.resize(nl);
        got_first = true;
        break;
      }
      // Half an object does not parse, so reading goes on until it is complete; this catches a
      // last object that has no newline.
      if (json::parse(text)) {
        got_first = true;
        break;
      }
    }
    if (got_first) {
      t.close();
    } else {
      // The stream ended without a complete object; the transfer's result then says whether it
      // failed or was just empty.
      result = t.result();
    }
  } else {
    http::Response resp = http::perform(std::move(req));
    result = std::move(resp.result);
    text = std::move(resp.body);
  }

  // After a first object was taken, result was never filled in and says nothing, so got_first has
  // to be tested before it.
  if (!got_first && !result.ok()) {
    reply.status = result.status;
    if (result.outcome == http::Outcome::http_status) {
      const auto parsed = json::parse(text);
      // -1 stands for "no code", so that the comparisons with certain codes in post() and
      // lease_revoke() cannot match by chance.
      if (parsed) reply.code = etcd_answer::int64_of(json::find(*parsed, "code")).value_or(-1);
      std::string msg = server_message(text);
      // etcd 3.4's gateway refuses every request of a certificate with a
      // common name once authentication is on, login included.
      if (result.status == 400 && msg.find("CommonName") != std::string::npos)
        msg += " (with authentication on, etcd's JSON gateway takes only client certificates without a common "
               "name; log in with OVRA_ETCD_USER and OVRA_ETCD_PASSWORD)";
      reply.error = clean("HTTP " + std::to_string(result.status) + (msg.empty() ? "" : ": " + msg));
    } else {
      // A timeout counts as no answer although etcd may have carried the request out, so a request
      // can take effect twice when post() repeats it elsewhere.
      reply.transport = result.outcome == http::Outcome::transport || result.outcome == http::Outcome::timeout;
      reply.error = clean(result.description.empty() ? "the request failed" : result.description);
    }
    return reply;
  }
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    reply.error = "the answer is not a JSON object";
    return reply;
  }
  reply.answer = std::move(*parsed);
  return reply;
}

EtcdClient::Reply EtcdClient::authenticate(const std::string& endpoint) {
  // Dropped first so that the login request carries no old token, and so that a failed login
  // leaves it empty and the next call logs in again.
  token_.clear();
  const Json body = Json::object({{"name", settings_.user}, {"password", settings_.password}});
  Reply r = post_to(endpoint, "/v3/auth/authenticate", json::dump_compact(body), false);
  if (!r.error.empty()) {
    r.error = "authentication: " + r.error;
    return r;
  }
  const Json* token = json::find(r.answer, "token");
  if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    r.error = "authentication: the answer holds no token";
    return r;
  }
  token_ = token->get<std::string>();
  return r;
}

EtcdClient::Reply EtcdClient::post(std::string_view path, const Json& body, bool stream_first) {
  // Held across the network exchange, so calls run one at a time. A lease renewal may have to wait
  // while another call goes through all endpoints, which matters when choosing timeouts and TTLs.
  std::lock_guard lock(mu_);
  const std::size_t n = settings_.endpoints.size();
  if (n == 0) return Reply{"no etcd endpoint is configured", {}, 0, -1, false};
  const std::string text = json::dump_compact(body);
  const bool auth = !settings_.user.empty();
  std::string failures;
  for (std::size_t i = 0; i < n; ++i) {
    // Starts at the endpoint that answered last and wraps round: with three endpoints and current_
    // at 2 the order is 2, 0, 1.
    const std::size_t index = (current_ + i) % n;
    const std::string& endpoint = settings_.endpoints[index];
    Reply r;
    if (auth && token_.empty()) r = authenticate(endpoint);
    // Also empty when no login was needed. After a failed login the request is not sent, and r
    // already tells whether the next endpoint is worth trying.
    if (r.error.empty()) {
      r = post_to(endpoint, path, text, stream_first);
      // Simple tokens expire after some idle minutes: log in again, once.
      if (auth && (r.status == 401 || r.code == 16)) {
        r = authenticate(endpoint);
        if (r.error.empty()) r = post_to(endpoint, path, text, stream_first);
      }
    }
    // Any answer, even a refusal, ends the search and makes this endpoint the first choice of
    // later calls.
    if (!r.transport) {
      current_ = index;
      if (!r.error.empty()) r.error = url::without_query(endpoint) + ": " + r.error;
      return r;
    }
    // No answer: the next endpoint may have one. Another member's token is
    // not ours to reuse blindly, so log in there afresh.
    token_.clear();
    if (!failures.empty()) failures += "; ";
    failures += url::without_query(endpoint) + ": " + r.error;
  }
  Reply all;
  all.transport = true;
  all.error = "no etcd endpoint answered (" + failures + ")";
  return all;
}

LeaseAnswer EtcdClient::lease_grant(std::int64_t ttl_seconds) {
  LeaseAnswer out;
  // An ID of 0 leaves the choice of the lease ID to etcd. If a grant is repeated after a lost
  // answer, the extra lease is never renewed and runs out by itself.
  Reply r = post("/v3/lease/grant", Json::object({{"TTL", ttl_seconds}, {"ID", 0}}));
  if (!r.error.empty()) {
    out.error = "lease grant: " + r.error;
    return out;
  }
  std::string why = etcd_answer::lease(r.answer, out);
  // An absent TTL was read as 0, so this also refuses a grant that names no lifetime. etcd may
  // grant another TTL than the one asked for; go by out.ttl.
  if (why.empty() && (out.id == 0 || out.ttl <= 0)) why = "the answer grants no lease";
  if (!why.empty()) out = LeaseAnswer{0, 0, "lease grant: " + why};
  return out;
}

// Renews once and closes the stream. For a lease that has expired etcd answers with a TTL of 0,
// which passes here without an error, so callers must check ttl as well as error.
LeaseAnswer EtcdClient::lease_keepalive_once(std::int64_t id) {
  LeaseAnswer out;
  Reply r = post("/v3/lease/keepalive", Json::object({{"ID", std::to_string(id)}}), true);
  if (!r.error.empty()) {
    out.error = "lease keepalive: " + r.error;
    return out;
  }
  std::string why;
  // The gateway wraps each object of a stream in "result" or "error", unlike the plain answers of
  // the other calls.
  const Json* result = json::find(r.answer, "result");
  const Json* error = json::find(r.answer, "error");
  if (result == nullptr && error != nullptr) {
    // Turned back into text because server_message takes a body, and finds the "message" inside
    // the error object there.
    const std::string msg = error->is_object() ? server_message(json::dump_compact(*error)) : "";
    why = "refused" + (msg.empty() ? std::string() : ": " + msg);
  } else if (result == nullptr) {
    why = "the answer holds no result";
  } else {
    why = etcd_answer::lease(*result, out);
    if (why.empty() && out.id != id) why = "the answer is about another lease";
  }
  if (!why.empty()) out = LeaseAnswer{0, 0, "lease keepalive: " + why};
  return out;
}

// Revoking also deletes the keys attached to the lease, so claims made with it end here too.
DoneAnswer EtcdClient::lease_revoke(std::int64_t id) {
  Reply r = post("/v3/lease/revoke", Json::object({{"ID", std::to_string(id)}}));
  // NotFound: it expired or was revoked already; either way it is gone.
  if (r.code == 5 || r.status == 404) return {};
  if (!r.error.empty()) return {"lease revoke: " + r.error};
  return {};
}

// Creates the key only if nobody holds it, in a single transaction, so two claimants cannot both
// win. The failure branch reads the key in that same transaction and therefore shows the very
// holder that blocked the claim.
ClaimAnswer EtcdClient::claim(std::string_view key, std::string_view value, std::int64_t lease) {
  const std::string k = full_key(key);
  Json compare = txn_compare("CREATE", k);
  // A create revision of 0 means that the key does not exist.
  compare["create_revision"] = "0";
  Json put = Json::object({{"key", b64(k)}, {"value", b64(value)}, {"lease", std::to_string(lease)}});
  Json body = Json::object({{"compare", Json::array({compare})},
                            {"success", Json::array({Json::object({{"request_put", put}})})},
                            {"failure", Json::array({Json::object(
                                            {{"request_range", Json::object({{"key", b64(k)}})}})})}});
  ClaimAnswer out;
  Reply r = post("/v3/kv/txn", body);
  if (!r.error.empty()) {
    out.error = "claim: " + r.error;
    return out;
  }
  const std::string why = etcd_answer::claim(r.answer, value, lease, out);
  if (!why.empty()) out = ClaimAnswer{false, "", 0, "claim: " + why};
  return out;
}

// Deletes the key only while its value is still the owner's, so a late release cannot remove a
// claim that somebody else has taken since. Then, or when the key is already gone, released is
// false and error stays empty.
ReleaseAnswer EtcdClient::release(std::string_view key, std::string_view owner) {
  const std::string k = full_key(key);
  Json compare = txn_compare("VALUE", k);
  compare["value"] = b64(owner);
  Json body = Json::object(
      {{"compare", Json::array({compare})},
       {"success", Json::array({Json::object({{"request_delete_range", Json::object({{"key", b64(k)}})}})})}});
  ReleaseAnswer out;
  Reply r = post("/v3/kv/txn", body);
  if (!r.error.empty()) {
    out.error = "release: " + r.error;
    return out;
  }
  const auto won = succeeded_of(r.answer);
  if (!won) {
    out.error = "release: the answer holds an unreadable succeeded flag";
    return out;
  }
  out.released = *won;
  return out;
}

RangeAnswer EtcdClient::range_prefix(std::string_view prefix) {
  const std::string start = full_key(prefix);
  Json body = Json::object({{"key", b64(start)},
                            {"range_end", b64(etcd_answer::prefix_end(start))},
                            {"limit", std::to_string(kMaxRangeKeys)}});
  RangeAnswer out;
  Reply r = post("/v3/kv/range", body);
  if (!r.error.empty()) {
    out.error = "range: " + r.error;
    return out;
  }
  // Cuts off the configured prefix, not the one asked for: with "ovra/" configured,
  // "ovra/bots/feishu/cli_a" comes back as "bots/feishu/cli_a", the form that claim() and
  // release() take.
  const std::string why = etcd_answer::range(r.answer, settings_.prefix, out);
  if (!why.empty()) {
    // Drops the pairs read before the bad one, so an error does not come with half a list.
    out = RangeAnswer{};
    out.error = "range: " + why;
  }
  return out;
}

}  // namespace ovra::fleet
