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
  // Appended to only: an oversized log is emptied once the single-instance
  // lock is held (claim_log_file), so that a second start cannot empty the
  // log of the instance that runs.
  log::open_file(file);
  if (!fd_usable(STDOUT_FILENO) || !fd_usable(STDERR_FILENO)) log::send_std_streams_to_file();
  log::info("[Nuvrel] 日志文件: {}", file.string());
}

void claim_log_file() {
  // The path line went into the part just emptied: the fresh log starts with it.
  if (log::claim_file()) log::info("[Nuvrel] 日志文件: {}", paths::log_file_path().string());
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

LockOutcome take_single_instance_lock() {
  const auto path = paths::single_instance_lock_path();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Not a second instance but a data directory we cannot use (read-only,
  // owned by someone else, a folder in the file's place): a failure that a
  // service manager must see, not a quiet exit.
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot open the single-instance lock file " + path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    // No locking facility: run unguarded.
    return e == ENOSYS || e == ENOTSUP ? LockOutcome::unguarded : LockOutcome::held_elsewhere;
  }
  // The descriptor stays open, and the lock held, for the life of the process.
  return LockOutcome::held;
}

void single_instance_lock() {
  if (take_single_instance_lock() == LockOutcome::held_elsewhere) quick_exit(0);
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
