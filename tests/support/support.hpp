// Small fixtures shared by every test binary.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovra::test {

// A fresh folder under the system temp dir, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets environment variables and restores the old values at the end.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Polls `cond` every few milliseconds until it holds or `limit` passes. The
// limit is a safety net against hangs, not a timing assertion.
bool poll_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Collects the log records written while it lives, formatted as in the log file.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  // Messages without the time and level prefix.
  std::vector<std::string> messages() const;
  bool contains(const std::string& needle) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

// The build tree (for tests that run the real executable).
std::filesystem::path build_dir();

}  // namespace ovra::test
