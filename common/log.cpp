#include "common/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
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

}  // namespace

void write(Level level, std::string_view message) {
  logger().log(to_spd(level), spdlog::string_view_t(message.data(), message.size()));
}

void truncate_if_oversized(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxSizeAtStart) std::filesystem::resize_file(path, 0, ec);
}

void open_file(const std::filesystem::path& path) {
  // The log receives users' messages: owner only, also for a file that an
  // older version created wider.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the log file " + path.string());
  ::fchmod(fd, 0600);
  ::close(fd);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
  add_sink(sink);
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(make_formatter());
  sink->set_level(spdlog::level::trace);
  fanout().add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { fanout().remove_sink(sink); }

void flush() { logger().flush(); }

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
