// Fixture for tests that run the real ovra-client executable: a private copy
// of the binary (so it counts as installed and reads .env.local from our temp
// folder), its own HOME and data directory, and helpers to read its log.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace ovra::test {

class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::unique_ptr<Process> start(const std::vector<std::string>& args = {}, const std::string& output = "output.txt");
  std::vector<std::string> log_lines() const;
  bool log_has(const std::string& needle) const;
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Makes sure an X display is available for the child: the inherited
  // DISPLAY, or an Xvfb of our own. False when neither is possible.
  bool ensure_display();

  TempDir root_;
  std::filesystem::path binary_;
  std::filesystem::path data_dir_;
  std::filesystem::path log_file_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Process> xvfb_;
};

}  // namespace ovra::test
