/*
 * Feeds hand-written gateway answers to the etcd_answer readers and checks what they accept,
 * refuse and fill in, with no server involved. Answers are built as JSON text with base64 keys and
 * values, parsed, and passed to a reader whose empty result means success. Table tests cover
 * single numbers and whole answers; later tests look at the filled outputs, where one output
 * object may serve several calls in a row. The last test checks how bot keys are formed.
 */
#include <gtest/gtest.h>

#include <string>

#include "channels/fleet/etcd_client.hpp"
#include "channels/handled_store.hpp"
#include "common/random.hpp"

namespace ovra::fleet {
namespace {

// Text that does not parse fails the test but still yields a default Json, so the remaining cases
// run and an empty optional is not dereferenced.
Json parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

std::string b64(std::string_view s) { return random::base64(s); }

TEST(EtcdAnswer, ReadsNumbersAsTheGatewayWritesThem) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  };
  // The limits are those of a signed 64-bit number: 9223372036854775808 is one above the largest,
  // and 18446744073709551615 fits only unsigned. A blank in front or a letter behind the digits
  // refuses the whole string instead of reading part of it.
  const Case cases[] = {
      {R"("7587868146848239106")", 7587868146848239106},
      {R"(42)", 42},
      {R"("-1")", -1},
      {R"("")", std::nullopt},
      {R"("12x")", std::nullopt},
      {R"(" 12")", std::nullopt},
      {R"("9223372036854775808")", std::nullopt},
      {R"(18446744073709551615)", std::nullopt},
      {R"(1.5)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(true)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json v = parsed(c.json);
    EXPECT_EQ(etcd_answer::int64_of(&v), c.expected);
  }
  // A null pointer gives nullopt like any mistyped value, so a caller can pass on a failed field
  // lookup.
  EXPECT_EQ(etcd_answer::int64_of(nullptr), std::nullopt);
}

TEST(EtcdAnswer, PrefixEnd) {
  // "/" is 0x2f and "0" is 0x30, so the range from "/ovra/" up to but excluding "/ovra0" holds
  // exactly the keys with that prefix.
  EXPECT_EQ(etcd_answer::prefix_end("/ovra/"), "/ovra0");
  // 0xff cannot be incremented, so it is dropped and "a" before it becomes "b".
  EXPECT_EQ(etcd_answer::prefix_end("a\xff"), "b");
  // No byte is left to increment here. The expected value is built with a length because a plain
  // "\0" literal would convert to an empty string.
  EXPECT_EQ(etcd_answer::prefix_end("\xff\xff"), std::string(1, '\0'));
  EXPECT_EQ(etcd_answer::prefix_end(""), std::string(1, '\0'));
}

// Each reader on good, odd and broken answers: a broken one is an error,
// never a guess or an exception.
TEST(EtcdAnswer, UntrustedAnswers) {
  const std::string me = b64("me"), other = b64("other");
  const std::string key = b64("/p/bots/x");
  struct Case {
    const char* name;
    enum Reader { lease, claim, range } reader;
    std::string json;
    bool ok;
  };
  // Protobuf's JSON form leaves out fields at their default, so a missing TTL is a valid 0 and a
  // missing "succeeded" a lost claim. A lost claim must then name a holder, which is why an empty
  // object is refused.
  const Case cases[] = {
      {"lease: good", Case::lease, R"({"ID":"5","TTL":"10"})", true},
      {"lease: no TTL means gone", Case::lease, R"({"ID":"5"})", true},
      {"lease: no ID", Case::lease, R"({"TTL":"10"})", false},
      {"lease: negative TTL", Case::lease, R"({"ID":"5","TTL":"-3"})", false},
      {"lease: error text", Case::lease, R"({"ID":"5","TTL":"10","error":"lease not found"})", false},
      {"lease: not an object", Case::lease, R"([1])", false},
      {"claim: won", Case::claim, R"({"succeeded":true,"responses":[]})", true},
      {"claim: held by another", Case::claim,
       R"({"responses":[{"response_range":{"kvs":[{"key":")" + key + R"(","value":")" + other +
           R"(","lease":"9"}]}}]})",
       true},
      {"claim: camelCase names", Case::claim,
       R"({"responses":[{"responseRange":{"kvs":[{"value":")" + other + R"("}]}}]})", true},
      {"claim: lost but no holder", Case::claim, R"({"responses":[{"response_range":{}}]})", false},
      {"claim: nothing at all", Case::claim, R"({})", false},
      {"claim: succeeded not a flag", Case::claim, R"({"succeeded":"yes"})", false},
      {"claim: value not base64", Case::claim,
       R"({"responses":[{"response_range":{"kvs":[{"value":"%%%"}]}}]})", false},
      {"claim: lease unreadable", Case::claim,
       R"({"responses":[{"response_range":{"kvs":[{"value":")" + me + R"(","lease":{}}]}}]})", false},
      {"claim: responses not an array", Case::claim, R"({"responses":{"a":1}})", false},
      {"range: empty", Case::range, R"({"header":{}})", true},
      {"range: two keys", Case::range,
       R"({"kvs":[{"key":")" + key + R"(","value":")" + me + R"("},{"key":")" + b64("/p/y") + R"("}],"more":true})",
       true},
      {"range: key outside the prefix", Case::range, R"({"kvs":[{"key":")" + b64("/q/x") + R"("}]})", false},
      {"range: key missing", Case::range, R"({"kvs":[{"value":")" + me + R"("}]})", false},
      {"range: kvs not an array", Case::range, R"({"kvs":"x"})", false},
      {"range: pair not an object", Case::range, R"({"kvs":[3]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = parsed(c.json);
    std::string why;
    switch (c.reader) {
      case Case::lease: {
        LeaseAnswer out;
        why = etcd_answer::lease(answer, out);
        break;
      }
      case Case::claim: {
        ClaimAnswer out;
        // Read as a claim by "me" on lease 7, so the rows holding "other" succeed as answers
        // although the claim itself was lost.
        why = etcd_answer::claim(answer, "me", 7, out);
        break;
      }
      case Case::range: {
        RangeAnswer out;
        // "/p/bots/x" and "/p/y" lie under this prefix; "/q/x" does not, and that one key makes
        // the whole answer an error.
        why = etcd_answer::range(answer, "/p/", out);
        break;
      }
    }
    EXPECT_EQ(why.empty(), c.ok) << why;
  }
}

TEST(EtcdAnswer, ClaimTellsTheHolderOrRecognisesOurOwnKey) {
  ClaimAnswer out;
  // The lambda is called on the spot, so held_by is the finished text with "other" on lease 9.
  const std::string held_by = [](const std::string& value, const char* lease) {
    return R"({"responses":[{"response_range":{"kvs":[{"value":")" + b64(value) + R"(","lease":")" + lease +
           R"("}]}}]})";
  }("other", "9");
  ASSERT_EQ(etcd_answer::claim(parsed(held_by), "me", 7, out), "");
  EXPECT_FALSE(out.won);
  EXPECT_EQ(out.holder, "other");
  EXPECT_EQ(out.holder_lease, 9);

  // An earlier try of ours got through but its answer was lost.
  const std::string ours = R"({"responses":[{"response_range":{"kvs":[{"value":")" + b64("me") + R"(","lease":"7"}]}}]})";
  ASSERT_EQ(etcd_answer::claim(parsed(ours), "me", 7, out), "");
  EXPECT_TRUE(out.won);
  // Our name on another lease (an instance restarted under the same name) is not ours.
  ASSERT_EQ(etcd_answer::claim(parsed(ours), "me", 8, out), "");
  // `out` still had won set from the call before, so this also shows that the reader clears it.
  EXPECT_FALSE(out.won);
  EXPECT_EQ(out.holder_lease, 7);
}

TEST(EtcdAnswer, RangeKeysAreRelativeToThePrefix) {
  RangeAnswer out;
  const std::string text = R"({"kvs":[{"key":")" + b64("/p/bots/a") + R"(","value":")" + b64("me") +
                           R"(","lease":"3"},{"key":")" + b64("/p/bots/b") + R"("}]})";
  ASSERT_EQ(etcd_answer::range(parsed(text), "/p/", out), "");
  // Stops the test before kvs[1] is indexed when fewer pairs came back.
  ASSERT_EQ(out.kvs.size(), 2u);
  EXPECT_EQ(out.kvs[0], (KeyValue{"bots/a", "me", 3}));
  // The second pair has neither value nor lease; both read as their defaults, "" and 0, whereas a
  // missing key is an error.
  EXPECT_EQ(out.kvs[1], (KeyValue{"bots/b", "", 0}));
  EXPECT_FALSE(out.more);
}

TEST(BotKey, WeChatKeysHoldADigestNotTheToken) {
  const std::string token = "bot-token-secret@im.bot:0600abcdef";
  const std::string key = bot_key("wechat", token);
  EXPECT_EQ(key, "bots/wechat/" + channels::handled_key_of_token(token));
  EXPECT_EQ(key.find(token), std::string::npos);
  // Looks for a fragment too, since a key holding just part of the token would pass the check for
  // the whole.
  EXPECT_EQ(key.find("secret"), std::string::npos);
  EXPECT_EQ(bot_key("feishu", "cli_a1"), "bots/feishu/cli_a1");
}

}  // namespace
}  // namespace ovra::fleet
