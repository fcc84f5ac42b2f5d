#include "common/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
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
    EXPECT_EQ(lines[i].substr(24, std::string(names[i]).size()), names[i]);
  }
  EXPECT_EQ(cap.messages()[1], "[Nuvrel] 日志文件: /x");
}

TEST(Log, SizeRuleAtStart) {
  test::TempDir dir;
  struct Case { std::uintmax_t size; std::uintmax_t after; };
  for (const Case c : {Case{2'097'152, 2'097'152}, Case{2'097'153, 0}, Case{10, 10}}) {
    const auto p = dir / "client.log";
    test::write_file(p, std::string(c.size, 'x'));
    truncate_if_oversized(p);
    EXPECT_EQ(std::filesystem::file_size(p), c.after) << c.size;
  }
  truncate_if_oversized(dir / "missing.log");  // no throw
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
