// The console page's files (console/), embedded into the program at build
// time by embed_console.cmake.
#pragma once

#include <string_view>

namespace ovra::sim {

struct ConsoleAsset {
  std::string_view path;  // as served: "/", "/console.js", ...
  std::string_view content_type;
  std::string_view body;
};

// nullptr when no file is served under `path`.
const ConsoleAsset* find_console_asset(std::string_view path);

}  // namespace ovra::sim
