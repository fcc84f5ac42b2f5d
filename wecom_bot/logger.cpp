/*
 * Turns a message and its further values into one line of text, which one logger passes to a
 * function after a level check and the other stamps with time, prefix and level and writes to a
 * stream, flushed at once.
 */
#include "wecom_bot/logger.hpp"

#include <ctime>
#include <iostream>

namespace ovra::wecom {

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warn: return "WARN";
    case LogLevel::error: return "ERROR";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast.
  return "INFO";
}

void FunctionLogger::write(LogLevel level, std::string_view message, const std::vector<std::string>& values) {
  // enabled() is also false for an empty sink, so sink_ is not called when it holds no function.
  if (!enabled(level)) return;
  std::string line(message);
  for (const auto& v : values) line += " " + v;
  sink_(level, line);
}

DefaultLogger::DefaultLogger(std::string prefix, std::ostream* out, Clock clock)
    : _prefix(std::move(prefix)), out_(out ? out : &std::cerr), clock_(std::move(clock)) {}

std::string DefaultLogger::format_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us_total = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = us_total / 1'000'000;
  long long us = us_total % 1'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder: -1 us gives
  // secs 0 and us -1, which becomes secs -1 and us 999999.
  if (us < 0) { us += 1'000'000; --secs; }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s(buf);
  if (us != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", us);
    s += frac;
  }
  return s + "+00:00";
}

void DefaultLogger::write(LogLevel level, std::string_view message, const std::vector<std::string>& values) {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  std::string line = "[" + format_time(now) + "] [" + _prefix + "] [" + std::string(level_name(level)) + "] ";
  line += message;
  for (const auto& v : values) line += " " + v;
  line += '\n';
  *out_ << line << std::flush;
}

}  // namespace ovra::wecom
