// The decisions of the event long connection, without sockets or timers:
// what discovery and handshake answers mean, which server settings apply,
// how split events come together again, and how long to wait before the
// next connection attempt. The connection loop (long_conn.cpp) only carries
// them out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ovra::feishu {

using Millis = std::chrono::milliseconds;

// The connection settings Feishu may change at run time (its ClientConfig).
struct ConnConfig {
  Millis ping_interval{120000};
  Millis reconnect_interval{120000};
  Millis reconnect_nonce{30000};  // longest random wait before the first reconnect attempt
  int reconnect_count = -1;       // attempts after a loss; negative: no limit
};

// Applies a ClientConfig object (PascalCase members, seconds). Only members
// that are present, whole numbers and sane are taken: PingInterval and
// ReconnectInterval 1..3600 s, ReconnectNonce 0..3600 s, ReconnectCount any
// int. Anything else, and a value that is not an object, changes nothing.
// Returns whether something changed.
bool apply_client_config(ConnConfig& config, const Json& client_config);

// What POST {domain}/callback/ws/endpoint answered.
struct DiscoveryResult {
  enum class Kind { ok, retryable, fatal } kind = Kind::retryable;
  std::string url;             // ok: the WebSocket URL, dialled exactly as given
  Json client_config;          // data.ClientConfig, null when absent
  long long code = -1;
  std::string text;            // what went wrong, for logs and errors (no secret)
};
DiscoveryResult classify_discovery(long http_status, std::string_view body);

// A refused WebSocket upgrade: fatal for "too many connections" (status 514
// with auth code 1000040350) and for 403 (app banned), retryable otherwise.
struct HandshakeVerdict {
  bool fatal = false;
  std::string text;
};
HandshakeVerdict classify_handshake(unsigned http_status, const std::map<std::string, std::string>& lower_headers);

// The URL's service_id as int32 (0 when absent or not a number).
std::int32_t service_id_of(std::string_view url);
// The URL without its query, which holds credentials (access_key, ticket),
// its fragment and any user information.
std::string url_for_log(std::string_view url);

// Puts split data messages together again. Fragments share the header
// `message_id`; `sum` counts them and `seq` (0-based) places them. A set is
// forgotten when no fragment of it arrived for `expiry`. Fragments that
// cannot belong (seq outside 0..sum-1, a sum that differs from the set's, a
// seq already received) are ignored.
class Reassembler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Limits {
    Millis expiry{5000};
    std::size_t max_sets = 1024;        // incomplete messages kept at once
    std::size_t max_bytes = 64u << 20;  // their payload bytes together
    int max_sum = 10000;
  };

  struct Outcome {
    enum class Kind { complete, pending, ignored } kind = Kind::ignored;
    std::string payload;  // complete: the whole message
    std::string why;      // ignored: the reason, for the log
  };

  explicit Reassembler(Limits limits);

  // `sum` and `seq` as the headers carry them (absent: nullopt). A missing or
  // unreadable sum, or a sum of 0 or 1, means the message is not split.
  Outcome add(std::string_view message_id, const std::optional<std::string>& sum,
              const std::optional<std::string>& seq, std::string payload, TimePoint now);
  // Forgets the sets whose last fragment is older than the expiry; returns
  // how many.
  std::size_t expire(TimePoint now);
  std::size_t pending() const { return sets_.size(); }

 private:
  struct Set {
    int sum = 0;
    int received = 0;
    std::size_t bytes = 0;
    std::map<int, std::string> parts;
    TimePoint last{};
  };
  Limits limits_;
  std::map<std::string, Set, std::less<>> sets_;
  std::size_t bytes_ = 0;
};

// When to try again after a lost connection or a failed attempt: first a
// random wait below ReconnectNonce, then ReconnectInterval between attempts,
// until ReconnectCount attempts are used (a negative count never ends).
class ReconnectPlan {
 public:
  // The wait before the next attempt, or nullopt when no attempt is left.
  std::optional<Millis> next_delay(const ConnConfig& config, std::mt19937_64& rng);
  // A connection was made: the next loss starts afresh.
  void connected() { attempts_ = 0; }
  int attempts() const { return attempts_; }

 private:
  int attempts_ = 0;
};

// Nothing received for this long means the connection is dead: the
// configured limit, but never less than two ping intervals.
Millis dead_after(Millis configured, const ConnConfig& config);

}  // namespace ovra::feishu
