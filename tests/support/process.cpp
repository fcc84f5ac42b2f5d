/*
 * Starts a child in a process group of its own, follows its end through waitpid and kills the
 * whole group; the free functions read figures of a process from /proc. A child can be reaped only
 * once, so running() and kill() set reaped_ when they have collected status_, and running() asks
 * the kernel no more after that. wait_exit() polls running() and then decodes status_.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace ovra::test {

Process::Process(const std::filesystem::path& program, const std::map<std::string, std::string>& env,
                 const std::optional<std::filesystem::path>& output_file, const std::vector<std::string>& args) {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must be complete by now: growing it later could
  // move the strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = program.string();
  std::vector<std::string> arg_strings{prog};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output_file) {
    posix_spawn_file_actions_addopen(&actions, 1, output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Comes after the open, since it copies descriptor 1; both streams then append through the
    // same open file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so kill() also reaches the web view's helper processes.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes the group id, which lets kill() signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&pid_, prog.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + prog);
}

Process::~Process() { kill(); }

bool Process::running() {
  if (reaped_) return false;
  const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    // Checked after running(), so a child that has already ended yields its status even with a
    // limit of 0.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

void Process::kill() {
  if (pid_ <= 0) return;
  if (running()) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  } else {
    ::kill(-pid_, SIGKILL);  // stray helpers of the group, if any
  }
}

std::map<std::string, std::string> base_env() {
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "DISPLAY", "XAUTHORITY", "LANG", "LC_ALL", "TMPDIR", "LD_LIBRARY_PATH",
                           "ASAN_OPTIONS", "UBSAN_OPTIONS", "XDG_RUNTIME_DIR"}) {
    // Variables unset here stay absent in the child instead of becoming empty.
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  env["NO_AT_BRIDGE"] = "1";
  env["GDK_BACKEND"] = "x11";
  return env;
}

long proc_status_field(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The colon stops a name from matching a longer field. atol then skips the blanks and stops at
  // the unit, so "VmRSS:   1234 kB" gives 1234.
  const std::string key = std::string(name) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

int proc_open_files(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  // Skips "." and "..". When a process counts itself, the descriptor opened for this listing is
  // included.
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

}  // namespace ovra::test
