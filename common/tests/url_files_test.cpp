/*
 * Checks the URL, file and random helpers through their results, on small tables of input and
 * expected output and on real files. The file tests work inside a temporary folder, write there
 * and then read content, permission bits and directory entries back from the file system. The
 * tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/files.hpp"
#include "common/random.hpp"
#include "common/url.hpp"
#include "tests/support/support.hpp"

namespace ovra {
namespace {

TEST(Url, RedactToken) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"https://h/?token=abc", "https://h/?token="},
      {"https://h/p?a=1&token=abc&b=2", "https://h/p?a=1&token=&b=2"},
      {"https://h/p?mytoken=abc&token=x#frag", "https://h/p?mytoken=abc&token=#frag"},
      {"https://h/p", "https://h/p"},
      {"https://h/?token=", "https://h/?token="},
  };
  // The name must match whole: "mytoken=abc" keeps its value, while "token=x#frag" loses only "x"
  // and keeps the fragment.
  for (const auto& c : cases) EXPECT_EQ(url::redact_token(c.in), c.out) << c.in;
  EXPECT_EQ(url::scrub("x secret y secret", "secret"), "x *** y ***");
  // "/" is outside the default safe set and becomes %2F; the one Chinese character is three UTF-8
  // bytes, hence three escapes.
  EXPECT_EQ(url::percent_encode("a b/中"), "a%20b%2F%E4%B8%AD");
}

TEST(Url, WithoutQuery) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"wss://h/c?ticket=t", "wss://h/c"},
      {"wss://user:pw@h:443/c?x=1#f", "wss://h:443/c"},
      {"wss://h#f?x", "wss://h"},
      {"https://h/p@q?x", "https://h/p@q"},
      {"not a url?ticket=t", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::without_query(c.in), c.out) << c.in;
}

TEST(Files, AtomicWriteReplacesWholeAndIsOwnerOnly) {
  test::TempDir dir;
  const auto p = dir / "f.json";
  files::write_atomic(p, "first");
  files::write_atomic(p, "second");
  EXPECT_EQ(*files::read_all(p), "second");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(files::read_all(dir / "missing").has_value());
  // No temporary files left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_THROW(files::write_atomic(dir / "no" / "such" / "dir", "x"), std::system_error);
}

TEST(Files, DamagedFileMovedAsideUnderAUtcNameNeverOverAnother) {
  test::TempDir dir;
  const auto p = dir / "wecom_credentials.json";
  // 2026-12-16 01:45:00 UTC
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1797385500));
  const char* expected[] = {"wecom_credentials.json.damaged-20261216T014500Z",
                            "wecom_credentials.json.damaged-20261216T014500Z-2"};
  // Both rounds pass the same time, so the second finds the first name taken and must get the "-2"
  // suffix.
  for (int i = 0; i < 2; ++i) {
    const std::string bytes = "{broken " + std::to_string(i);
    test::write_file(p, bytes);
    ::chmod(p.c_str(), 0644);
    const auto kept = files::move_aside_damaged(p, when);
    EXPECT_EQ(kept, dir / expected[i]);
    EXPECT_FALSE(std::filesystem::exists(p));
    EXPECT_EQ(test::read_file(kept), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // The file was made 0644 above, so 0600 here shows that the move itself tightens the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_THROW(files::move_aside_damaged(dir / "missing", when), std::system_error);
}

TEST(Files, SecondsSettingTakesWholeSecondsWithinItsBound) {
  using std::chrono::seconds;
  // A value past the bound gives the default, not the bound: 330 is accepted, 331 yields 90. The
  // twenty-digit value exceeds 64 bits and must also fall back.
  struct Case {
    const char* value;  // nullptr: not set
    long long want;
  } cases[] = {
      {nullptr, 90}, {"", 90},   {"1", 1},     {" 5 ", 5},  {"330", 330}, {"331", 90},
      {"0", 90},     {"-3", 90}, {"2.5", 90},  {"1e3", 90}, {"abc", 90},  {"99999999999999999999", 90},
  };
  constexpr const char* kName = "OVRA_TEST_SECONDS_SETTING";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    test::EnvGuard env;
    if (c.value) env.set(kName, c.value);
    else env.unset(kName);
    EXPECT_EQ(files::seconds_setting(kName, seconds(90), seconds(330)).count(), c.want);
  }
}

TEST(Random, Formats) {
  const auto u = random::uuid4();
  ASSERT_EQ(u.size(), 36u);
  // In the 8-4-4-4-12 layout the third group starts at index 8+1+4+1 = 14, where the version digit
  // stands.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(u, random::uuid4());
  EXPECT_EQ(random::hex(12).size(), 12u);
  std::string out;
  ASSERT_TRUE(random::base64_decode(random::base64("hello!?"), out));
  EXPECT_EQ(out, "hello!?");
  EXPECT_FALSE(random::base64_decode("abc", out));
}

}  // namespace
}  // namespace ovra
