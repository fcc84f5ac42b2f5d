/*
 * Tests the logger against real files in temporary directories: line layout, size rule at start,
 * rotation, redirected standard streams, concurrent writers and file mode. The open log file is
 * shared by the whole process, so a test that writes to a file first points the logger at its own
 * with open_file. Until claim_file is called that file only grows; claiming it applies the size
 * rule and lets rotation begin.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/support.hpp"

namespace ovra::log {
namespace {

TEST(Log, LayoutAndLevelNames) {
  test::LogCapture cap;
  debug("d {}", 1);
  info("[Nuvrel] 日志文件: {}", "/x");
  warning("w");
  error("e");
  critical("c");
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 5u);
  const std::regex layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG|INFO|WARNING|ERROR|CRITICAL) .*$)");
  const char* names[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(std::regex_match(lines[i], layout));
    // The timestamp takes 23 characters and a space follows, so the level name starts at index 24.
    EXPECT_EQ(lines[i].substr(24, std::string(names[i]).size()), names[i]);
  }
  EXPECT_EQ(cap.messages()[1], "[Nuvrel] 日志文件: /x");
}

TEST(Log, SizeRuleAtStartAppliesOnlyOnceClaimed) {
  test::TempDir dir;
  struct Case { std::uintmax_t size; bool emptied; };
  // The limit of 2 MiB is inclusive: 2,097,152 bytes are kept and one byte more is emptied.
  for (const Case c : {Case{2'097'152, false}, Case{2'097'153, true}, Case{10, false}}) {
    SCOPED_TRACE(c.size);
    const auto p = dir / "client.log";
    test::write_file(p, std::string(c.size, 'x'));
    open_file(p);
    info("[Nuvrel] 日志文件: {}", p.string());
    // Another instance may own the file: opening it never empties it.
    EXPECT_GT(std::filesystem::file_size(p), c.size);
    EXPECT_EQ(claim_file(), c.emptied);
    info("after");
    const std::string text = test::read_file(p);
    // An emptied file holds little more than the "after" record, while a kept one has grown by two
    // records.
    EXPECT_EQ(text.size() < c.size, c.emptied);
    EXPECT_TRUE(text.ends_with(" INFO after\n"));
    std::filesystem::remove(p);
  }
}

TEST(Log, RotatesPastTheLimitKeepingOnePreviousFile) {
  test::TempDir dir;
  const auto p = dir / "client.log";
  auto previous = p;
  previous += ".1";
  constexpr std::uintmax_t kLimit = 400;
  // A umask of 022 lets group and others read new files, so the 0600 checked below has to come
  // from the logger itself.
  const mode_t old_mask = ::umask(022);
  open_file(p, kLimit);
  for (int i = 0; i < 10; ++i) info("unclaimed {} {}", i, std::string(60, 'u'));
  EXPECT_FALSE(std::filesystem::exists(previous));  // an unclaimed file only grows
  // The file is already past kLimit here, yet claiming does not empty it: the limit given to
  // open_file governs rotation, not the size rule at start.
  EXPECT_FALSE(claim_file());
  // A record takes 100 bytes with its newline, so a file of 400 holds at most four. Forty of them
  // rotate often enough to push the unclaimed records out of both files.
  for (int i = 0; i < 40; ++i) info("record {:02} {}", i, std::string(60, 'r'));
  flush();
  ::umask(old_mask);

  std::vector<std::string> records;
  const std::regex layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} INFO record (\d\d) r{60}$)");
  // The previous file is read first because its records are older; the order check below relies on
  // it.
  for (const auto& f : {previous, p}) {
    SCOPED_TRACE(f);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_LE(static_cast<std::uintmax_t>(st.st_size), kLimit);
    std::istringstream in(test::read_file(f));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, layout)) << line;
      records.push_back(m[1]);
    }
  }
  // The two files hold the newest records, whole and in order, ending with
  // the last one written.
  ASSERT_GE(records.size(), 2u);
  // Counts back from the last record, number 39. With 8 records found, they must be 32 to 39.
  for (std::size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(std::stoi(records[i]), 40 - static_cast<int>(records.size() - i));
}

TEST(Log, StandardStreamsFollowTheRotation) {
  test::TempDir dir;
  const auto p = dir / "client.log";
  // Text still buffered from earlier would otherwise be flushed into the log file once the streams
  // are redirected.
  std::fflush(stdout);
  // The redirection changes the descriptors of the whole test process, so copies are kept to
  // restore them.
  const int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
  open_file(p, 300);
  claim_file();
  send_std_streams_to_file();
  for (int i = 0; i < 10; ++i) info("record {} {}", i, std::string(60, 'r'));
  // A stream still tied to the renamed file would put this line there, and the search in p would
  // fail.
  std::fputs("printed after the rotation\n", stdout);
  std::fflush(stdout);
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  open_file(dir / "other.log");  // detach p for the tests that follow
  EXPECT_NE(test::read_file(p).find("printed after the rotation"), std::string::npos);
}

TEST(Log, FileRecordsStayWholeUnderConcurrentWriters) {
  test::TempDir dir;
  const auto p = dir / "client.log";
  test::write_file(p, "old line\n");
  open_file(p);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) info("thread {} record {} {}", t, i, std::string(100, 'y'));
    });
  for (auto& th : threads) th.join();
  flush();
  const auto text = test::read_file(p);
  EXPECT_EQ(text.rfind("old line\n", 0), 0u);  // appended, not truncated
  std::size_t count = 0;
  std::istringstream in(text);
  std::string line;
  // Skips "old line", so that only logged records meet the pattern.
  std::getline(in, line);
  const std::regex whole(R"(^\S+ \S+ INFO thread \d record \d+ y{100}$)");
  while (std::getline(in, line)) {
    if (line.find("thread ") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    ++count;
  }
  EXPECT_EQ(count, 800u);
}

TEST(Log, FileIsOwnerOnly) {
  test::TempDir dir;
  const auto fresh = dir / "fresh.log";
  const auto wide = dir / "wide.log";
  // This file exists with mode 0644 before the logger opens it; opening must narrow the mode and
  // keep the content.
  test::write_file(wide, "old line\n");
  ::chmod(wide.c_str(), 0644);
  const mode_t old_mask = ::umask(022);
  for (const auto& p : {fresh, wide}) {
    open_file(p);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  ::umask(old_mask);
  EXPECT_EQ(test::read_file(wide).rfind("old line\n", 0), 0u);
}

}  // namespace
}  // namespace ovra::log
