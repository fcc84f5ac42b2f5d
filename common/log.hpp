// The process log. Records are "YYYY-MM-DD HH:MM:SS,mmm LEVEL message" lines;
// every record is written whole, from any thread. Until a destination is
// attached (open_file or add_sink in tests) records are dropped.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace spdlog::sinks { class sink; }

namespace ovra::log {

enum class Level { debug, info, warning, error, critical };

void write(Level level, std::string_view message);

template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... a) { write(Level::debug, fmt::format(f, std::forward<Args>(a)...)); }
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... a) { write(Level::info, fmt::format(f, std::forward<Args>(a)...)); }
template <typename... Args>
void warning(fmt::format_string<Args...> f, Args&&... a) { write(Level::warning, fmt::format(f, std::forward<Args>(a)...)); }
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... a) { write(Level::error, fmt::format(f, std::forward<Args>(a)...)); }
template <typename... Args>
void critical(fmt::format_string<Args...> f, Args&&... a) { write(Level::critical, fmt::format(f, std::forward<Args>(a)...)); }

// Log files larger than this are emptied when the program starts.
inline constexpr std::uintmax_t kMaxSizeAtStart = 2'097'152;

// Empties `path` when it is larger than kMaxSizeAtStart; errors are ignored.
void truncate_if_oversized(const std::filesystem::path& path) noexcept;

// Appends every record to `path` (UTF-8, created if missing, readable and
// writable by its owner only). Throws when the file cannot be opened.
void open_file(const std::filesystem::path& path);

// Extra destinations, for tests. The layout of every sink is the log layout.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

void flush();

// The layout of one record, for tests that check it.
std::string_view level_name(Level level) noexcept;

}  // namespace ovra::log
