/*
 * Implements the shared test fixtures: a temporary folder, an environment guard, polling, log
 * capture and file helpers. The folder, guard and capture undo their effect in their destructors,
 * so scope decides how long it lasts. Captured records pass through a spdlog sink that stores each
 * one twice, formatted and bare, under a mutex that the reading methods take too.
 */
#include "tests/support/support.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <spdlog/sinks/base_sink.h>

#include "common/log.hpp"

namespace ovra::test {

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("ovra-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void EnvGuard::remember(const std::string& name) {
  // Only the first call for a name saves it: after set("A", "1") and set("A", "2"), the value from
  // before both comes back.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  // nullopt records that the variable did not exist, so the destructor removes it instead of
  // leaving it empty.
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

bool poll_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // The condition is tested before the clock, so it gets at least one try even with a limit of
    // 0.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {
class VectorSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Guards the two vectors, because LogCapture reads them without holding base_sink's own mutex.
  std::mutex data_mu;
  std::vector<std::string> lines;
  std::vector<std::string> messages;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard lock(data_mu);
    lines.push_back(std::move(line));
    // The payload is a view that is valid only during this call, so its text is copied.
    messages.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};
}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<VectorSink> sink = std::make_shared<VectorSink>();
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) { log::add_sink(impl_->sink); }
LogCapture::~LogCapture() { log::remove_sink(impl_->sink); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(impl_->sink->data_mu);
  return impl_->sink->lines;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(impl_->sink->data_mu);
  return impl_->sink->messages;
}

bool LogCapture::contains(const std::string& needle) const {
  // Searches a copy, without holding the lock, and looks at the bare messages only: a level name
  // in the prefix does not match.
  for (const auto& m : messages())
    if (m.find(needle) != std::string::npos) return true;
  return false;
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path build_dir() {
  if (const char* d = std::getenv("OVRA_BUILD_DIR")) return d;
  return std::filesystem::current_path();
}

}  // namespace ovra::test
