/*
 * Checks that Markdown stripping gives fixed outputs, works from several threads at once and
 * agrees with the PCRE2 reference, and that clean cut points in a growing answer fall outside code
 * blocks and tables. One table of cases drives three of the tests: against the written outputs,
 * under concurrency, and against the reference. Random inputs then widen the comparison with the
 * reference beyond what the table covers. The cut tests use their own table of byte offsets.
 */
#include "chat/markdown.hpp"

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chat/tests/markdown_reference.hpp"

namespace ovra::chat {
namespace {

struct StripCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Built on the first call and shared by reference; the initialization of a function-local static
// is thread-safe, so the threaded test may make that first call. The outputs depend on the order
// of the steps. In "* a\n* b" the italic step takes both stars as a pair before the bullet step
// sees them, which leaves " a\n b", trimmed to "a\n b". In "para\n\n- item" the bullet pattern's
// leading white space includes line feeds, so the match starts on the empty line and removes it
// too.
const std::vector<StripCase>& strip_cases() {
  static const std::vector<StripCase> cases = {
      {"empty", "", ""},
      {"plain text unchanged", "你好，世界", "你好，世界"},
      {"fence with language tag", "```python\nprint(1)\n```", "print(1)"},
      {"fence without tag", "```\nx = 1\n```", "x = 1"},
      {"one-line fence of a word vanishes", "```abc```", ""},
      {"two fences matched lazily", "```a\nx\n```\nmid\n```b\ny\n```", "x\nmid\ny"},
      {"unclosed fence stays", "```py\ncode", "```py\ncode"},
      {"fence content not protected", "```\n# comment\nmy_var_name\n```", "comment\nmyvarname"},
      {"inline code", "use `ls -a` now", "use ls -a now"},
      {"link keeps its text", "see [docs](http://a/b?c=d) here", "see docs here"},
      {"image keeps its exclamation mark", "![alt](u.png)", "!alt"},
      {"bold", "**b** and __u__", "b and u"},
      {"italic", "*i* and _u_", "i and u"},
      {"underscores pair up from the left", "snake_case_name a_b_c_d", "snakecasename abc_d"},
      {"asterisks in arithmetic", "2 * 3 * 4", "2  3  4"},
      {"heading marks", "# T1\n###### T6\n####### T7", "T1\nT6\n####### T7"},
      {"heading with ideographic space", "##\u3000标题", "标题"},
      {"heading needs a blank after it", "#tag", "#tag"},
      {"quote marks", "> a\n>b", "a\nb"},
      {"lone quote mark swallows line feeds", ">\n\nnext", "next"},
      {"bullets", "- a\n+ b\n  - c", "a\nb\nc"},
      {"blank line before a list item removed", "para\n\n- item", "para\nitem"},
      {"star bullets read as italic first", "* a\n* b", "a\n b"},
      {"numbered items", "1. one\n  10. ten", "one\nten"},
      {"full-width digits", "１. 一\n２. 二", "一\n二"},
      {"horizontal rule leaves an empty line", "a\n---\nb", "a\n\nb"},
      {"rule of mixed marks with blanks", "a\n*_-  \nb", "a\n\nb"},
      {"double asterisk alone", "**", ""},
      {"double asterisk before text stays", "** text", "** text"},
      {"five line feeds become two", "a\n\n\n\n\nb", "a\n\nb"},
      {"result trimmed of Unicode space", "\u3000 x \u00a0\n", "x"},
      {"zero-width space kept at the ends", "\u200bx", "\u200bx"},
      {"mixed answer",
       "## 结果\n\n以下是**要点**：\n\n1. 第一\n2. 第二\n\n```bash\necho hi\n```\n\n> 注意\n\n---\n\n完",
       "结果\n\n以下是要点：\n第一\n第二\n\necho hi\n\n注意\n\n完"},
  };
  return cases;
}

TEST(StripMarkdown, Steps) {
  for (const auto& c : strip_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_markdown(c.input), c.expected);
  }
}

TEST(StripMarkdown, ValuesThatAreNotText) {
  // Json that is not a string gives an empty result, and an array is not searched for strings
  // inside it.
  EXPECT_EQ(strip_markdown(Json(5)), "");
  EXPECT_EQ(strip_markdown(Json(nullptr)), "");
  EXPECT_EQ(strip_markdown(Json::array({"**a**"})), "");
  EXPECT_EQ(strip_markdown(Json("**a**")), "a");
}

TEST(StripMarkdown, InvalidUtf8IsReplacedNotRejected) {
  // 0xFF never occurs in UTF-8, so it becomes U+FFFD (EF BF BD); the bold marks around it must
  // still pair.
  EXPECT_EQ(strip_markdown(std::string("**a\xff**")), "a\xef\xbf\xbd");
}

TEST(StripMarkdown, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates, and each thread writes only
  // its own slot; no lock is needed.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        for (const auto& c : strip_cases()) {
          if (strip_markdown(c.input) != c.expected) ++failures[t];
        }
      }
    });
  }
  // The counts may be read only after every thread has been joined.
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(StripMarkdown, LargeAnswer) {
  std::string md;
  // The underscores pair across lines, that of item_0 with that of item_1, so both vanish along
  // with the bullets. The first 21 bytes are the 15 of "item0 bold code", a line feed and the 5 of
  // "item1".
  for (int i = 0; i < 20000; ++i) md += "- item_" + std::to_string(i) + " **bold** `code`\n";
  const std::string out = strip_markdown(md);
  EXPECT_EQ(out.substr(0, 21), "item0 bold code\nitem1");
}

// The fast stripping scans for each step's characters instead of running the
// patterns; it must give the patterns' output byte for byte. Inputs are built
// from the pieces the patterns react to, so marks pair, nest, run across
// lines and meet Unicode white space and digits far more often than in
// prose.
TEST(StripMarkdown, MatchesThePatternsOnGeneratedInputs) {
  // The line feed is listed twice to be drawn more often, since many patterns work on line starts.
  // The last two pieces are invalid UTF-8, a stray byte and a three-byte character cut after two,
  // so the repair of bad input is compared as well.
  static const std::vector<std::string> pieces = {
      "`", "```", "````", "*", "**", "***", "_", "__", "[", "]", "(", ")", "](", "#", "##", "#######", ">", "-",
      "--", "+", ".", "1", "12", "１", "٣", "\n", "\n", "\n", "\n\n\n", "\r", " ", "  ", "\t", "\x0b",
      "\x1c", "\u3000", "\u00a0", "\u2028", "\u200b", "a", "word", "中文", "é", "x_y", "```py\n", "```\n",
      "1. ", "- ", "* ", "> ", "# ", "---", "\xff", "\xe4\xb8"};
  // The fixed seed repeats the same inputs on each run with the same standard library, so a
  // mismatch can be reproduced.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  int mismatches = 0;
  // Stops after five mismatches, so that one broken step does not flood the log.
  for (int n = 0; n < 30000 && mismatches < 5; ++n) {
    std::string md;
    for (int k = length(rng); k > 0; --k) md += pieces[pick(rng)];
    const std::string fast = strip_markdown(md), slow = reference::strip_markdown(md);
    if (fast != slow) {
      ++mismatches;
      // PrintToString escapes line feeds and other control characters, which would be unreadable
      // in the raw input.
      ADD_FAILURE() << "input " << ::testing::PrintToString(md) << "\n fast " << ::testing::PrintToString(fast)
                    << "\n patterns " << ::testing::PrintToString(slow);
    }
  }
}

// Holds the reference to the hand-written cases too: together with the Steps test it shows that
// both implementations give the expected text.
TEST(StripMarkdown, MatchesThePatternsOnTheCases) {
  for (const auto& c : strip_cases()) EXPECT_EQ(strip_markdown(c.input), reference::strip_markdown(c.input)) << c.name;
}

// The expected value is the offset just after the chosen line feed, or 0 when no line end
// qualifies. With "a\nb\nc\n" and a limit of 3, the second line ends at 4, past the limit, so the
// answer is 2.
TEST(CleanLineEnd, OutsideCodeBlocksAndTables) {
  struct Case {
    const char* name;
    std::string md;
    std::size_t limit;
    std::size_t end;
  } cases[] = {
      {"the last line end", "a\nb\nc", 100, 4},
      {"within the limit", "a\nb\nc\n", 3, 2},
      {"no line end", "abc", 100, 0},
      {"not inside a code block", "a\n```\ncode\n", 100, 2},
      {"after the block's closing fence", "a\n```\ncode\n```\nb", 100, 15},
      {"tildes fence too", "a\n~~~\ncode\n", 100, 2},
      {"not after a table row", "a\n| x | y |\n|---|---|\n| 1 | 2 |\n", 100, 2},
      {"after the blank line under a table", "| x |\n|---|\n| 1 |\n\nb", 100, 19},
      {"not before any text", "\n\n```\ncode\n", 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_line_end(c.md, c.limit), c.end);
  }
  // The first blank line ends at offset 3, after "a\n" and its own line feed; the later one lies
  // inside the open fence.
  EXPECT_EQ(clean_cuts("a\n\nb\n```\n\ncode\n", 100).blank_line_end, 3u) << "not the blank line in the code";
  EXPECT_EQ(clean_cuts("\n\na\n", 100).blank_line_end, 0u) << "not before any text";
}

}  // namespace
}  // namespace ovra::chat
