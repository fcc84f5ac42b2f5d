/*
 * Feeds event-stream bodies to AnswerReader and compares the answers it yields with tables of
 * expected values. A body goes in through feed, next_value then steps over what has become
 * complete, and answer gives the text accumulated so far, so expected lists grow from entry to
 * entry. The same table runs whole, byte by byte and in random pieces, which ties the results to
 * the bytes and not to how they were cut. The last two tests push a line and an answer past their
 * size limits and look at the failure text.
 */
#include "chat/answer_reader.hpp"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ovra::chat {
namespace {

using Values = std::vector<std::string>;

// One body and the successive values of answer() it must give. Values are cumulative: two lines
// "a" and "b" are expected as "a", "ab".
struct StreamCase {
  const char* name;
  std::string body;
  Values expected;
};

const std::vector<StreamCase>& stream_cases() {
  static const std::vector<StreamCase> cases = {
      {"escaped line feed joins pieces", "data: Hello\n\ndata: \\x0Aworld\n\n", {"Hello", "Hello\nworld"}},
      {"lower-case escape stays", "data: a\\x0ab\n", {"a\\x0ab"}},
      {"whole think line skipped", "data: <think>why</think>\ndata: ok\n", {"ok"}},
      {"think pair over two lines is text", "data: <think>a\ndata: b</think>\n", {"<think>a", "<think>ab</think>"}},
      {"only skipped lines give nothing",
       "data: <think>t</think>\ndata: <card>{}</card>\ndata: <refer>r</refer>\ndata: <suggest>s</suggest>\n"
       "data: <log>l</log>\ndata: <table>x</table>\ndata: <id>1</id>\ndata: <token_consume>9</token_consume>\n\n",
       {}},
      {"tag pair checked after trimming and escapes", "data:   <card>a\\x0Ab</card>  \ndata: x\n", {"x"}},
      {"tag pair must open the line", "data: x<think>y</think>\n", {"x<think>y</think>"}},
      {"mismatched pair is text", "data: <think>y</card>\n", {"<think>y</card>"}},
      {"data tags removed", "data: <data>text</data>\n", {"text"}},
      {"data tags removed anywhere", "data: a<data>b</data>c</data>\n", {"abc"}},
      {"empty data line repeats the answer", "data: a\ndata:\ndata:   \n", {"a", "a", "a"}},
      {"other lines are answer text", "event: message\nid: 3\n: ping\n",
       {"event: message", "event: messageid: 3", "event: messageid: 3: ping"}},
      {"prefix only once and case-sensitive", "data: data: x\nData: y\n", {"data: x", "data: xData: y"}},
      {"prefix after leading blanks", "  data:x\n", {"x"}},
      {"CR line ends", "data: a\rdata: b\r", {"a", "ab"}},
      {"CRLF line ends", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "ab"}},
      {"mixed line ends", "data: a\r\ndata: b\rdata: c\n", {"a", "ab", "abc"}},
      {"last line without line end", "data: a\ndata: b", {"a", "ab"}},
      {"blank lines of Unicode space skipped", "   \n\u3000\u00a0\ndata: a\n", {"a"}},
      {"Unicode blanks trimmed from a piece", "data:\u3000x\u00a0\n", {"x"}},
      {"zero-width space is not white space", "data: \u200bx\n", {"\u200bx"}},
      {"line feed at the start does not show", "data: \\x0A\ndata: a\\x0A\ndata: b\n", {"", "a", "a\nb"}},
      {"pieces joined without separator", "data: 你\ndata: 好\n", {"你", "你好"}},
      {"invalid UTF-8 replaced", "data: a\xff\n", {"a\xef\xbf\xbd"}},
  };
  return cases;
}

// Drains the reader after each chunk, as a network loop would. One feed may complete several
// lines, so next_value is called until it gives false and the answer is copied at each step.
Values read_all(const std::vector<std::string>& chunks) {
  AnswerReader r;
  Values out;
  for (const auto& c : chunks) {
    r.feed(c);
    while (r.next_value()) out.emplace_back(r.answer());
  }
  // Completes a last line that has no line end: for "data: a\ndata: b" the value "ab" comes out in
  // the loop after this call.
  r.end_of_body();
  while (r.next_value()) out.emplace_back(r.answer());
  return out;
}

TEST(AnswerReader, LineRules) {
  for (const auto& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all({c.body}), c.expected);
  }
}

// The same values whatever the body's split into network reads: byte by
// byte, or at random points (seed from OVRA_SEED to replay a failure).
TEST(AnswerReader, SplitsDoNotChangeValues) {
  // A text that is not a number makes strtoul give 0, which is still a usable seed. The seed in
  // use is printed with a failure.
  const char* env_seed = std::getenv("OVRA_SEED");
  const unsigned seed = env_seed ? static_cast<unsigned>(std::strtoul(env_seed, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (const auto& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bytes;
    // One-byte chunks cut through CRLF pairs, the "\\x0A" escape, tags and multi-byte characters
    // such as "你", so state has to carry over between feeds.
    for (char ch : c.body) bytes.emplace_back(1, ch);
    EXPECT_EQ(read_all(bytes), c.expected);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string> parts;
      std::size_t pos = 0;
      while (pos < c.body.size()) {
        // The last piece may be shorter than drawn: with 10 bytes and draws of 7 and 7, substr
        // gives 7 and then 3, and pos ends the loop at 14.
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 7)(rng);
        parts.push_back(c.body.substr(pos, n));
        pos += n;
      }
      EXPECT_EQ(read_all(parts), c.expected);
    }
  }
}

TEST(AnswerReader, ValueAppearsBeforeTheNextLineArrives) {
  AnswerReader r;
  r.feed("data: a\ndata: b");
  ASSERT_TRUE(r.next_value());
  EXPECT_EQ(r.answer(), "a");
  EXPECT_FALSE(r.next_value());  // "b" may still grow
  // Finishes the held line as "data: bc", so the answer goes from "a" straight to "abc" without an
  // "ab" in between.
  r.feed("c\n");
  ASSERT_TRUE(r.next_value());
  EXPECT_EQ(r.answer(), "abc");
}

TEST(AnswerReader, LineLongerThanTheLimitFails) {
  // The limit counts the six bytes of "data: " but not the line end: 6 + (kMaxLineBytes - 6) is
  // exactly the limit.
  const std::string at_limit = "data: " + std::string(kMaxLineBytes - 6, 'x');
  struct Case {
    const char* name;
    std::string body;
    bool body_ends;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"at the limit", at_limit + "\n", true, false},
      {"at the limit, last line without its end", at_limit, true, false},
      {"one byte longer", at_limit + "x\r\n", true, true},
      // An endless line fails as soon as it is too long, not when it ends.
      {"one byte longer, no end yet", at_limit + "x", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerReader r;
    std::size_t values = 0;
    // Pieces of 64 KiB let the line build up over many feeds. A 1 MiB line fills 16 of them, so
    // the byte or line end that decides the case arrives in a 17th.
    for (std::size_t at = 0; at < c.body.size(); at += 64 * 1024) {
      r.feed(std::string_view(c.body).substr(at, 64 * 1024));
      while (r.next_value()) ++values;
    }
    // Left out for the endless line, whose failure must show while the body is still open.
    if (c.body_ends) r.end_of_body();
    while (r.next_value()) ++values;
    if (!c.fails) {
      EXPECT_EQ(values, 1u);
      EXPECT_EQ(r.failure(), "");
      continue;
    }
    EXPECT_EQ(values, 0u);
    EXPECT_EQ(r.failure(), "a line of the event stream is longer than 1 MiB");
    // Nothing is read after a failure.
    r.feed("\ndata: more\n");
    EXPECT_FALSE(r.next_value());
  }
}

TEST(AnswerReader, AnswerLongerThanTheLimitFails) {
  // Each line adds 512 KiB of "y" to the answer, so eight of them land exactly on the 4 MiB limit,
  // which is still accepted.
  const std::string line = "data: " + std::string(512 * 1024, 'y') + "\n";
  AnswerReader r;
  std::size_t values = 0;
  for (std::size_t i = 0; i < kMaxAnswerBytes / (512 * 1024); ++i) {
    r.feed(line);
    while (r.next_value()) ++values;
  }
  EXPECT_EQ(values, 8u);
  EXPECT_EQ(r.answer().size(), kMaxAnswerBytes);
  EXPECT_EQ(r.failure(), "");
  // "z" would take the answer one byte past the limit. "w" is already complete in the same feed
  // and must not come out either.
  r.feed("data: z\ndata: w\n");
  EXPECT_FALSE(r.next_value());
  EXPECT_EQ(r.failure(), "the answer is longer than 4 MiB");
  EXPECT_EQ(r.answer().size(), kMaxAnswerBytes);  // the last value stays valid
}

}  // namespace
}  // namespace ovra::chat
