/*
 * Drives stream_card_reply with scripted answer texts against a recording REST client and checks
 * the calls, sequence numbers, waits and events that result. The fixture replaces the clock and
 * the sleep in the options, so time moves only when the script hands over its next text, and waits
 * are noted instead of spent. A test sets a responder for the REST answers, calls run() with its
 * steps and reads the outcome back through updates(), cards() and close_sequence(). Tests that
 * loop over a table share one fixture, so each round has to clear the recorded calls first.
 */
#include "channels/feishu/feishu.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "channels/feishu/tests/recording_rest.hpp"
#include "chat/markdown.hpp"
#include "tests/support/support.hpp"

namespace ovra::channels::feishu {
namespace {

using namespace std::chrono_literals;
using test::RecordingRest;
using test::RestCall;

// U+200B as UTF-8 bytes. It is the placeholder a card shows while there is no visible text yet.
const std::string kZwsp = "\xE2\x80\x8B";

// A log record of this level whose message starts with `message`.
bool logged(const ovra::test::LogCapture& log, const std::string& level, const std::string& message) {
  // Searches inside the line because other text stands before the level. The message may go on
  // after the given part, so callers can pass just its beginning.
  for (const auto& line : log.lines())
    if (line.find(" " + level + " " + message) != std::string::npos) return true;
  return false;
}

// Compares exact bytes, so key order, missing spaces and the unescaped placeholder all count.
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

// The placeholder must not count as blank, although it is invisible. shown_text swaps only a
// wholly blank text for it and leaves the outer spaces of other texts alone.
TEST(FeishuCardJson, BlankMeansUnicodeWhiteSpaceButNotTheZeroWidthSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\xE3\x80\x80\xC2\xA0"));  // ideographic and no-break spaces
  EXPECT_FALSE(is_blank(kZwsp));
  EXPECT_EQ(CardStreamThrottle::shown_text("\xE3\x80\x80"), kZwsp);
  EXPECT_EQ(CardStreamThrottle::shown_text(" a "), " a ");
}

// One cumulative text of the chat stream, arriving `at` after the start.
struct Step {
  // Each step carries the whole text so far: "a" and then "ab" means the stream delivered "a" and
  // "b".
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
    // Records the wait but does not move the clock, so retries take no time as far as throttling
    // and card lifetime are concerned.
    options_.sleep = [this](std::chrono::milliseconds d) { waits_.push_back(d); };
  }

  bool run(const std::vector<Step>& steps) {
    std::size_t i = 0;
    std::string current;
    // Gives out a view into `current`, which lives outside the lambda so that the view stays valid
    // until the next text is asked for. An empty optional marks the end of the stream.
    const AnswerSource next = [&]() -> std::optional<std::string_view> {
      if (i == steps.size()) return std::nullopt;
      // The clock jumps at the moment the text is read, so the code under test sees the arrival
      // time while it handles that text.
      now_ = steps[i].at;
      current = steps[i++].text;
      return std::string_view(current);
    };
    whole_.reset();
    return stream_card_reply(*registry_, rest_, "oc_chat", next, options_, &whole_);
  }

  // Names the cards "card-1", "card-2", ... in order of creation.
  void number_cards(std::function<ApiResult(const RestCall&)> otherwise = {}) {
    // The counter is shared because the responder is kept by rest_ and outlives this function.
    // Calls other than card creation go to `otherwise`, or succeed if none is given.
    auto n = std::make_shared<int>(0);
    rest_.set_responder([n, otherwise](const RestCall& c) {
      if (c.op == "card") return RecordingRest::ok("card-" + std::to_string(++*n));
      return otherwise ? otherwise(c) : RecordingRest::ok();
    });
  }
  // The last text each card was given, and whether it was closed, by card.
  std::map<std::string, std::pair<std::string, bool>> cards() const {
    // Calls are recorded whether or not they were accepted. A refused update therefore still
    // counts as the last text, and a refused close still marks the card as closed.
    std::map<std::string, std::pair<std::string, bool>> out;
    for (const auto& c : rest_.calls()) {
      if (c.op == "content") out[c.target].first = c.content;
      if (c.op == "settings") out[c.target].second = true;
    }
    return out;
  }

  // The content updates as (sequence, text) and the closing sequence (0 for
  // none).
  std::vector<std::pair<long long, std::string>> updates() const {
    // Includes refused updates and repeats after a rate limit, so one sequence number can appear
    // several times.
    std::vector<std::pair<long long, std::string>> out;
    for (const auto& c : rest_.calls("content")) out.emplace_back(c.sequence, c.content);
    return out;
  }
  // Takes the last closing call when there were several attempts.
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
  std::vector<std::chrono::milliseconds> waits_;
  // The full answer handed back when a card fails after the stream was read, for the caller to
  // send as text. It stays unset when the card completed.
  std::optional<std::string> whole_;
};

using Updates = std::vector<std::pair<long long, std::string>>;

TEST_F(FeishuCardStreamTest, SequencesAndThrottleDecisions) {
  // One character short of the growth that triggers an early update. Adding "y" makes it 20.
  const std::string a19(19, 'x');
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Updates updates;
    long long close;
  };
  // Texts held back by the throttle are replaced by later ones, and the end of the stream writes
  // what is still unshown. In the last case "ab" grows by one character in 100 ms, so only the end
  // writes it, as update 2. In the Chinese case the second text adds 9 characters, which are 27
  // bytes, and waits; the third adds 20 characters since the last update and goes out. The close
  // takes the number after the last update.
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
      {"20 new characters sooner than 0.1 s after the last update wait for the gap",
       {{0ms, "a"}, {50ms, "a" + a19 + "y"}, {100ms, "a" + a19 + "yz"}},
       {{1, "a"}, {2, "a" + a19 + "yz"}},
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
    // Stops the test before the indexing below if there was no closing call, and also rules out a
    // second one.
    ASSERT_EQ(rest_.calls("settings").size(), 1u);
    EXPECT_EQ(rest_.calls("settings")[0].content, "{\"config\":{\"streaming_mode\":false}}");
    EXPECT_EQ(rest_.calls("settings")[0].target, "card-1");
    registry_->events();
  }
}

// A card is created first and then sent into the chat as a message that refers to it by id, so the
// order of the first two calls matters.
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

// The source ends at the first request, so no placeholder is pushed and the empty-answer text
// takes sequence 1. The run still counts as completed, because the card shows a reply, but the
// "error" event is sent as well.
TEST_F(FeishuCardStreamTest, NoTextAtAllEndsTheCardWithTheEmptyAnswerText) {
  EXPECT_TRUE(run({}));
  EXPECT_EQ(updates(), (Updates{{1, "暂无回复"}}));
  EXPECT_EQ(close_sequence(), 2);
  EXPECT_EQ(event_types(), (std::vector<std::string>{"error:对话接口返回内容为空", "debug:飞书流式卡片回复已完成"}));
}

// Spaces push the placeholder at once. They trim to nothing at the end, so the empty-answer text
// follows as a second update.
TEST_F(FeishuCardStreamTest, BlankAnswerEndsWithTheEmptyAnswerTextAfterThePlaceholder) {
  EXPECT_TRUE(run({{0ms, "   "}}));
  EXPECT_EQ(updates(), (Updates{{1, kZwsp}, {2, "暂无回复"}}));
  EXPECT_EQ(close_sequence(), 3);
}

// The third update is refused, so "abcd" is never sent and the card gets no closing call. An
// exception at the same stage does lead to a close, as a later test shows.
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

// The text "x " is shown as it came with sequence 1, and its trimmed form "x" needs a final update
// with sequence 2. Every case therefore has both a final update and a close that can fail.
TEST_F(FeishuCardStreamTest, FinalUpdateAndCloseAreTriedAgainNeverDropped) {
  using Responder = RecordingRest::Responder;
  // Builds a responder that gives `answer` to one operation at the listed sequences and accepts
  // everything else. It captures by copy because it is called after this lambda has returned.
  auto refuse = [](std::string op, std::set<long long> seqs, ApiResult answer) -> Responder {
    return [=](const RestCall& c) {
      if (c.op == op && seqs.count(c.sequence)) return answer;
      return RecordingRest::ok(c.op == "card" ? "card-1" : "");
    };
  };
  ApiResult limited = RecordingRest::refused(99991400, "request trigger frequency limit");
  limited.http_status = 429;
  limited.retry_after = 3s;
  // Stands for a call that ended without any response: the sequence is used up, and the next
  // attempt takes 3.
  auto no_answer = [](const RestCall& c) -> ApiResult {
    if (c.op == "content" && c.sequence == 2) throw FeishuError("connection reset");
    return RecordingRest::ok(c.op == "card" ? "card-1" : "");
  };
  // `updates` and `closes` list every attempt, including the refused ones, and `waits` lists the
  // pauses asked for between them.
  struct Case {
    const char* name;
    Responder responder;
    bool completed;
    Updates updates;
    std::vector<long long> closes;
    std::vector<std::chrono::milliseconds> waits;
  };
  // A plain refusal costs a 1 s wait and a new sequence, for up to three attempts. A rate limit
  // repeats the same sequence: number 2 goes out four times with three waits of 3 s, then counts
  // as one failed attempt, and number 3 lands after 1 s. A card that already reports its streaming
  // as ended needs no further close and counts as completed.
  const std::vector<Case> cases = {
      {"final update refused once: again with the next sequence", refuse("content", {2}, RecordingRest::refused(230099, "x")),
       true, {{1, "x "}, {2, "x"}, {3, "x"}}, {4}, {1s}},
      {"final update without an answer once", no_answer, true, {{1, "x "}, {2, "x"}, {3, "x"}}, {4}, {1s}},
      {"final update rate-limited throughout: waits as told, then a new attempt", refuse("content", {2}, limited), true,
       {{1, "x "}, {2, "x"}, {2, "x"}, {2, "x"}, {2, "x"}, {3, "x"}}, {4}, {3s, 3s, 3s, 1s}},
      {"final update never lands: no close, the answer goes as text",
       refuse("content", {2, 3, 4}, RecordingRest::refused(230099, "x")), false, {{1, "x "}, {2, "x"}, {3, "x"}, {4, "x"}},
       {}, {1s, 1s}},
      {"close refused once", refuse("settings", {3}, RecordingRest::refused(10002, "busy")), true, {{1, "x "}, {2, "x"}},
       {3, 4}, {1s}},
      {"close never lands: the answer goes as text", refuse("settings", {3, 4, 5}, RecordingRest::refused(10002, "busy")),
       false, {{1, "x "}, {2, "x"}}, {3, 4, 5}, {1s, 1s}},
      {"close refused as already ended: the card shows the final text", refuse("settings", {3}, RecordingRest::refused(300309, "streaming mode is closed")),
       true, {{1, "x "}, {2, "x"}}, {3}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rest_.reset();
    waits_.clear();
    rest_.set_responder(c.responder);
    EXPECT_EQ(run({{0ms, "x "}}), c.completed);
    // A rate-limited update is one call per try, all with its sequence.
    EXPECT_EQ(updates(), c.updates);
    std::vector<long long> closes;
    for (const auto& s : rest_.calls("settings")) closes.push_back(s.sequence);
    EXPECT_EQ(closes, c.closes);
    EXPECT_EQ(waits_, c.waits);
    // The answer comes back exactly when the card did not complete. It is the untrimmed "x ", not
    // the form written to the card.
    EXPECT_EQ(whole_.has_value(), !c.completed);
    EXPECT_EQ(whole_.value_or("x "), "x ");
    registry_->events();
  }
}

// Two rate-limited tries and the successful third all carry sequence 2, so the close is 3. Waiting
// out the limit uses up no new sequence.
TEST_F(FeishuCardStreamTest, RateLimitedFinalUpdateStillLands) {
  ApiResult limited = RecordingRest::refused(99991400, "request trigger frequency limit");
  limited.http_status = 429;
  limited.retry_after = 2s;
  auto tries = std::make_shared<int>(0);
  // The counter rises only for the final update, because the earlier conditions cut the test short
  // for other calls.
  rest_.set_responder([&, tries](const RestCall& c) {
    if (c.op == "content" && c.sequence == 2 && ++*tries <= 2) return limited;
    return RecordingRest::ok(c.op == "card" ? "card-1" : "");
  });
  EXPECT_TRUE(run({{0ms, "x "}}));
  EXPECT_EQ(updates(), (Updates{{1, "x "}, {2, "x"}, {2, "x"}, {2, "x"}}));
  EXPECT_EQ(close_sequence(), 3);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{2s, 2s}));
}

// At 1100 ms the first card is past its 1000 ms. It is closed after its last full line, "line2",
// and the unfinished "line3 part" moves whole into the second card instead of being split between
// them.
TEST_F(FeishuCardStreamTest, CardNearItsStreamingLifetimeIsClosedAndTheAnswerGoesOnInANewCard) {
  options_.stream_rollover = 1000ms;
  number_cards();
  EXPECT_TRUE(run({{0ms, "line1\n"}, {500ms, "line1\nline2\n"}, {1100ms, "line1\nline2\nline3 part"},
                   {1600ms, "line1\nline2\nline3 part and more of it\n"}}));
  const auto got = cards();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("card-1"), (std::pair<std::string, bool>{"line1\nline2", true}));
  EXPECT_EQ(got.at("card-2"), (std::pair<std::string, bool>{"line3 part and more of it", true}));
  // Each card counts its own sequences, and the second is sent into the chat.
  for (const auto& c : rest_.calls("content")) {
    if (c.target == "card-2" && c.content == "line3 part") {
      EXPECT_EQ(c.sequence, 1);
    }
  }
  EXPECT_EQ(rest_.calls("create").size(), 2u);
}

// The close at 1100 ms is refused, so the answer must not continue in a second card. The stream is
// still read to its end: "line3" arrives only at 1200 ms and is part of the text handed back.
TEST_F(FeishuCardStreamTest, CardThatCannotBeClosedAtItsLifetimeOpensNoFurtherCard) {
  options_.stream_rollover = 1000ms;
  number_cards([](const RestCall& c) {
    return c.op == "settings" ? RecordingRest::refused(10002, "internal error") : RecordingRest::ok();
  });
  EXPECT_FALSE(run({{0ms, "line1\n"}, {1100ms, "line1\nline2\n"}, {1200ms, "line1\nline2\nline3"}}));
  EXPECT_EQ(cards().size(), 1u);
  EXPECT_EQ(whole_, "line1\nline2\nline3");
}

// The refused second update never showed, so card-1 stands at "a" and the next card begins with
// "b". Only the closed flag of card-1 is checked, because cards() would report the refused text.
TEST_F(FeishuCardStreamTest, CardThatTimedOutEarlierGoesOnInANewCardFromWhatItShowed) {
  number_cards([](const RestCall& c) {
    if (c.op == "content" && c.target == "card-1" && c.sequence == 2)
      return RecordingRest::refused(200850, "card streaming timeout");
    return RecordingRest::ok();
  });
  EXPECT_TRUE(run({{0ms, "a\n"}, {400ms, "a\nb\n"}, {800ms, "a\nb\nc\n"}}));
  const auto got = cards();
  EXPECT_FALSE(got.at("card-1").second) << "a frozen card takes no close";
  EXPECT_EQ(got.at("card-2"), (std::pair<std::string, bool>{"b\nc", true}));
}

// In the size case each line costs 6 bytes once its line break is escaped, so three lines make 18
// and a fourth would pass the limit of 20. In the table case the card ends before the header of
// the second table, and "mid" stays in the card.
TEST_F(FeishuCardStreamTest, AnswerAboveTheCardLimitsFollowsAsTextMessages) {
  struct Case {
    const char* name;
    std::size_t max_bytes, max_tables;
    std::string answer;
    std::string card;
    std::string rest;  // the Markdown that follows as text
  };
  const std::string t = "| a | b |\n|---|---|\n| 1 | 2 |\n";
  const std::vector<Case> cases = {
      {"size", 20, 5, "aaaa\nbbbb\ncccc\ndddd\neeee\n", "aaaa\nbbbb\ncccc", "dddd\neeee\n"},
      {"tables", 10000, 1, "intro\n" + t + "mid\n" + t, "intro\n" + t + "mid", t},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rest_.reset();
    options_.card_text_max_bytes = c.max_bytes;
    options_.card_max_tables = c.max_tables;
    // The first five characters open the card, and the whole answer follows at once, so the limit
    // is met in the middle of the stream.
    EXPECT_TRUE(run({{0ms, c.answer.substr(0, 5)}, {100ms, c.answer}}));
    EXPECT_EQ(cards().at("card-1"), (std::pair<std::string, bool>{c.card, true}));
    const auto texts = rest_.calls("create");
    ASSERT_EQ(texts.size(), 2u);  // the card, then the rest
    EXPECT_EQ(texts[1].msg_type, "text");
    // The rest goes out as a plain text message, so the expected value passes through the same
    // Markdown stripping.
    EXPECT_EQ(json::parse(texts[1].content).value()["text"], chat::_strip_markdown(c.rest));
    registry_->events();
  }
}

// Covers failures before any text is shown. An accepted creation without a card id counts as one
// too, because there is nothing the chat message could refer to.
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
    // Shows whether the source was touched. An unread source means no part of the answer was used
    // up before the fallback.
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

// The call that threw had already taken sequence 2, so the close uses 3. The card is closed even
// though the run reports failure.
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

// An exception while the card is being created passes through stream_card_reply, whereas one
// during streaming is logged and turned into a false result.
TEST_F(FeishuCardStreamTest, NoAnswerWhileCreatingReachesTheCaller) {
  rest_.set_responder([](const RestCall&) -> ovra::feishu::ApiResult { throw FeishuError("timed out"); });
  EXPECT_THROW(run({{0ms, "a"}}), FeishuError);
}

}  // namespace
}  // namespace ovra::channels::feishu
