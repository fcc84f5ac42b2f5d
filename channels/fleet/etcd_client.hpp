// A small blocking client of etcd's v3 JSON gateway (POST /v3/...; keys and
// values travel base64-encoded, 64-bit numbers as decimal strings): leases,
// the ownership keys of bots, and listing them.
//
// Every call is one bounded exchange per endpoint: each answer has a size
// limit and a time limit, is read as untrusted input (missing or mistyped
// fields are an error, never a guess), and every failure comes back as a
// value with a description free of the password and the auth token. Nothing
// here throws.
//
// Keys given to and returned by the calls are relative to the configured
// prefix, so an instance never touches keys outside it.
//
// Thread safety: one EtcdClient may be used from several threads; calls do
// not run in parallel on it (a mutex orders them), which keeps the current
// endpoint and auth token consistent. A call may wait for the one before it
// for up to endpoints x total_timeout, so lease renewals, which must not
// wait behind a slow listing, get a client of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ovra::fleet {

struct EtcdSettings {
  // Base addresses ("http://10.0.0.1:2379"), tried in order; a transport
  // failure or time-out moves on to the next one.
  std::vector<std::string> endpoints;
  // Prefix of every key this instance reads or writes.
  std::string prefix = "/ovra/";
  // Both empty: no authentication.
  std::string user;
  std::string password;
  // A PEM bundle trusted for https endpoints in place of the system's bundle
  // file (the system's CA folder stays trusted); peers are always verified.
  std::string ca_file;
  // A client certificate and its key (PEM files; the key not encrypted) for
  // etcd servers that check clients (--client-cert-auth). Both or neither.
  std::string cert_file;
  std::string key_file;
  // Limits of one exchange with one endpoint. Keepalives must fit well within
  // a third of the lease's time-to-live, so these stay short.
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds total_timeout{4000};
  // Largest answer taken; a listing of thousands of bots stays far below.
  std::size_t max_answer_bytes = std::size_t{4} << 20;
};

// The settings from OVRA_ETCD_ENDPOINTS (comma-separated, blanks ignored),
// OVRA_ETCD_PREFIX ("/ovra/" when unset or empty; a missing trailing "/" is
// added), OVRA_ETCD_USER, OVRA_ETCD_PASSWORD, OVRA_ETCD_CA_FILE (a PEM
// bundle, `ca_file`), OVRA_ETCD_CERT_FILE and OVRA_ETCD_KEY_FILE. nullopt
// when no endpoint is given: fleet mode is off.
std::optional<EtcdSettings> etcd_settings_from_env();

// What start-up refuses or warns about in settings: `error` when only one of
// `cert_file` and `key_file` is set; a warning for a key file that group or
// others may read, or that cannot be looked at. Files are named, never read.
struct EtcdSettingsReview {
  std::string error;
  std::vector<std::string> warnings;
};
EtcdSettingsReview review_etcd_settings(const EtcdSettings& s);

// The key of a bot's ownership, relative to the prefix: "bots/<channel>/<id>".
// For "wechat" the id is the bot token, a secret, so the key holds
// "tok:" and 16 hex digits of its SHA-256 digest instead (the key the bot's
// handled-message journal uses).
std::string bot_key(std::string_view channel, std::string_view id);

struct LeaseAnswer {
  std::int64_t id = 0;
  // The time-to-live the server granted or renewed to, in seconds; 0 after a
  // keepalive means the lease no longer exists (it expired or was revoked).
  std::int64_t ttl = 0;
  std::string error;  // "" when the call worked
  bool ok() const noexcept { return error.empty(); }
};

struct ClaimAnswer {
  // The key now holds our value bound to our lease: it was absent and we
  // created it, or an earlier try of ours (whose answer was lost) did.
  bool won = false;
  // When not won: the value (owner) and lease currently on the key.
  std::string holder;
  std::int64_t holder_lease = 0;
  std::string error;
  bool ok() const noexcept { return error.empty(); }
};

struct ReleaseAnswer {
  bool released = false;  // false: the key was absent or held another value
  std::string error;
  bool ok() const noexcept { return error.empty(); }
};

struct KeyValue {
  std::string key;  // relative to the prefix
  std::string value;
  std::int64_t lease = 0;
  bool operator==(const KeyValue&) const = default;
};

struct RangeAnswer {
  std::vector<KeyValue> kvs;
  // The server holds more keys than one listing returns (kMaxRangeKeys).
  bool more = false;
  std::string error;
  bool ok() const noexcept { return error.empty(); }
};

struct DoneAnswer {
  std::string error;
  bool ok() const noexcept { return error.empty(); }
};

inline constexpr std::int64_t kMaxRangeKeys = 10000;

class EtcdClient {
 public:
  explicit EtcdClient(EtcdSettings settings);

  LeaseAnswer lease_grant(std::int64_t ttl_seconds);
  // One renewal: the first result of the keepalive stream.
  LeaseAnswer lease_keepalive_once(std::int64_t id);
  // A lease that is already gone counts as revoked.
  DoneAnswer lease_revoke(std::int64_t id);

  // Creates `key` = `value` bound to `lease` only when the key is absent
  // (create revision 0), in one transaction; otherwise tells who holds it.
  ClaimAnswer claim(std::string_view key, std::string_view value, std::int64_t lease);
  // Deletes `key` only when it holds `owner`, in one transaction.
  ReleaseAnswer release(std::string_view key, std::string_view owner);
  // Every key starting with `prefix` (relative), in key order.
  RangeAnswer range_prefix(std::string_view prefix);

  const EtcdSettings& settings() const noexcept { return settings_; }

 private:
  // How one exchange went: "" and the parsed answer object, or what failed.
  struct Reply {
    std::string error;
    Json answer;
    long status = 0;             // HTTP status of a refusal
    std::int64_t code = -1;      // the gateway's gRPC code of a refusal
    bool transport = false;      // no answer at all: worth the next endpoint
  };
  // Posts `body` to `path`, trying each endpoint once from the one that
  // answered last, authenticating first when a user is set and again once
  // when the token is refused. `stream_first`: the answer is a stream of
  // objects, and the first one is taken.
  Reply post(std::string_view path, const Json& body, bool stream_first = false);
  Reply post_to(const std::string& endpoint, std::string_view path, const std::string& body, bool stream_first);
  Reply authenticate(const std::string& endpoint);
  std::string full_key(std::string_view key) const;
  std::string clean(std::string_view text) const;

  EtcdSettings settings_;
  std::mutex mu_;
  std::size_t current_ = 0;  // the endpoint that answered last
  std::string token_;        // "" until authenticated
};

// Answer readers, exposed for tests of malformed input. Each returns "" and
// fills its output, or a description of what is wrong.
namespace etcd_answer {
std::string lease(const Json& answer, LeaseAnswer& out);
// `value` and `lease`: what our claim wrote, to recognise a key that is
// already ours.
std::string claim(const Json& answer, std::string_view value, std::int64_t lease, ClaimAnswer& out);
std::string range(const Json& answer, std::string_view prefix, RangeAnswer& out);
// A 64-bit number as the gateway writes it (a decimal string) or as a plain
// JSON integer; nullopt for anything else.
std::optional<std::int64_t> int64_of(const Json* v);
// The end of the range of keys starting with `prefix`: the prefix with its
// last byte below 0xff incremented and what follows dropped; "\0" (every key)
// when there is none.
std::string prefix_end(std::string_view prefix);
}  // namespace etcd_answer

}  // namespace ovra::fleet
