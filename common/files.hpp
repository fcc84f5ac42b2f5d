#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::files {

// Replaces `path` with `content` so that readers see either the old or the
// new file, never a partial one: the text goes to a temporary file in the same
// folder (mode `mode`), is flushed to disk and renamed over `path`, and the
// folder is flushed too, so that a power loss cannot undo the rename. Throws
// std::system_error on failure; the old file is then untouched.
void write_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);

// Renames `path` to "<name>.damaged-<UTC time>" in the same folder (time as
// 20261216T014500Z, "-2", "-3"... added when that name is taken) and makes it
// owner-only, so that a file the program cannot read as expected survives
// the save that replaces it. Returns the new path. Throws std::system_error
// when it cannot be moved.
std::filesystem::path move_aside_damaged(const std::filesystem::path& path,
                                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// True when `name` is a temporary file that write_atomic makes for the file
// named `target` (".<target>.<digits>.tmp").
bool is_temporary_of(std::string_view name, std::string_view target);

// Removes from `dir` the regular files that write_atomic left behind for the
// files named in `targets` (a process killed mid-write leaves them, with
// whatever secrets they held). Nothing else is touched; failures are ignored.
// Returns how many were removed. Only safe while no other process writes
// these files (callers hold the single-instance lock).
std::size_t remove_leftover_temporaries(const std::filesystem::path& dir, const std::vector<std::string>& targets);

// The whole file, or nullopt when it does not exist. Any other failure (no
// permission, an I/O error, too many open files, a folder or another kind of
// file in its place) throws std::system_error naming the path.
std::optional<std::string> read_all(const std::filesystem::path& path);

// The environment variable, or nullopt when it is not set at all.
std::optional<std::string> env(const char* name);

// A setting in whole seconds from the environment, for limits that tests
// and diagnostics shorten: the value of `name` when it is an integer from 1
// to `max`, else `fallback`. A value that is set but out of that range is
// ignored with a warning in the log.
std::chrono::seconds seconds_setting(const char* name, std::chrono::seconds fallback, std::chrono::seconds max);

// Folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace ovra::files
