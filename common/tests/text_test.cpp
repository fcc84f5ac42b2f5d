/*
 * Table tests for text helpers that work on code points instead of bytes: trimming Unicode white
 * space, measuring and cutting, and repairing invalid UTF-8. Invalid input is part of each group,
 * since the helpers must give a defined result for it.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace ovra::text {
namespace {

TEST(TextTrim, Table) {
  struct Case { const char* name; std::string in; std::string out; };
  // U+200B and U+FEFF are not white space in Unicode and stay. The lone byte E3 begins the
  // encoding of U+3000 (E3 80 80), but without the rest it must not be trimmed as one.
  const Case cases[] = {
      {"ascii blanks", "  a b \t\n", "a b"},
      {"ideographic space", "\u3000你好\u3000", "你好"},
      {"no-break space", "\u00a0x\u00a0", "x"},
      {"zero-width space kept", "\u200bx\u200b", "\u200bx\u200b"},
      {"file separators", "\x1c\x1dx\x1e\x1f", "x"},
      {"next line and en quad", "\u0085\u2000x\u200a", "x"},
      {"line and paragraph separators", "\u2028x\u2029\u202f\u205f", "x"},
      {"ogham space", "\u1680x", "x"},
      {"only blanks", " \u3000\t", ""},
      {"empty", "", ""},
      {"invalid byte kept inside", " a\xff b ", "a\xff b"},
      {"invalid trailing byte is not space", "a \xe3", "a \xe3"},
      {"U+FEFF is not space", "\ufeffa", "\ufeffa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim(c.in), c.out);
  }
}

TEST(TextCodePoints, LengthPrefixShorten) {
  EXPECT_EQ(length("abc"), 3u);
  EXPECT_EQ(length("中文ab"), 4u);
  EXPECT_EQ(length("😀"), 1u);
  // Each invalid byte counts as one code point.
  EXPECT_EQ(length("\xff\xfe"), 2u);
  EXPECT_EQ(prefix("中文ab", 2), "中文");
  EXPECT_EQ(prefix("ab", 5), "ab");
  EXPECT_EQ(prefix("😀x", 1), "😀");
  EXPECT_EQ(shorten("123456789012", 12), "123456789012");
  // The limit covers the kept text, not the dots: 13 characters cut at 12 give 14.
  EXPECT_EQ(shorten("1234567890123", 12), "123456789012..");
  EXPECT_EQ(shorten("一二三四五六七八", 8), "一二三四五六七八");
  EXPECT_EQ(shorten("一二三四五六七八九", 8), "一二三四五六七八..");
}

TEST(TextUtf8, InvalidInputBecomesReplacementCharacter) {
  struct Case { const char* name; std::string in; std::string out; };
  // Each invalid byte gets its own U+FFFD, so a sequence cut after two bytes yields two. The split
  // literals keep a hex escape from swallowing the b.
  const Case cases[] = {
      {"valid passes", "héllo 中", "héllo 中"},
      {"lone continuation", "a\x80" "b", "a\ufffd" "b"},
      {"truncated sequence", "a\xe4\xb8", "a\ufffd\ufffd"},
      {"overlong", "\xc0\xaf", "\ufffd\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
      {"beyond U+10FFFF", "\xf5\x80\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
      {"real U+FFFD is valid", "\ufffd", "\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_utf8(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.in)));
  }
  EXPECT_EQ(from_u32(to_u32("a中😀")), "a中😀");
}

}  // namespace
}  // namespace ovra::text
