#include "channels/feishu/client/long_conn_logic.hpp"

#include <set>

#include <gtest/gtest.h>

namespace ovra::feishu {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Fields are judged one by one: a bad value is skipped without spoiling its neighbours. With a
// null PingInterval beside ReconnectNonce 2, the ping stays at 120000 ms and the nonce still
// becomes 2000 ms.
TEST(FeishuClientConfig, OnlyPresentAndSaneFieldsApply) {
  struct Case {
    const char* name;
    const char* json;
    // Expected values are in milliseconds, while the JSON carries whole seconds, so 30 is expected
    // as 30000. The count has no unit and is taken as it stands.
    long long ping_ms, interval_ms, nonce_ms;
    int count;
    // True only when a stored value ends up different, not merely when a field was present:
    // PingInterval 120 over the default of 120 s gives false.
    bool changed;
  };
  // Starting point: ping 120 s, interval 120 s, nonce 30 s, count -1.
  const Case cases[] = {
      {"empty object changes nothing", "{}", 120000, 120000, 30000, -1, false},
      {"null changes nothing", "null", 120000, 120000, 30000, -1, false},
      {"seconds become milliseconds", R"({"PingInterval":30})", 30000, 120000, 30000, -1, true},
      {"partial config keeps the rest", R"({"ReconnectInterval":5,"ReconnectCount":3})", 120000, 5000, 30000, 3, true},
      {"all four", R"({"PingInterval":10,"ReconnectInterval":20,"ReconnectNonce":0,"ReconnectCount":-1})", 10000,
       20000, 0, -1, true},
      {"zero ping interval ignored", R"({"PingInterval":0})", 120000, 120000, 30000, -1, false},
      {"negative interval ignored", R"({"ReconnectInterval":-5})", 120000, 120000, 30000, -1, false},
      {"absurdly long ping ignored", R"({"PingInterval":86400})", 120000, 120000, 30000, -1, false},
      {"text value ignored", R"({"PingInterval":"30"})", 120000, 120000, 30000, -1, false},
      {"fractional value ignored", R"({"PingInterval":1.5})", 120000, 120000, 30000, -1, false},
      {"whole float accepted", R"({"PingInterval":15.0})", 15000, 120000, 30000, -1, true},
      {"null member ignored", R"({"PingInterval":null,"ReconnectNonce":2})", 120000, 120000, 2000, -1, true},
      {"same values are no change", R"({"PingInterval":120,"ReconnectCount":-1})", 120000, 120000, 30000, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config for each case, so every row starts from the defaults and the rows can be
    // reordered.
    ConnConfig config;
    EXPECT_EQ(apply_client_config(config, Json::parse(c.json)), c.changed);
    EXPECT_EQ(config.ping_interval.count(), c.ping_ms);
    EXPECT_EQ(config.reconnect_interval.count(), c.interval_ms);
    EXPECT_EQ(config.reconnect_nonce.count(), c.nonce_ms);
    EXPECT_EQ(config.reconnect_count, c.count);
  }
}

// The HTTP status is judged before the body. A 502 is retryable even though its body says code 0
// and has a URL, and code 1000040345 is retryable under status 400 but fatal under 200. Under
// status 200, codes 1 and 1000040343 may pass and are retried, the other nonzero codes here are
// fatal, and an answer without a usable code or URL counts as a passing fault.
TEST(FeishuDiscovery, ResultClasses) {
  using K = DiscoveryResult::Kind;
  struct Case {
    const char* name;
    long status;
    const char* body;
    K kind;
  };
  const Case cases[] = {
      {"ok", 200, R"({"code":0,"msg":"ok","data":{"URL":"wss://h/ws/v2?service_id=1"}})", K::ok},
      {"HTTP error", 502, R"({"code":0,"data":{"URL":"wss://h"}})", K::retryable},
      {"HTTP error with a client code", 400, R"({"code":1000040345,"msg":"bad"})", K::retryable},
      {"system busy", 200, R"({"code":1,"msg":"system busy"})", K::retryable},
      {"internal error", 200, R"({"code":1000040343,"msg":"internal error"})", K::retryable},
      {"bad credentials", 200, R"({"code":1000040345,"msg":"app_id or app_secret is invalid"})", K::fatal},
      {"no credentials", 200, R"({"code":1000040344,"msg":"no credential"})", K::fatal},
      {"any other code", 200, R"({"code":42,"msg":"?"})", K::fatal},
      {"no URL", 200, R"({"code":0,"msg":"ok","data":{}})", K::retryable},
      {"empty URL", 200, R"({"code":0,"data":{"URL":""}})", K::retryable},
      {"no data", 200, R"({"code":0})", K::retryable},
      {"not JSON", 200, "<html>busy</html>", K::retryable},
      {"code missing", 200, R"({"msg":"?"})", K::retryable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = classify_discovery(c.status, c.body);
    EXPECT_EQ(r.kind, c.kind);
    // A result that is not ok has to carry a text, so that there is something to report.
    if (c.kind != K::ok) {
      EXPECT_FALSE(r.text.empty());
    }
  }
  // The URL keeps its query, ticket included, and ClientConfig is passed on as raw JSON:
  // PingInterval is still 9 seconds here, the form apply_client_config takes.
  const auto r = classify_discovery(
      200, R"({"code":0,"data":{"URL":"wss://x/ws?ticket=t","ClientConfig":{"PingInterval":9}}})");
  EXPECT_EQ(r.url, "wss://x/ws?ticket=t");
  EXPECT_EQ(r.client_config.value("PingInterval", 0), 9);
}

// Status 514 alone does not end the client: it is fatal only together with auth error code
// 1000040350. A 403 is fatal with or without headers. When the handshake-status header is present
// it replaces the HTTP status, so a 400 carrying 514 and that code is still fatal.
TEST(FeishuHandshake, FatalOnlyForTooManyConnectionsAndBans) {
  struct Case {
    const char* name;
    unsigned status;
    std::map<std::string, std::string> headers;
    bool fatal;
  };
  const Case cases[] = {
      {"too many connections", 514, {{"handshake-status", "514"}, {"handshake-autherrcode", "1000040350"}}, true},
      {"other auth failure", 514, {{"handshake-status", "514"}, {"handshake-autherrcode", "1000040344"}}, false},
      {"auth failure without code", 514, {{"handshake-status", "514"}}, false},
      {"banned", 403, {{"handshake-status", "403"}, {"handshake-msg", "banned"}}, true},
      {"banned by HTTP status alone", 403, {}, true},
      {"header wins over HTTP status", 400, {{"handshake-status", "514"}, {"handshake-autherrcode", "1000040350"}},
       true},
      {"server trouble", 500, {}, false},
      {"not found", 404, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = classify_handshake(c.status, c.headers);
    EXPECT_EQ(v.fatal, c.fatal);
    EXPECT_FALSE(v.text.empty());
  }
}

TEST(FeishuUrl, ServiceIdAndLogForm) {
  const struct {
    const char* url;
    std::int32_t service;
  } cases[] = {
      {"wss://msg-frontier.feishu.cn/ws/v2?fpid=493&aid=552564&device_id=7&access_key=k&service_id=33554678&ticket=t",
       33554678},
      {"ws://127.0.0.1:1/ws/v2?service_id=-5", -5},
      {"ws://h/ws/v2?xservice_id=4&service_id=9", 9},
      {"ws://h/ws/v2?ticket=t", 0},
      {"ws://h/ws/v2?service_id=abc", 0},
      {"ws://h/ws/v2?service_id=99999999999", 0},
      {"ws://h/ws/v2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(service_id_of(c.url), c.service);
  }
  EXPECT_EQ(url_for_log("wss://h.example/ws/v2?access_key=secret&ticket=t"), "wss://h.example/ws/v2");
  EXPECT_EQ(url_for_log("wss://u:secret@h.example/ws/v2#f"), "wss://h.example/ws/v2");
}

// Time is an argument of the Reassembler, so these tests move the clock by passing offsets from
// t0. Only the 5000 ms age limit is set here; the other limits keep their defaults.
class ReassemblerTest : public ::testing::Test {
 protected:
  using Kind = Reassembler::Outcome::Kind;
  Reassembler::TimePoint t0{};
  Reassembler r{Reassembler::Limits{milliseconds(5000)}};

  // Without an explicit offset, all fragments of a test arrive at the same instant and none can
  // expire.
  Reassembler::Outcome add(const char* id, std::optional<std::string> sum, std::optional<std::string> seq,
                           std::string payload, milliseconds at = milliseconds(0)) {
    return r.add(id, sum, seq, std::move(payload), t0 + at);
  }
};

// A sum that is missing, 0, 1 or not a number means the message was not split. It is returned at
// once even without a seq, and nothing is stored for it.
TEST_F(ReassemblerTest, UnsplitMessagesPassAtOnce) {
  for (auto sum : {std::optional<std::string>{}, std::optional<std::string>{"0"}, std::optional<std::string>{"1"},
                   std::optional<std::string>{"x"}}) {
    auto out = add("m", sum, std::nullopt, "whole");
    EXPECT_EQ(out.kind, Kind::complete);
    EXPECT_EQ(out.payload, "whole");
  }
  EXPECT_EQ(r.pending(), 0u);
}

TEST_F(ReassemblerTest, OutOfOrderFragmentsJoinInSeqOrderAcrossACutCharacter) {
  const std::string text = "{\"text\":\"\xE4\xBD\xA0\xE5\xA5\xBD\"}";  // 你好, cut inside 你
  // Nine bytes come before the first character, which fills bytes 9 to 11. The cut at 10 leaves
  // only its first byte in a, and the cut at 14 leaves the last byte of the second character to c.
  // The pieces are not valid UTF-8 by themselves, so they have to be joined as bytes, before any
  // decoding.
  const std::string a = text.substr(0, 10), b = text.substr(10, 4), c = text.substr(14);
  EXPECT_EQ(add("m", "3", "2", c).kind, Kind::pending);
  EXPECT_EQ(add("m", "3", "0", a).kind, Kind::pending);
  // Sets are kept per message id, so this fragment neither completes nor disturbs "m".
  EXPECT_EQ(add("other", "2", "1", "zz").kind, Kind::pending);
  auto out = add("m", "3", "1", b);
  ASSERT_EQ(out.kind, Kind::complete);
  EXPECT_EQ(out.payload, text);
  EXPECT_EQ(r.pending(), 1u);  // "other" still waits
}

TEST_F(ReassemblerTest, BadFragmentsAreIgnored) {
  // Opens the set that the bad fragments below collide with; without it there would be no
  // duplicate and no differing sum.
  EXPECT_EQ(add("m", "2", "0", "a").kind, Kind::pending);
  struct Case {
    const char* name;
    const char* id;
    const char* sum;
    std::optional<std::string> seq;
  };
  // With sum 2 the valid seq values are 0 and 1. The "sum differs" row uses seq 1, the one still
  // missing, so the sum alone is the reason to ignore it. "1a" shows that the whole text must be a
  // number.
  const Case cases[] = {
      {"duplicate seq", "m", "2", "0"},   {"seq equal to sum", "m", "2", "2"},  {"seq beyond sum", "m", "2", "7"},
      {"negative seq", "m", "2", "-1"},   {"seq missing", "m", "2", std::nullopt}, {"seq not a number", "m", "2", "1a"},
      {"sum differs", "m", "3", "1"},     {"no message id", "", "2", "1"},
  };
  // All rows hit the same open set. Had any "junk" been stored, it would show up in the joined
  // payload after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = add(c.id, std::string(c.sum), c.seq, "junk");
    EXPECT_EQ(out.kind, Kind::ignored);
    EXPECT_FALSE(out.why.empty());
  }
  auto out = add("m", "2", "1", "b");
  ASSERT_EQ(out.kind, Kind::complete);
  EXPECT_EQ(out.payload, "ab");  // the duplicate did not replace the first "a"
}

// A set's age counts from its newest fragment. At 5001 ms "m" is 5001 ms old and goes, while "n"
// is only 1001 ms old. The last step repeats this without expire(): the fragment at 10100 comes
// 5098 ms after the one at 5002, so it opens a new set although it carries the seq that was
// missing.
TEST_F(ReassemblerTest, IncompleteSetsExpire) {
  EXPECT_EQ(add("m", "2", "0", "a").kind, Kind::pending);
  EXPECT_EQ(add("n", "2", "0", "a", milliseconds(4000)).kind, Kind::pending);
  EXPECT_EQ(r.expire(t0 + milliseconds(5001)), 1u);  // only "m" is older than 5 s
  EXPECT_EQ(r.pending(), 1u);
  // A fragment of an expired set starts a new one instead of completing it.
  EXPECT_EQ(add("m", "2", "1", "b", milliseconds(5002)).kind, Kind::pending);
  // Each fragment refreshes its set's time.
  EXPECT_EQ(add("n", "2", "1", "b", milliseconds(8000)).kind, Kind::complete);
  // Without a sweep, a late fragment still does not revive a stale set.
  EXPECT_EQ(add("m", "2", "0", "a", milliseconds(10100)).kind, Kind::pending);
}

TEST(Reassembler, LimitsAreReported) {
  // Besides the age limit: at most 2 open sets, 10 bytes and a sum of 100.
  Reassembler r(Reassembler::Limits{milliseconds(5000), 2, 10, 100});
  const Reassembler::TimePoint t{};
  EXPECT_EQ(r.add("a", "2", "0", "x", t).kind, Reassembler::Outcome::Kind::pending);
  EXPECT_EQ(r.add("b", "2", "0", "x", t).kind, Reassembler::Outcome::Kind::pending);
  // The newcomer is turned away; the sets already open are not pushed out to make room, as the
  // completion of "a" below shows.
  EXPECT_EQ(r.add("c", "2", "0", "x", t).kind, Reassembler::Outcome::Kind::ignored);  // too many sets
  // One byte is already held for "a", so ten more would make 11, over the limit of 10.
  EXPECT_EQ(r.add("a", "2", "1", "0123456789", t).kind, Reassembler::Outcome::Kind::ignored);  // too many bytes
  EXPECT_EQ(r.add("d", "101", "0", "x", t).kind, Reassembler::Outcome::Kind::ignored);       // sum too large
  // Completing with "y" shows that the oversized fragment was neither stored nor counted as seq 1,
  // and that its refusal left the set intact.
  EXPECT_EQ(r.add("a", "2", "1", "y", t).payload, "xy");
}

TEST(FeishuReconnect, JitterFirstThenIntervalUntilTheCountIsUsed) {
  // A fixed seed, so a failing run can be repeated with the same jitter.
  std::mt19937_64 rng(12345);
  ConnConfig config;
  config.reconnect_nonce = seconds(30);
  config.reconnect_interval = seconds(120);
  config.reconnect_count = 3;
  ReconnectPlan plan;
  // With count 3 a round gives a random wait, then 120 s twice, then no value. The second round
  // shows that connected() brings back the random first wait as well as the full count.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto first = plan.next_delay(config, rng);
    ASSERT_TRUE(first);
    EXPECT_GE(*first, milliseconds(0));
    EXPECT_LT(*first, seconds(30));
    EXPECT_EQ(plan.next_delay(config, rng), milliseconds(seconds(120)));
    EXPECT_EQ(plan.next_delay(config, rng), milliseconds(seconds(120)));
    EXPECT_FALSE(plan.next_delay(config, rng).has_value());
    plan.connected();  // a successful connection starts the count afresh
  }
  // Jitter really varies, and a zero nonce means no wait.
  std::set<long long> seen;
  // A new plan each time, so each value is a first delay and thus a jitter draw from the 30 s
  // range.
  for (int i = 0; i < 20; ++i) {
    ReconnectPlan p;
    seen.insert(p.next_delay(config, rng)->count());
  }
  EXPECT_GT(seen.size(), 10u);
  // With a zero nonce the first delay is exactly 0, and count -1 lifts the limit on attempts.
  config.reconnect_nonce = milliseconds(0);
  config.reconnect_count = -1;
  ReconnectPlan unlimited;
  EXPECT_EQ(unlimited.next_delay(config, rng), milliseconds(0));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unlimited.next_delay(config, rng).has_value());
}

// The limit is the larger of the given time and two ping intervals: 2 x 120 s is below 300 s, so
// 300 s stays, but 2 x 200 s raises it to 400 s. Since the server can lengthen the ping interval,
// a fixed limit could otherwise run out between two pings on a healthy connection.
TEST(FeishuLiveness, DeadAfterIsNeverBelowTwoPings) {
  ConnConfig config;
  config.ping_interval = seconds(120);
  EXPECT_EQ(dead_after(seconds(300), config), seconds(300));
  config.ping_interval = seconds(200);
  EXPECT_EQ(dead_after(seconds(300), config), seconds(400));
}

}  // namespace
}  // namespace ovra::feishu
