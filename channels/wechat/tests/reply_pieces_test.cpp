// Long answers cut into texts that iLink delivers whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/tests/reply_text.hpp"
#include "channels/wechat/reply_pieces.hpp"
#include "chat/markdown.hpp"
#include "common/text.hpp"

namespace ovra::channels::wechat {
namespace {

using test::lines;
using test::same;
using test::without_space;

// No separator is added, so a character lost or doubled at a cut shows when the result is compared
// with the answer.
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// The rows pin piece counts around a limit of 2000 characters. In "paragraphs", two blocks of
// about 915 characters fit in one piece and the third needs another. In the row with code across
// the boundary, 915 plus about 1,240 is too much, so the code moves on whole, with the five lines
// after it.
TEST(WeChatReplyPieces, CutsAtParagraphsOrLinesAndKeepsCodeBlocksWhole) {
  const std::string code = "```cpp\n" + lines(30, 40, "code") + "```\n";  // about 1,260 characters
  struct Case {
    const char* name;
    std::string answer;
    std::size_t pieces;
  } cases[] = {
      {"short", "一段简短的回答", 1},
      {"exactly the limit", std::string(2000, 'a'), 1},
      {"one over the limit, no line end: cut by characters", std::string(2001, 'a'), 2},
      {"Chinese counts characters, not bytes", std::string(1999 * 3 / 3, 'b') + "中", 1},
      {"lines only", lines(100, 50), 3},
      {"paragraphs", lines(15, 60) + "\n" + lines(15, 60) + "\n" + lines(15, 60), 2},
      {"code block across the boundary", lines(15, 60) + code + lines(5, 60), 2},
      {"a code block alone too long", "```\n" + lines(100, 50) + "```\n", 3},
      {"a line alone too long", std::string(4500, 'z') + "\nend\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pieces = reply_pieces(c.answer, same);
    EXPECT_EQ(pieces.size(), c.pieces);
    for (const auto& p : pieces) {
      EXPECT_LE(text::length(p), WECHAT_MAX_TEXT_CHARS);
      EXPECT_FALSE(text::trim_view(p).empty());
    }
    // Whitespace is ignored because pieces are trimmed at the cuts. Equality also rules out added
    // fences when a long code block is split.
    EXPECT_EQ(without_space(joined(pieces)), without_space(c.answer)) << "nothing lost, nothing doubled";
  }
}

TEST(WeChatReplyPieces, PrefersTheParagraphEndAndNeverCutsASmallCodeBlock) {
  const std::string first = lines(20, 60, "p");   // about 1,220 characters
  const std::string second = lines(20, 60, "q");
  // Together about 2,440 characters: a dozen lines of the second paragraph would still fit in the
  // first piece, yet the cut must fall at the blank line.
  const auto by_paragraph = reply_pieces(first + "\n" + second, same);
  ASSERT_EQ(by_paragraph.size(), 2u);
  EXPECT_EQ(by_paragraph[0], text::trim(first));
  EXPECT_EQ(by_paragraph[1], text::trim(second));

  const std::string code = "```\n" + lines(10, 40, "c") + "```";
  // The 27 lines take about 1,650 characters and the block about 420, so its opening would fit but
  // its end would not.
  const auto around_code = reply_pieces(lines(27, 60, "p") + code + "\nafter", same);
  ASSERT_EQ(around_code.size(), 2u);
  EXPECT_EQ(around_code[1].rfind("```", 0), 0u) << "the block starts the next piece whole";
  EXPECT_NE(around_code[1].find("c9 "), std::string::npos);
}

TEST(WeChatReplyPieces, StripsEachPieceAndStopsAtTheReplyLimitWithANote) {
  const auto stripped = reply_pieces("## 标题\n**粗体**\n```python\nprint(1)\n```\n", [](const std::string& s) { return chat::_strip_markdown(s); });
  ASSERT_EQ(stripped.size(), 1u);
  EXPECT_EQ(stripped[0].find("**"), std::string::npos);
  EXPECT_EQ(stripped[0].find("```"), std::string::npos);
  EXPECT_NE(stripped[0].find("print(1)"), std::string::npos);

  const auto many = reply_pieces(lines(1000, 60), same);
  ASSERT_EQ(many.size(), WECHAT_MAX_REPLIES);
  EXPECT_TRUE(text::ends_with(many.back(), ANSWER_SHORTENED_NOTE));
  // The note counts toward the limit, so the last piece has to leave room for it.
  EXPECT_LE(text::length(many.back()), WECHAT_MAX_TEXT_CHARS);
  EXPECT_TRUE(reply_pieces("  \n\n ", same).empty());
}

}  // namespace
}  // namespace ovra::channels::wechat
