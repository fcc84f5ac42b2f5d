#include "app/startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "app/defaults.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace ovra::app {
namespace {

bool fd_usable(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::mutex& user_data_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::string text_for_save(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  return json::str_of(*v);
}

}  // namespace

void setup_logging() {
  const auto dir = paths::log_dir();
  std::filesystem::create_directories(dir);
  const auto file = paths::log_file_path();
  log::truncate_if_oversized(file);
  log::open_file(file);
  if (!fd_usable(STDOUT_FILENO) || !fd_usable(STDERR_FILENO)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      if (fd != STDOUT_FILENO && fd != STDERR_FILENO) ::close(fd);
    }
  }
  log::info("[Nuvrel] 日志文件: {}", file.string());
}

void load_web_env(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  bool complete = true;
  while (std::getline(in, line)) {
    if (!text::is_valid_utf8(line)) {
      complete = false;
      break;
    }
    const std::string trimmed = text::trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const auto eq = trimmed.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string key = text::trim(std::string_view(trimmed).substr(0, eq));
    std::string value = text::trim(std::string_view(trimmed).substr(eq + 1));
    if (!value.empty() && ((value.front() == '"' && value.back() == '"') ||
                           (value.front() == '\'' && value.back() == '\''))) {
      value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
    }
    if (key.empty() || key.find('=') != std::string::npos) continue;
    if (std::getenv(key.c_str()) == nullptr) ::setenv(key.c_str(), value.c_str(), 0);
  }
  if (in.bad()) complete = false;
  if (!complete) return;
  const std::pair<const char*, const char*> mappings[] = {
      {"API_BASE_URL", "NEXT_PUBLIC_API_BASE_URL"},
      {"PLATFORM", "NEXT_PUBLIC_PLATFORM"},
      {"DEFAULT_AGENT_ID", "NEXT_PUBLIC_AGENT_ITEM_ID"},
  };
  for (const auto& [target, source] : mappings) {
    const char* src = std::getenv(source);
    if (std::getenv(target) == nullptr && src != nullptr && *src != '\0') ::setenv(target, src, 0);
  }
}

void single_instance_lock() {
  const auto path = paths::single_instance_lock_path();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) quick_exit(0);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == ENOSYS || errno == ENOTSUP) {
      ::close(fd);  // no locking facility: run unguarded
      return;
    }
    ::close(fd);
    quick_exit(0);
  }
  // The descriptor stays open, and the lock held, for the life of the process.
}

std::string page_address(const std::string& login_token) {
  const std::string configured = text::trim(files::env("WEBVIEW_URL").value_or(""));
  if (!configured.empty()) return configured;
  return std::string(defaults::kFrontEndUrl) + "?token=" + login_token;
}

std::filesystem::path resolved_user_data_path() {
  const auto path = std::filesystem::absolute(paths::get_user_data_path());
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : resolved;
}

Json read_user_data() {
  const std::filesystem::path path = resolved_user_data_path();
  std::lock_guard lock(user_data_mutex());
  try {
    auto content = files::read_all(path);
    if (!content) return Json::object();
    auto parsed = json::parse(*content);
    if (!parsed) throw std::runtime_error("invalid JSON or not UTF-8");
    if (!parsed->is_object()) return Json::object();
    return std::move(*parsed);
  } catch (const std::exception& e) {
    log::warning("[Nuvrel] load_user_data 读取失败 path={} err={}", path.string(), e.what());
    return Json::object();
  }
}

void save_user_data(const Json* user_id, const Json* token) {
  const auto path = paths::get_user_data_path();
  std::filesystem::create_directories(path.parent_path());
  Json record = Json::object();
  record["userId"] = text_for_save(user_id);
  record["token"] = text_for_save(token);
  std::lock_guard lock(user_data_mutex());
  // A file that is there but cannot be read is not ours to replace blindly:
  // it may be a folder, another kind of file, or a disk failing under us.
  try {
    (void)files::read_all(path);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "user data file " + path.string() + " cannot be read; it is left unchanged");
  }
  files::write_atomic(path, json::dump_line(record));
}

std::string login_token_of(const Json& user_data) {
  const Json* token = json::find(user_data, "token");
  return token != nullptr && token->is_string() ? token->get<std::string>() : std::string();
}

void remove_leftover_temporaries() {
  const std::vector<std::string> ours = {
      paths::get_user_data_path().filename().string(),
      paths::get_credentials_path().filename().string(),
      paths::get_wecom_credentials_path().filename().string(),
      paths::get_dingtalk_credentials_path().filename().string(),
      paths::get_wechat_credentials_path().filename().string(),
  };
  const std::size_t removed = files::remove_leftover_temporaries(paths::get_data_dir(), ours);
  if (removed > 0) log::info("[Nuvrel] 已删除 {} 个中断保存留下的临时文件", removed);
}

void quick_exit(int status) {
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace ovra::app
