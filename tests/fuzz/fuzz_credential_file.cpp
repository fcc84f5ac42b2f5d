// Credential files and user_data.json with any content: every reading
// operation, and a save on top of what was read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/startup.hpp"
#include "channels/credential_store.hpp"
#include "common/log.hpp"

namespace {

const std::filesystem::path& dir() {
  static const std::filesystem::path d = [] {
    auto p = std::filesystem::temp_directory_path() / ("ovra-fuzz-store-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    ::setenv("FEISHU_CLIENT_DATA_DIR", p.c_str(), 1);
    return p;
  }();
  return d;
}

void put(const std::filesystem::path& p, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovra::channels;
  if (size == 0) return 0;
  // The first byte picks the channel; the rest is the file.
  const StoreParams* all[] = {&FEISHU_STORE, &WECOM_STORE, &DINGTALK_STORE, &WECHAT_STORE};
  const StoreParams& params = *all[data[0] % 4];
  const auto file = dir() / std::string(params.file_name);
  put(file, data + 1, size - 1);
  CredentialStore store(params, [file] { return file; });
  (void)store.get("");
  (void)store.get("A");
  (void)store.startup_list();
  (void)store.active_credential();
  store.save("A", "id", "secret");
  (void)store.startup_list();
  // The save keeps a file it could not read as a damaged copy beside it.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(".damaged-") != std::string::npos) std::filesystem::remove(it->path(), ec);

  put(dir() / "user_data.json", data + 1, size - 1);
  (void)ovra::app::read_user_data();
  return 0;
}
