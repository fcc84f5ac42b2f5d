/*
 * Works out where the program keeps its files: credentials, user data and the instance lock sit
 * under get_data_dir(), which is worked out afresh on each call, while the log has its own folder
 * under the home directory.
 */
#include "common/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/text.hpp"

namespace ovra::paths {

std::filesystem::path program_dir() { return files::executable_dir(); }

// A CMakeCache.txt beside the executable marks a build tree; a failed lookup counts as no.
bool is_development_run() {
  std::error_code ec;
  return std::filesystem::is_regular_file(program_dir() / "CMakeCache.txt", ec);
}

std::filesystem::path home_dir() {
  // An empty HOME counts as unset, otherwise the paths built on it would turn relative.
  if (auto h = files::env("HOME"); h && !h->empty()) return *h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::filesystem::current_path();
}

std::filesystem::path env_file_path() { return program_dir().parent_path() / ".env.local"; }

// Not created here, unlike the data directory: opening the log creates the file but not its
// folder.
std::filesystem::path log_dir() { return home_dir() / ".nuvrel"; }
std::filesystem::path log_file_path() { return log_dir() / "client.log"; }

std::filesystem::path get_data_dir() {
  std::filesystem::path dir;
  const std::string configured = text::trim(files::env("FEISHU_CLIENT_DATA_DIR").value_or(""));
  if (!configured.empty()) {
    dir = configured;
  } else if (!is_development_run()) {
#ifdef __APPLE__
    dir = home_dir() / "Library" / "Application Support" / "nuvrel" / "ovra-client";
#else
    dir = home_dir() / ".local" / "share" / "nuvrel" / "ovra-client";
#endif
  } else {
    dir = program_dir() / "data";
  }
  // Throws on failure, so the path getters below can throw too; an existing directory is fine.
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path get_credentials_path() { return get_data_dir() / "feishu_credentials.json"; }
std::filesystem::path get_wecom_credentials_path() { return get_data_dir() / "wecom_credentials.json"; }
std::filesystem::path get_dingtalk_credentials_path() { return get_data_dir() / "dingtalk_credentials.json"; }
std::filesystem::path get_wechat_credentials_path() { return get_data_dir() / "wechat_credentials.json"; }
std::filesystem::path get_user_data_path() { return get_data_dir() / "user_data.json"; }
std::filesystem::path single_instance_lock_path() { return get_data_dir() / ".webview_single_instance.lock"; }

}  // namespace ovra::paths
