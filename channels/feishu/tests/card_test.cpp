#include "channels/feishu/feishu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/feishu/tests/recording_rest.hpp"
#include "tests/support/support.hpp"

namespace ovra::channels::feishu {
namespace {

using namespace std::chrono_literals;
using test::RecordingRest;
using test::RestCall;

const std::string kZwsp = "\xE2\x80\x8B";

// A log record of this level whose message starts with `message`.
bool logged(const ovra::test::LogCapture& log, const std::string& level, const std::string& message) {
  for (const auto& line : log.lines())
    if (line.find(" " + level + " " + message) != std::string::npos) return true;
  return false;
}

TEST(FeishuCardJson, CardIsCompactWithThePlaceholderAsRawBytes) {
  EXPECT_EQ(streaming_card_json(),
            "{\"schema\":\"2.0\",\"config\":{\"update_multi\":true,\"streaming_mode\":true,"
            "\"streaming_config\":{\"print_frequency_ms\":{\"default\":70},\"print_step\":{\"default\":1},"
            "\"print_strategy\":\"fast\"}},\"body\":{\"elements\":[{\"tag\":\"markdown\",\"content\":\"" +
                kZwsp + "\",\"element_id\":\"md_stream_main\"}]}}");
  EXPECT_EQ(streaming_close_settings_json(), "{\"config\":{\"streaming_mode\":false}}");
  // A fresh structure each time: changing one leaves the next untouched.
  Json a = _feishu_streaming_card_template();
  a["schema"] = "1.0";
  EXPECT_EQ(_feishu_streaming_card_template()["schema"], "2.0");
}

TEST(FeishuCardJson, BlankMeansUnicodeWhiteSpaceButNotTheZeroWidthSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\xE3\x80\x80\xC2\xA0"));  // ideographic and no-break spaces
  EXPECT_FALSE(is_blank(kZwsp));
  EXPECT_EQ(CardStreamThrottle::shown_text("\xE3\x80\x80"), kZwsp);
  EXPECT_EQ(CardStreamThrottle::shown_text(" a "), " a ");
}

// One cumulative text of the chat stream, arriving `at` after the start.
struct Step {
  std::chrono::milliseconds at;
  std::string text;
};

// A card answer driven by scripted texts on a clock that only the script
// moves, against a recording REST client.
class FeishuCardStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = ConnectionRegistry::create(FEISHU_CHANNEL);
    options_.now = [this] { return t0_ + now_; };
  }

  bool run(const std::vector<Step>& steps) {
    std::size_t i = 0;
    std::string current;
    const AnswerSource next = [&]() -> std::optional<std::string_view> {
      if (i == steps.size()) return std::nullopt;
      now_ = steps[i].at;
      current = steps[i++].text;
      return std::string_view(current);
    };
    return stream_card_reply(*registry_, rest_, "oc_chat", next, options_);
  }

  // The content updates as (sequence, text) and the closing sequence (0 for
  // none).
  std::vector<std::pair<long long, std::string>> updates() const {
    std::vector<std::pair<long long, std::string>> out;
    for (const auto& c : rest_.calls("content")) out.emplace_back(c.sequence, c.content);
    return out;
  }
  long long close_sequence() const {
    auto s = rest_.calls("settings");
    return s.empty() ? 0 : s.back().sequence;
  }
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (const auto& e : registry_->events()) out.push_back(e.value("type", "") + ":" + e.value("message", ""));
    return out;
  }

  std::shared_ptr<ConnectionRegistry> registry_;
  RecordingRest rest_;
  FeishuOptions options_;
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds now_{0};
};

using Updates = std::vector<std::pair<long long, std::string>>;

TEST_F(FeishuCardStreamTest, SequencesAndThrottleDecisions) {
  const std::string a19(19, 'x');
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Updates updates;
    long long close;
  };
  const std::vector<Case> cases = {
      {"one text: update 1, close 2", {{0ms, "Hello"}}, {{1, "Hello"}}, 2},
      {"blank first texts push the placeholder, the first real text goes at once",
       {{0ms, ""}, {100ms, "  "}, {150ms, "Hi"}},
       {{1, kZwsp}, {2, "Hi"}},
       3},
      {"a blank text after the interval pushes the placeholder again",
       {{0ms, ""}, {400ms, " "}, {450ms, "ok"}},
       {{1, kZwsp}, {2, kZwsp}, {3, "ok"}},
       4},
      {"19 new characters within the interval wait, 20 go at once",
       {{0ms, "a"}, {100ms, "a" + a19}, {150ms, "a" + a19 + "y"}},
       {{1, "a"}, {2, "a" + a19 + "y"}},
       3},
      {"the interval alone lets a small growth through",
       {{0ms, "a"}, {100ms, "ab"}, {400ms, "abc"}},
       {{1, "a"}, {2, "abc"}},
       3},
      {"growth counts characters, not bytes",
       {{0ms, "答"}, {100ms, "答案是这样的第一第二"}, {120ms, "答案是这样的第一第二第三第四第五第六第七。"}},
       {{1, "答"}, {2, "答案是这样的第一第二第三第四第五第六第七。"}},
       3},
      {"a final text that differs only by outer space is written trimmed",
       {{0ms, "done  "}},
       {{1, "done  "}, {2, "done"}},
       3},
      {"no final update when the last pushed text already is the final text",
       {{0ms, "a"}, {100ms, "ab"}},
       {{1, "a"}, {2, "ab"}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rest_.reset();
    EXPECT_TRUE(run(c.steps));
    EXPECT_EQ(updates(), c.updates);
    EXPECT_EQ(close_sequence(), c.close);
    ASSERT_EQ(rest_.calls("settings").size(), 1u);
    EXPECT_EQ(rest_.calls("settings")[0].content, "{\"config\":{\"streaming_mode\":false}}");
    EXPECT_EQ(rest_.calls("settings")[0].target, "card-1");
    registry_->events();
  }
}

TEST_F(FeishuCardStreamTest, CardIsCreatedThenSentAsInteractiveMessageIntoTheChat) {
  EXPECT_TRUE(run({{0ms, "Hi"}}));
  auto calls = rest_.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "card");
  EXPECT_EQ(calls[0].content, streaming_card_json());
  EXPECT_EQ(calls[1].op, "create");
  EXPECT_EQ(calls[1].target, "oc_chat");
  EXPECT_EQ(calls[1].msg_type, "interactive");
  EXPECT_EQ(calls[1].content, "{\"type\":\"card\",\"data\":{\"card_id\":\"card-1\"}}");
  EXPECT_EQ(event_types(), std::vector<std::string>{"debug:飞书流式卡片回复已完成"});
}

TEST_F(FeishuCardStreamTest, NoTextAtAllEndsTheCardWithTheEmptyAnswerText) {
  EXPECT_TRUE(run({}));
  EXPECT_EQ(updates(), (Updates{{1, "暂无回复"}}));
  EXPECT_EQ(close_sequence(), 2);
  EXPECT_EQ(event_types(), (std::vector<std::string>{"error:对话接口返回内容为空", "debug:飞书流式卡片回复已完成"}));
}

TEST_F(FeishuCardStreamTest, BlankAnswerEndsWithTheEmptyAnswerTextAfterThePlaceholder) {
  EXPECT_TRUE(run({{0ms, "   "}}));
  EXPECT_EQ(updates(), (Updates{{1, kZwsp}, {2, "暂无回复"}}));
  EXPECT_EQ(close_sequence(), 3);
}

TEST_F(FeishuCardStreamTest, RefusedUpdateEndsAtOnceWithoutClosing) {
  ovra::test::LogCapture log;
  rest_.set_responder([](const RestCall& c) {
    if (c.op == "content" && c.sequence == 3) return RecordingRest::refused(300317, "sequence out of order");
    return RecordingRest::ok(c.op == "card" ? "card-1" : "");
  });
  EXPECT_FALSE(run({{0ms, "a"}, {400ms, "ab"}, {800ms, "abc"}, {1200ms, "abcd"}}));
  EXPECT_EQ(updates().size(), 3u);
  EXPECT_TRUE(rest_.calls("settings").empty());
  EXPECT_TRUE(logged(log, "WARNING", "[Feishu] 卡片流式更新失败 seq=3 code=300317 msg=sequence out of order"));
}

TEST_F(FeishuCardStreamTest, RefusedFinalUpdateEndsWithoutClosing) {
  rest_.set_responder([](const RestCall& c) {
    if (c.op == "content" && c.sequence == 2) return RecordingRest::refused(230099, "too long");
    return RecordingRest::ok(c.op == "card" ? "card-1" : "");
  });
  EXPECT_FALSE(run({{0ms, "x "}}));
  EXPECT_TRUE(rest_.calls("settings").empty());
}

TEST_F(FeishuCardStreamTest, RefusedCloseStillCountsAsCompleted) {
  ovra::test::LogCapture log;
  rest_.set_responder([](const RestCall& c) {
    if (c.op == "settings") return RecordingRest::refused(200850, "card expired");
    return RecordingRest::ok(c.op == "card" ? "card-1" : "");
  });
  EXPECT_TRUE(run({{0ms, "x"}}));
  EXPECT_TRUE(logged(log, "WARNING", "[Feishu] 关闭卡片流式模式失败 code=200850 msg=card expired"));
}

TEST_F(FeishuCardStreamTest, CardThatCannotBeCreatedOrSentFallsBack) {
  struct Case {
    const char* name;
    RecordingRest::Responder responder;
    const char* log_line;
  };
  const std::vector<Case> cases = {
      {"create refused",
       [](const RestCall& c) {
         return c.op == "card" ? RecordingRest::refused(99991672, "No permission") : RecordingRest::ok();
       },
       "[Feishu] 创建流式卡片失败，将回退为纯文本: code=99991672 msg=No permission"},
      {"create accepted without a card id", [](const RestCall&) { return RecordingRest::ok(); },
       "[Feishu] 创建流式卡片失败，将回退为纯文本: "},
      {"send refused",
       [](const RestCall& c) {
         return c.op == "create" ? RecordingRest::refused(230002, "bot not in chat") : RecordingRest::ok("card-9");
       },
       "[Feishu] 发送交互卡片失败，将回退为纯文本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ovra::test::LogCapture log;
    rest_.reset();
    rest_.set_responder(c.responder);
    bool asked = false;
    const AnswerSource next = [&]() -> std::optional<std::string_view> {
      asked = true;
      return std::nullopt;
    };
    EXPECT_FALSE(stream_card_reply(*registry_, rest_, "oc_chat", next, options_));
    EXPECT_FALSE(asked) << "the chat stream is read only once the card is in the chat";
    EXPECT_TRUE(rest_.calls("content").empty());
    EXPECT_TRUE(logged(log, "WARNING", c.log_line));
  }
}

TEST_F(FeishuCardStreamTest, NoAnswerWhileStreamingClosesWithTheNextSequenceAndFails) {
  ovra::test::LogCapture log;
  rest_.set_responder([](const RestCall& c) -> ovra::feishu::ApiResult {
    if (c.op == "content" && c.sequence == 2) throw FeishuError("connection reset");
    return RecordingRest::ok(c.op == "card" ? "card-1" : "");
  });
  EXPECT_FALSE(run({{0ms, "a"}, {400ms, "ab"}}));
  EXPECT_EQ(close_sequence(), 3);
  EXPECT_TRUE(logged(log, "ERROR", "[Feishu] 流式卡片过程异常"));
}

TEST_F(FeishuCardStreamTest, NoAnswerWhileCreatingReachesTheCaller) {
  rest_.set_responder([](const RestCall&) -> ovra::feishu::ApiResult { throw FeishuError("timed out"); });
  EXPECT_THROW(run({{0ms, "a"}}), FeishuError);
}

}  // namespace
}  // namespace ovra::channels::feishu
