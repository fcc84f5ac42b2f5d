#include "common/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

namespace ovra::log {
namespace {

// spdlog's level names are compiled into the shared library, so the names the
// log layout needs come from a custom flag instead.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      default: name = "CRITICAL"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
  return f;
}

// Never destroyed: threads may still log while the process exits. The
// distributing sink guards its list, so destinations can be added and removed
// while other threads log.
spdlog::sinks::dist_sink_mt& fanout() {
  static auto* d = new std::shared_ptr<spdlog::sinks::dist_sink_mt>(std::make_shared<spdlog::sinks::dist_sink_mt>());
  return **d;
}

spdlog::logger& logger() {
  static auto* l = [] {
    auto* lg = new spdlog::logger("ovra", std::shared_ptr<spdlog::sinks::sink>(&fanout(), [](auto*) {}));
    lg->set_level(spdlog::level::trace);
    lg->flush_on(spdlog::level::trace);
    return lg;
  }();
  return *l;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warning: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    default: return spdlog::level::critical;
  }
}

int open_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // The log receives users' messages: owner only, also for a file that an
  // older version created wider.
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

// The log file. spdlog's own file sinks neither set the mode of the files
// they create nor leave the start-up rule to us, so this small sink writes
// each formatted record with one write() on an O_APPEND descriptor and
// rotates by renaming.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FileSink(std::filesystem::path path, std::uintmax_t rotate_at) : path_(std::move(path)), rotate_at_(rotate_at) {
    fd_ = open_append(path_);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open the log file " + path_.string());
    size_at_open_ = current_size();
  }
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool claim() noexcept {
    std::lock_guard g(mutex_);
    claimed_ = true;
    if (size_at_open_ <= kMaxSizeAtStart) return false;
    size_at_open_ = 0;
    return ::ftruncate(fd_, 0) == 0;
  }

  void send_std_streams() {
    std::lock_guard g(mutex_);
    std_streams_ = true;
    attach_std_streams();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // Measured on every record: standard output may write into the same file.
    if (claimed_) {
      const std::uintmax_t size = current_size();
      if (size > 0 && size + buf.size() > rotate_at_) rotate();
    }
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      const auto n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk must not stop the program
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  std::uintmax_t current_size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  }

  void attach_std_streams() {
    ::dup2(fd_, STDOUT_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }

  // On any failure the current file is kept and grows on.
  void rotate() {
    std::filesystem::path previous = path_;
    previous += ".1";
    if (::rename(path_.c_str(), previous.c_str()) != 0) return;
    const int fresh = open_append(path_);
    if (fresh < 0) return;  // records go on into the renamed file
    ::close(fd_);
    fd_ = fresh;
    if (std_streams_) attach_std_streams();
  }

  std::filesystem::path path_;
  std::uintmax_t rotate_at_;
  int fd_ = -1;
  std::uintmax_t size_at_open_ = 0;
  bool claimed_ = false;
  bool std_streams_ = false;
};

// The attached log file, replaced by open_file. Never destroyed, like the
// logger: threads may still log while the process exits.
std::mutex& file_mu() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<FileSink>& file_sink() {
  static auto* s = new std::shared_ptr<FileSink>;
  return *s;
}

std::shared_ptr<FileSink> current_file() {
  std::lock_guard g(file_mu());
  return file_sink();
}

}  // namespace

void write(Level level, std::string_view message) {
  logger().log(to_spd(level), spdlog::string_view_t(message.data(), message.size()));
}

void open_file(const std::filesystem::path& path, std::uintmax_t rotate_at) {
  auto sink = std::make_shared<FileSink>(path, rotate_at);
  std::shared_ptr<FileSink> previous;
  {
    std::lock_guard g(file_mu());
    previous = std::exchange(file_sink(), sink);
  }
  add_sink(sink);
  if (previous) remove_sink(previous);
}

bool claim_file() noexcept {
  const auto sink = current_file();
  return sink && sink->claim();
}

void send_std_streams_to_file() {
  if (const auto sink = current_file()) sink->send_std_streams();
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(make_formatter());
  sink->set_level(spdlog::level::trace);
  fanout().add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { fanout().remove_sink(sink); }

void flush() { logger().flush(); }

void console_line(std::string_view line) {
  // stdio locks the stream per call only; the line and its end go out under
  // one hold of that lock.
  flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    default: return "CRITICAL";
  }
}

}  // namespace ovra::log
