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

// A log file larger than this when the program starts is emptied.
inline constexpr std::uintmax_t kMaxSizeAtStart = 2'097'152;
// While the program runs, a log file that would grow past this size is
// renamed to "<name>.1" (replacing the previous one) and started afresh, so
// a long headless run keeps at most two files of this size.
inline constexpr std::uintmax_t kRotateSize = 10 * 1024 * 1024;

// Appends every record to `path` (UTF-8, created if missing, readable and
// writable by its owner only), replacing a file attached before. Throws when
// the file cannot be opened. The file is only appended to until claim_file():
// another instance of the program may still own it.
void open_file(const std::filesystem::path& path, std::uintmax_t rotate_at = kRotateSize);

// For the instance that holds the single-instance lock: empties the attached
// file when it was larger than kMaxSizeAtStart when it was opened, and from
// now on rotates it at its size limit. True when the file was emptied.
// Failures are ignored (the log then keeps growing).
bool claim_file() noexcept;

// Sends standard output and error into the attached file, also after each
// rotation (for a process started without a console).
void send_std_streams_to_file();

// Extra destinations, for tests. The layout of every sink is the log layout.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

void flush();

// One line on standard output, whole: the lines of several threads (the
// channels' console lines, headless events) never run into each other.
void console_line(std::string_view line);

// The layout of one record, for tests that check it.
std::string_view level_name(Level level) noexcept;

}  // namespace ovra::log
