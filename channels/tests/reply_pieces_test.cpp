// The shared splitter counting bytes of a JSON string value, as DingTalk's
// webhooks take texts (the character count is exercised by WeChat's tests).
#include "channels/reply_pieces.hpp"

#include <gtest/gtest.h>

#include "channels/tests/reply_text.hpp"
#include "common/text.hpp"

namespace ovra::channels {
namespace {

using test::lines;
using test::same;
using test::without_space;

TEST(ReplyPieces, JsonBytesCountEscapesAndWholeCodePoints) {
  struct Case {
    const char* text;
    std::size_t bytes;
  } cases[] = {{"a", 1}, {"中", 3}, {"😀", 4}, {"\"\\", 4}, {"\n\t", 4}, {"\x01", 6}, {"\xff", 3}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(measured_length(c.text, TextMeasure::json_bytes), c.bytes);
  }
  EXPECT_EQ(measured_length("中😀", TextMeasure::characters), 2u);
}

TEST(ReplyPieces, ByBytesCutsAtLinesOutsideCodeAndNeverInsideACharacter) {
  constexpr std::size_t kMax = 200;
  const std::string code = "```\n" + lines(4, 20, "code") + "```\n";  // about 90 bytes
  struct Case {
    const char* name;
    std::string answer;
    // Worked out in JSON bytes: a line of lines(12, 49) takes 49 + 2 = 51, so three fit in 200 and
    // a fourth would not, which gives 12 / 3 = 4 pieces.
    std::size_t pieces;
  } cases[] = {
      {"exactly the limit", std::string(kMax, 'a'), 1},
      {"one byte over, no line end", std::string(kMax + 1, 'a'), 2},
      {"Chinese counts three bytes each", std::string(66, 'b') + "中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中中", 2},
      {"escapes count twice", std::string(101, '"'), 2},
      {"lines, their ends counted as the two bytes of an escape", lines(12, 49), 4},
      {"code block across the boundary", lines(2, 50) + code + lines(1, 20), 2},
      {"a code block alone too long", "```\n" + lines(8, 50) + "```\n", 3},
      {"a line of emoji alone too long", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pieces = split_reply(c.answer, same, PieceLimits{kMax, 10, TextMeasure::json_bytes});
    EXPECT_EQ(pieces.size(), c.pieces);
    std::string joined;
    for (const auto& p : pieces) {
      EXPECT_LE(measured_length(p, TextMeasure::json_bytes), kMax) << p;
      EXPECT_TRUE(text::is_valid_utf8(p)) << p;
      joined += p;
    }
    // Cuts may drop spaces and line ends but add nothing: an extra code fence at a cut would show
    // here.
    EXPECT_EQ(without_space(joined), without_space(c.answer));
  }
  // The code block moves whole to the second piece rather than being cut.
  const auto around_code = split_reply(lines(2, 50) + code + "after", same, PieceLimits{kMax, 10, TextMeasure::json_bytes});
  // The two lines take 2 x 52 = 104 bytes and the code block 4 x 22 + 10 = 98, together 202 and so
  // over the limit.
  ASSERT_EQ(around_code.size(), 2u);
  EXPECT_TRUE(text::starts_with(around_code[1], "```")) << around_code[1];
}

TEST(ReplyPieces, TooManyPiecesEndInTheNoteWithinTheLimit) {
  // The text takes 100 x 52 = 5200 bytes, far beyond the 600 that three pieces can hold.
  const auto pieces = split_reply(lines(100, 50), same, PieceLimits{200, 3, TextMeasure::json_bytes});
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_TRUE(text::ends_with(pieces.back(), ANSWER_SHORTENED_NOTE));
  // Room for the note must come out of the last piece's own limit, not on top of it.
  EXPECT_LE(measured_length(pieces.back(), TextMeasure::json_bytes), 200u);
  EXPECT_TRUE(text::starts_with(pieces[0], "line0 "));
}

}  // namespace
}  // namespace ovra::channels
