#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::files {

// Replaces `path` with `content` so that readers see either the old or the
// new file, never a partial one: the text goes to a temporary file in the same
// folder (mode `mode`), is flushed to disk and renamed over `path`. Throws
// std::system_error on failure; the old file is then untouched.
void write_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);

// The whole file, or nullopt when it does not exist. Throws on other errors.
std::optional<std::string> read_all(const std::filesystem::path& path);

// The environment variable, or nullopt when it is not set at all.
std::optional<std::string> env(const char* name);

// Folder of the running executable.
std::filesystem::path executable_dir();

}  // namespace ovra::files
