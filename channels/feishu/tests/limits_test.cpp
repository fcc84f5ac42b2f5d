// Feishu's size and rate limits as decisions: where a card's part ends, how
// a long text is cut into messages, how long a rate-limited call waits.
#include "channels/feishu/feishu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovra::channels::feishu {
namespace {

using namespace std::chrono_literals;

// Every line is 10 bytes long, so a table takes 20 bytes plus 10 for each row. The expected
// offsets below build on this.
std::string table(int rows) {
  std::string t = "| a | b |\n|---|:-:|\n";
  for (int i = 0; i < rows; ++i) t += "| 1 | 2 |\n";
  return t;
}

TEST(FeishuLimits, EscapedSizeCountsJsonEscapesAndKeepsNonAsciiBytes) {
  EXPECT_EQ(json_escaped_size("ab"), 2u);
  EXPECT_EQ(json_escaped_size("a\n\"\\"), 7u);
  EXPECT_EQ(json_escaped_size(std::string("\x01", 1)), 6u);
  EXPECT_EQ(json_escaped_size("答"), 3u);
}

TEST(FeishuLimits, CardFitCutsAtTheBestBoundary) {
  const std::string code = "```\nx = 1\ny = 2\n```\n";
  // max_bytes is measured in escaped bytes, while fit is an offset into the raw text. With a limit
  // of 10, "abc\n" and "def\n" cost 5 each and use it up, yet the cut is at raw offset 8.
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::size_t max_tables;
    std::size_t fit;
  };
  const std::vector<Case> cases = {
      {"all fits", "abc\ndef", 100, 5, 7},
      {"after the last whole line that fits (a line break costs 2)", "abc\ndef\nghi\n", 10, 5, 8},
      {"one long line is cut between characters", "abcdefghij", 4, 5, 4},
      {"never inside a UTF-8 character", "答答答", 7, 5, 6},
      {"not inside a code block when a line before it fits", "intro\n" + code, 20, 5, 6},
      {"inside a code block when nothing before it fits", code + "tail", 12, 5, 10},
      {"the sixth table starts after the fifth", table(1) + table(1) + table(1) + table(1) + table(1) + "x\n" + table(1),
       100000, 5, 5 * table(1).size() + 2},
      {"a table inside a code block does not count", "```\n" + table(0) + "```\n" + table(0), 1000, 1,
       4 + table(0).size() + 4 + table(0).size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(card_fit(c.text, c.max_bytes, c.max_tables), c.fit);
  }
}

// A growing text fed piece by piece, cut anywhere (inside lines, fences,
// table rows and characters), fits where the whole text at that point fits.
TEST(FeishuLimits, CardFitOfAGrowingTextMatchesTheFitOfEachWholeText) {
  // The table inside the fence must not count towards the limit, even when the fence itself
  // arrives in pieces.
  const std::string code = "```\n| a | b |\n|---|---|\n```\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::size_t max_tables;
  };
  const std::vector<Case> cases = {
      {"lines and a long last line", "abc\ndef\n" + std::string(60, 'x'), 40, 5},
      {"tables past the limit", table(1) + "x\n" + table(2) + "y\n" + table(1), 1000, 2},
      {"a code block holding a table, then tables", code + table(1) + code + table(1), 1000, 1},
      {"escapes and characters of three bytes", "\"答\"\t答\n答\\答\n答答答答答答", 25, 5},
  };
  for (const auto& c : cases) {
    // Single bytes split every line and character, while 3 and 7 make the cuts fall at shifting
    // places.
    for (std::size_t step : {1u, 3u, 7u}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      // One object serves all the prefixes of a run and each prefix extends the one before, so
      // whatever it remembers between calls is put to the test.
      CardFit growing(c.max_bytes, c.max_tables);
      // The step is clamped to the text's size, so the whole text is checked even when its length
      // is no multiple of the step. Going one past the size then ends the loop.
      for (std::size_t n = 0; n <= c.text.size(); n = n == c.text.size() ? n + 1 : std::min(n + step, c.text.size())) {
        const std::string_view prefix = std::string_view(c.text).substr(0, n);
        ASSERT_EQ(growing.fit(prefix), card_fit(prefix, c.max_bytes, c.max_tables)) << n;
      }
    }
  }
}

// Unlike card_fit, this stops at a line end even when everything fits: the first text leaves
// "partial" for later and is cut at 12. Without any line break the whole text is taken.
TEST(FeishuLimits, CardCutEndsAtALineWhenOneFits) {
  EXPECT_EQ(card_cut("line1\nline2\npartial", 1000, 5), 12u);
  EXPECT_EQ(card_cut("no line break", 1000, 5), 13u);
  EXPECT_EQ(card_cut("", 1000, 5), 0u);
  // Not inside a code block nor a table, when an earlier line end is not.
  EXPECT_EQ(card_cut("intro\n```\ncode\n", 1000, 5), 6u);
  EXPECT_EQ(card_cut("intro\n| a | b |\n|---|---|\n| 1 | 2 |\n", 1000, 5), 6u);
  EXPECT_EQ(card_cut("```\ncode\nmore", 1000, 5), 9u) << "no such line: the last line end";
}

TEST(FeishuLimits, SplitTextKeepsEveryByteInOrderWithinTheLimit) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "第" + std::to_string(i) + "行 \"quoted\" text\n";
  const std::string one_line(5000, 'x');
  for (const std::string& s : {long_text, one_line, std::string("short")}) {
    const auto parts = split_text(s, 1000);
    std::string joined;
    for (const auto& p : parts) {
      // The limit applies to the finished JSON content, so the wrapper and the escapes of quotes
      // and line breaks count too.
      EXPECT_LE(json::dump_compact(Json::object({{"text", p}})).size(), 1000u);
      EXPECT_FALSE(p.empty());
      joined += p;
    }
    EXPECT_EQ(joined, s);
  }
  // Lines stay whole where they can.
  for (const auto& p : split_text(long_text, 1000)) EXPECT_EQ(p.back(), '\n');
  // The wrapper {"text":""} takes 11 bytes, leaving 989 for text. Five parts hold 4945 characters,
  // so 5000 need a sixth.
  EXPECT_EQ(split_text(one_line, 1000).size(), 6u);
}

TEST(FeishuLimits, RateLimitAnswersAndTheirWaits) {
  FeishuOptions o;
  struct Case {
    const char* name;
    ApiResult r;
    bool limited;
    std::chrono::milliseconds wait;
  };
  // Leaving out the last argument stands for an answer without a reset time, for which the default
  // wait applies.
  auto result = [](long long code, long http, std::optional<std::chrono::milliseconds> after = std::nullopt) {
    ApiResult r;
    r.success = code == 0;
    r.code = code;
    r.http_status = http;
    r.retry_after = after;
    return r;
  };
  // rate_wait does not ask whether the call was limited: the last two rows are no rate limits and
  // still give the default of 1 second. Callers have to check is_rate_limited first.
  const std::vector<Case> cases = {
      {"HTTP 429 with the reset", result(99991400, 429, 3s), true, 3s},
      {"code 99991400 on HTTP 400, no reset: the default", result(99991400, 400), true, 1s},
      {"230020 per chat", result(230020, 400), true, 1s},
      {"a reset too far is bounded", result(99991400, 429, 60s), true, 10s},
      {"other refusals are no rate limit", result(230099, 400), false, 1s},
      {"success", result(0, 200), false, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_rate_limited(c.r), c.limited);
    EXPECT_EQ(rate_wait(c.r, o), c.wait);
  }
}

TEST(FeishuLimits, RateLimitedCallsAreTriedAgainAFewTimes) {
  FeishuOptions o;
  std::vector<std::chrono::milliseconds> waits;
  // Replacing the sleep records the waits without spending the time.
  o.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  ApiResult limited;
  limited.code = 99991400;
  limited.http_status = 429;
  limited.retry_after = 2s;
  ApiResult ok;
  ok.success = true;
  ok.code = 0;

  int calls = 0;
  // Calls 1 and 2 are refused and call 3 succeeds, so there are two waits, each of the 2 seconds
  // the answer asked for.
  EXPECT_TRUE(with_rate_retry(o, [&] { return ++calls < 3 ? limited : ok; }).success);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 2s}));

  calls = 0;
  waits.clear();
  EXPECT_TRUE(is_rate_limited(with_rate_retry(o, [&] {
    ++calls;
    return limited;
  })));
  // The first call is not a retry, hence the extra one. There are as many waits as retries, so
  // nothing is waited for after the last refusal, which is returned to the caller.
  EXPECT_EQ(calls, 1 + FEISHU_RATE_RETRIES);
  EXPECT_EQ(waits.size(), static_cast<std::size_t>(FEISHU_RATE_RETRIES));
}

}  // namespace
}  // namespace ovra::channels::feishu
