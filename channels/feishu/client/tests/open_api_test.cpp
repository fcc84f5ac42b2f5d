/*
 * Sends OpenApiClient's REST calls to a fake Feishu server and checks both what goes out and what
 * comes back. A call first needs an access token, which the client fetches once, keeps and shares
 * between calls, then drops when the server rejects it. Refusals by Feishu come back as an
 * ApiResult, while a call without a usable answer throws FeishuError. Tests script the fake's next
 * answers and then count the requests that arrived, which is how retries and token fetches become
 * visible.
 */
#include "channels/feishu/client/open_platform.hpp"

#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/support/support.hpp"

namespace ovra::feishu {
namespace {

using test::FakeFeishuServer;
using test::FeishuAnswer;
using test::FeishuOp;

class OpenApiTest : public ::testing::Test {
 protected:
  FakeFeishuServer fake;
  // Declared after the fake, since its initializer reads the fake's credentials and domain. Each
  // test gets a new pair, so no token or request count carries over.
  OpenApiClient client{fake.options().app_id, fake.options().app_secret, ClientOptions{fake.domain()}};
};

TEST_F(OpenApiTest, TheFiveOperationsSendFeishusRequestsByteExact) {
  // This is JSON text that travels as a string inside the request body, so its quotes appear
  // escaped in the expected bodies while the non-ASCII characters stay raw.
  const std::string text_content = R"({"text":"你好 👌"})";
  struct Case {
    const char* name;
    // Stored as a function so that the request is sent inside the loop, under the trace of its own
    // case.
    std::function<ApiResult()> call;
    FeishuOp op;
    const char* method;
    std::string path;
    std::string query;
    // Compared as text, not as parsed JSON, so key order, spacing and escaping all matter.
    std::string body;
  };
  const Case cases[] = {
      {"message create", [&] { return client.create_message("chat_id", "oc_1", "text", text_content); },
       FeishuOp::create_message, "POST", "/open-apis/im/v1/messages", "receive_id_type=chat_id",
       R"({"receive_id":"oc_1","msg_type":"text","content":"{\"text\":\"你好 👌\"}"})"},
      {"message reply", [&] { return client.reply_message("om_9", "text", text_content); }, FeishuOp::reply_message,
       "POST", "/open-apis/im/v1/messages/om_9/reply", "",
       R"({"msg_type":"text","content":"{\"text\":\"你好 👌\"}"})"},
      {"card create", [&] { return client.create_card(R"({"schema":"2.0","body":{"elements":[]}})"); },
       FeishuOp::create_card, "POST", "/open-apis/cardkit/v1/cards", "",
       R"({"type":"card_json","data":"{\"schema\":\"2.0\",\"body\":{\"elements\":[]}}"})"},
      {"card element content",
       [&] { return client.update_card_element_content("7355", "md_stream_main", "答案\u200b", 3); },
       FeishuOp::card_element_content, "PUT", "/open-apis/cardkit/v1/cards/7355/elements/md_stream_main/content", "",
       "{\"content\":\"答案\u200b\",\"sequence\":3}"},
      {"card settings", [&] { return client.update_card_settings("7355", R"({"config":{"streaming_mode":false}})", 4); },
       FeishuOp::card_settings, "PATCH", "/open-apis/cardkit/v1/cards/7355/settings", "",
       R"({"settings":"{\"config\":{\"streaming_mode\":false}}","sequence":4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApiResult r = c.call();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.code, 0);
    const auto seen = fake.requests(c.op);
    // Each operation occurs in just one row, so exactly one request may be recorded for it; a
    // second would be an unwanted retry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].query, c.query);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer " + fake.issued_tokens().at(0));
    EXPECT_EQ(seen[0].headers.at("content-type"), "application/json; charset=utf-8");
  }
  // The token was fetched for the first call and reused for the other four.
  EXPECT_EQ(fake.count(FeishuOp::token), 1);  // one token serves every call
  const auto token_request = fake.requests(FeishuOp::token).at(0);
  EXPECT_EQ(token_request.body, R"({"app_id":"cli_a1b2c3d4e5f60718","app_secret":"fake-app-secret"})");
}

TEST_F(OpenApiTest, GivesCodeMsgAndCardId) {
  const ApiResult card = client.create_card(R"({"schema":"2.0"})");
  EXPECT_TRUE(card.success);
  EXPECT_FALSE(card.card_id.empty());

  // Scripted answers are used up first; after that the fake goes back to its normal behaviour.
  fake.script(FeishuOp::create_message, {FeishuAnswer::error(230002, "Bot is not in the chat")});
  const ApiResult refused = client.create_message("chat_id", "oc_x", "text", R"({"text":"hi"})");
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.code, 230002);
  EXPECT_EQ(refused.msg, "Bot is not in the chat");
  EXPECT_TRUE(refused.card_id.empty());

  // Sequences must increase per card, as on Feishu.
  EXPECT_TRUE(client.update_card_element_content(card.card_id, "md", "a", 1).success);
  // Element content and settings share one sequence per card: content has already used 1, so
  // settings with 1 again are refused.
  EXPECT_EQ(client.update_card_settings(card.card_id, "{}", 1).code, 300317);
}

TEST_F(OpenApiTest, RateLimitAnswersAreRefusalsWithTheirHttpStatus) {
  // The two answers are consumed in order, one per call. This also shows that a rate limit is not
  // retried: a retry of the first call would have eaten the second answer.
  fake.script(FeishuOp::card_element_content,
              {FeishuAnswer::rate_limited(2), FeishuAnswer::raw(429, "Too Many Requests")});
  const ApiResult limited = client.update_card_element_content("c1", "md", "a", 1);
  EXPECT_FALSE(limited.success);
  EXPECT_EQ(limited.code, 99991400);
  EXPECT_EQ(limited.http_status, 429);
  // The header states seconds and the result holds milliseconds, so 2 becomes 2000.
  EXPECT_EQ(limited.retry_after, std::chrono::milliseconds(2000)) << "from x-ogw-ratelimit-reset";
  // A 429 without Feishu's body is still an answer, not a lost call.
  const ApiResult bare = client.update_card_element_content("c1", "md", "a", 2);
  EXPECT_FALSE(bare.success);
  EXPECT_EQ(bare.http_status, 429);
  EXPECT_FALSE(bare.retry_after) << "no reset header, no stated wait";
}

// A rejected token, seen as code 99991663 or 99991661 or as HTTP 401, leads to one new token and
// one repeat of the call. If the repeat fails too, its code is the result, so a lasting fault
// cannot loop.
TEST_F(OpenApiTest, TokenErrorsDropTheTokenAndRetryOnce) {
  struct Case {
    const char* name;
    std::vector<FeishuAnswer> script;
    long long final_code;
    // Sends of the message, the first attempt included: 2 means one retry.
    int calls;
  };
  const Case cases[] = {
      {"99991663 then success", {FeishuAnswer::error(99991663, "Invalid access token")}, 0, 2},
      {"99991661 then success", {FeishuAnswer::error(99991661, "Missing access token")}, 0, 2},
      {"HTTP 401 without body", {FeishuAnswer::raw(401, "")}, 0, 2},
      {"99991663 twice is reported",
       {FeishuAnswer::error(99991663, "Invalid access token"), FeishuAnswer::error(99991663, "Invalid access token")},
       99991663, 2},
      {"other refusals are not retried", {FeishuAnswer::error(230020, "frequency limit")}, 230020, 1},
  };
  // Puts a token in the client beforehand, so the token requests counted in the loop are renewals
  // only.
  ASSERT_TRUE(client.create_message("chat_id", "oc_1", "text", R"({"text":"warm"})").success);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    fake.script(FeishuOp::create_message, c.script);
    const ApiResult r = client.create_message("chat_id", "oc_1", "text", R"({"text":"x"})");
    EXPECT_EQ(r.code, c.final_code);
    EXPECT_EQ(fake.count(FeishuOp::create_message), c.calls);
    // Two sends need one new token, a single send none. The last row follows the one that fails
    // twice and still expects no fetch, so a second rejection must leave the newer token in place.
    EXPECT_EQ(fake.count(FeishuOp::token), c.calls - 1);  // a new token before the retry
  }
}

TEST_F(OpenApiTest, AnExpiredTokenIsReplacedTransparently) {
  EXPECT_TRUE(client.create_message("chat_id", "oc_1", "text", R"({"text":"a"})").success);
  fake.expire_tokens();  // the fake now answers 99991663 for the old token
  EXPECT_TRUE(client.create_message("chat_id", "oc_1", "text", R"({"text":"b"})").success);
  const auto sends = fake.requests(FeishuOp::create_message);
  // The three sends are "a", the refused "b" and the repeated "b". Indexes 1 and 2 are thus the
  // same message under the old and the new token.
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_NE(sends[1].headers.at("authorization"), sends[2].headers.at("authorization"));
}

TEST_F(OpenApiTest, ConcurrentCallersShareOneTokenFetch) {
  // The token answer is held back for 200 ms, so that the six callers overlap while no token is
  // there yet. If each fetched its own, the token count below would be up to 6.
  fake.script(FeishuOp::token, {FeishuAnswer{0, "ok", 200, std::nullopt, std::chrono::milliseconds(200), {}}});
  std::vector<std::future<ApiResult>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [this, i] {
      return client.create_message("chat_id", "oc_" + std::to_string(i), "text", R"({"text":"x"})");
    }));
  // get() also rethrows what a caller's thread threw, so a failed call cannot go unnoticed.
  for (auto& f : calls) EXPECT_TRUE(f.get().success);
  EXPECT_EQ(fake.count(FeishuOp::token), 1);
  EXPECT_EQ(fake.count(FeishuOp::create_message), 6);
}

// A refusal at the token step comes back as an ordinary result with that step's code, not as an
// exception, and the message itself is not sent.
TEST_F(OpenApiTest, ARefusedTokenIsTheCallsAnswer) {
  OpenApiClient wrong(fake.options().app_id, "wrong-secret", ClientOptions{fake.domain()});
  const ApiResult r = wrong.create_message("chat_id", "oc_1", "text", R"({"text":"x"})");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.code, 10014);
  EXPECT_EQ(fake.count(FeishuOp::create_message), 0);
}

TEST(OpenApi, NoAnswerThrowsWithoutSecrets) {
  std::string domain;
  {
    FakeFeishuServer gone;
    domain = gone.domain();
  }
  OpenApiClient client("cli_x", "very-secret-value", ClientOptions{domain, "", std::chrono::milliseconds(2000)});
  try {
    client.create_message("chat_id", "oc_1", "text", R"({"text":"x"})");
    FAIL() << "no FeishuError";
  } catch (const FeishuError& e) {
    // The message of the exception may end up in a log, so it must not contain the app secret.
    EXPECT_EQ(std::string(e.what()).find("very-secret-value"), std::string::npos) << e.what();
  }
  FakeFeishuServer fake;
  // Set as the default rather than scripted, so any repeated attempt would meet the same 502. Its
  // HTML body carries no Feishu code, and unlike the bare 429 above it makes the call throw.
  fake.set_default(FeishuOp::create_message, FeishuAnswer::raw(502, "<html>bad gateway</html>"));
  OpenApiClient c2(fake.options().app_id, fake.options().app_secret, ClientOptions{fake.domain()});
  EXPECT_THROW(c2.create_message("chat_id", "oc_1", "text", "{}"), FeishuError);
  // Missing credentials are rejected on construction, before any request could be made with them.
  EXPECT_THROW(OpenApiClient("", "s"), std::invalid_argument);
  EXPECT_THROW(OpenApiClient("cli", ""), std::invalid_argument);
}

TEST(OpenApi, DomainSetting) {
  test::EnvGuard env;
  const struct {
    const char* value;  // nullptr: unset
    const char* domain;
  } cases[] = {
      {nullptr, "https://open.feishu.cn"},
      {"", "https://open.feishu.cn"},
      {"  ", "https://open.feishu.cn"},
      {"https://open.larksuite.com", "https://open.larksuite.com"},
      {" http://127.0.0.1:8080/ ", "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    // A null pointer cannot be traced as text, so the unset case gets a label.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      env.set("FEISHU_DOMAIN", c.value);
    else
      env.unset("FEISHU_DOMAIN");
    // The variable is read again on each call; a value cached from the first case would fail the
    // later ones.
    EXPECT_EQ(feishu_domain(), c.domain);
  }
  FakeFeishuServer fake;
  // Set before the client is built, so that its default domain leads to the fake and not to the
  // public service.
  env.set("FEISHU_DOMAIN", fake.domain());
  OpenApiClient client(fake.options().app_id, fake.options().app_secret);  // no domain option: the setting
  EXPECT_TRUE(client.create_card("{}").success);
}

}  // namespace
}  // namespace ovra::feishu
