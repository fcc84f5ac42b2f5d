// The bot client's own log interface: four levels, a message and any number
// of further values. The library never writes anywhere else.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ovra::wecom {

enum class LogLevel { debug, info, warn, error };

class Logger {
 public:
  virtual ~Logger() = default;

  // Further values are turned into text (numbers in decimal) and passed on
  // as a list; DefaultLogger writes each after one space.
  template <typename... Values>
  void debug(std::string_view message, const Values&... values) { write(LogLevel::debug, message, {to_text(values)...}); }
  template <typename... Values>
  void info(std::string_view message, const Values&... values) { write(LogLevel::info, message, {to_text(values)...}); }
  template <typename... Values>
  void warn(std::string_view message, const Values&... values) { write(LogLevel::warn, message, {to_text(values)...}); }
  template <typename... Values>
  void error(std::string_view message, const Values&... values) { write(LogLevel::error, message, {to_text(values)...}); }

  // Called from the client's event-loop thread only.
  virtual void write(LogLevel level, std::string_view message, const std::vector<std::string>& values) = 0;

  // Whether lines of `level` go anywhere. Callers skip building costly lines
  // (dumps of whole frames) that would be dropped; write() is still the
  // judge of every line it gets.
  virtual bool enabled(LogLevel level) const {
    (void)level;
    return true;
  }

 private:
  static std::string to_text(std::string_view v) { return std::string(v); }
  static std::string to_text(const std::string& v) { return v; }
  static std::string to_text(const char* v) { return v; }
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
  static std::string to_text(T v) { return std::to_string(v); }
};

// Adapts a plain function, e.g. one that forwards to the application's log.
class FunctionLogger : public Logger {
 public:
  using Sink = std::function<void(LogLevel, std::string_view)>;
  // Lines below `min_level` are dropped.
  explicit FunctionLogger(Sink sink, LogLevel min_level = LogLevel::debug)
      : sink_(std::move(sink)), min_level_(min_level) {}
  // The message and the values joined by single spaces.
  void write(LogLevel level, std::string_view message, const std::vector<std::string>& values) override;
  bool enabled(LogLevel level) const override { return sink_ && level >= min_level_; }

 private:
  Sink sink_;
  LogLevel min_level_;
};

// One line per call on standard error (or the given stream):
// "[{time}] [{prefix}] [{LEVEL}] {message}" and " {value}" per further value.
class DefaultLogger : public Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit DefaultLogger(std::string prefix = "Tarvik", std::ostream* out = nullptr, Clock clock = nullptr);
  void write(LogLevel level, std::string_view message, const std::vector<std::string>& values) override;

  const std::string& prefix() const { return _prefix; }
  // UTC in ISO 8601 extended form with microseconds and "+00:00"; the
  // fraction is left out at a whole second.
  static std::string format_time(std::chrono::system_clock::time_point t);

 private:
  std::string _prefix;
  std::ostream* out_;
  Clock clock_;
};

std::string_view level_name(LogLevel level);

}  // namespace ovra::wecom
