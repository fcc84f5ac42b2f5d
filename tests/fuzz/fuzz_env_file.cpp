// .env.local with any content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/startup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("ovra-fuzz-env-" + std::to_string(::getpid()) + ".local");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Each input starts from an empty environment, so variables set by one do
  // not pile up or mask the next.
  ::clearenv();
  ovra::app::load_web_env(file);
  return 0;
}
