/*
 * Calls the helpers behind iLink requests and inbound messages directly, with no service running.
 * One group checks what goes out: headers, client ids, the version object and the joined endpoint.
 * The other checks what is read from a message that came in: the text picked for the agent and the
 * console line that records the message. Values drawn at random are checked by their form and by
 * being different from one call to the next.
 */
#include "channels/wechat/wechat.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/random.hpp"

namespace ovra::channels::wechat {
namespace {

// Takes the first header that begins with the name and ": ", matching case. The "<absent>" result
// keeps a missing header apart from one with an empty value.
std::string header_value(const std::vector<std::string>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.rfind(std::string(name) + ": ", 0) == 0) return h.substr(name.size() + 2);
  }
  return "<absent>";
}

TEST(WeChatRequest, HeadersCarryTheBearerTokenAndAFreshUinEachTime) {
  const auto a = _build_headers("tok");
  const auto b = _build_headers("tok");
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(header_value(a, "Content-Type"), "application/json");
  EXPECT_EQ(header_value(a, "AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(header_value(a, "Authorization"), "Bearer tok");

  // The header is Base64 of a decimal number that fits 32 unsigned bits, at most 4294967295. Both
  // calls use the same token, so a value derived from the token alone would leave one entry in the
  // set.
  std::set<std::string> uins;
  for (const auto& h : {a, b}) {
    std::string decoded;
    const std::string uin = header_value(h, "X-WECHAT-UIN");
    ASSERT_TRUE(random::base64_decode(uin, decoded)) << uin;
    ASSERT_FALSE(decoded.empty());
    EXPECT_EQ(decoded.find_first_not_of("0123456789"), std::string::npos) << decoded;
    EXPECT_LE(std::stoull(decoded), 4294967295ull);
    uins.insert(uin);
  }
  EXPECT_EQ(uins.size(), 2u);
}

TEST(WeChatRequest, ClientIdIsBotDashAndTwelveHexDigitsDrawnAfresh) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const std::string id = _build_client_id();
    ASSERT_EQ(id.size(), 16u) << id;
    EXPECT_EQ(id.rfind("bot-", 0), 0u) << id;
    // The search starts at index 4 because the letters of "bot-" are not all hex digits; 4 + 12
    // gives the 16 checked above.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);
}

TEST(WeChatRequest, BaseInfoAndEndpoint) {
  EXPECT_EQ(json::dump_compact(_build_base_info()), R"({"channel_version":"1.0.3"})");
  // Both trailing slashes of the base are dropped, so the joined URL has exactly one before the
  // path.
  EXPECT_EQ(_endpoint("http://h//", GET_UPDATES_PATH), "http://h/ilink/bot/getupdates");
  EXPECT_EQ(_endpoint("http://h", SEND_MESSAGE_PATH), "http://h/ilink/bot/sendmessage");
}

// The first item whose type reads as 1 settles the result, even when it yields no text. Items
// before it that are of another type, or not objects, are passed over. So " 1 " counts as a text
// item, while "abc" and a missing type do not.
TEST(WeChatExtractText, FirstTextItemDecides) {
  struct Case {
    const char* name;
    const char* msg;
    const char* text;
  };
  const Case cases[] = {
      {"no item list", R"({})", ""},
      {"item list not an array", R"({"item_list": {"type": 1}})", ""},
      {"empty item list", R"({"item_list": []})", ""},
      {"image only", R"({"item_list": [{"type": 2, "image_item": {}}]})", ""},
      {"image before text", R"({"item_list": [{"type": 2}, {"type": 1, "text_item": {"text": "hi"}}]})", "hi"},
      {"two texts: first wins",
       R"({"item_list": [{"type": 1, "text_item": {"text": "one"}}, {"type": 1, "text_item": {"text": "two"}}]})",
       "one"},
      {"first text item is empty: later ones not read",
       R"({"item_list": [{"type": 1, "text_item": {}}, {"type": 1, "text_item": {"text": "two"}}]})", ""},
      {"trimmed, ideographic space too", R"({"item_list": [{"type": 1, "text_item": {"text": "\u3000 hi \n"}}]})",
       "hi"},
      {"type as text", R"({"item_list": [{"type": " 1 ", "text_item": {"text": "t"}}]})", "t"},
      {"non-objects skipped", R"({"item_list": [1, "x", null, {"type": 1, "text_item": {"text": "t"}}]})", "t"},
      {"absent type counts as 0", R"({"item_list": [{"text_item": {"text": "t"}}]})", ""},
      {"unreadable type is not text",
       R"({"item_list": [{"type": "abc", "text_item": {"text": "x"}}, {"type": 1, "text_item": {"text": "y"}}]})",
       "y"},
      {"number text", R"({"item_list": [{"type": 1, "text_item": {"text": 42}}]})", "42"},
      {"text item not an object", R"({"item_list": [{"type": 1, "text_item": "t"}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = json::parse(c.msg);
    ASSERT_TRUE(msg);
    EXPECT_EQ(_extract_text(*msg), c.text);
  }
}

TEST(WeChatInbound, LineQuotesTheTextAndKeepsTheRawMessageWhole) {
  // The quoted text comes from the third argument and raw from the message itself, so the two
  // differ here on purpose: only the argument ends in a backslash, a tab and byte 1. Quotes,
  // backslashes and control characters are escaped, which keeps the record on one line.
  const Json msg = Json::object({{"from_user_id", "u@im.wechat"}, {"text", "第一\n'x'"}});
  EXPECT_EQ(_inbound_line("u@im.wechat", "ctx", "第一\n'x'\\\t\x01", msg),
            "[WeChat][INBOUND] from_user_id=u@im.wechat context_token=ctx text='第一\\n\\'x\\'\\\\\\t\\x01' "
            "raw={\"from_user_id\": \"u@im.wechat\", \"text\": \"第一\\n'x'\"}");
  // Empty ids are printed as "-", while an empty text stays as a pair of quotes.
  EXPECT_EQ(_inbound_line("", "", "", Json::object()),
            "[WeChat][INBOUND] from_user_id=- context_token=- text='' raw={}");
}

}  // namespace
}  // namespace ovra::channels::wechat
