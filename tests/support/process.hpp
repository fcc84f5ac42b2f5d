// Runs a program in a child process with a chosen environment, for tests of
// the real executable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovra::test {

class Process {
 public:
  // `env` is the whole environment of the child (nothing is inherited).
  // Standard output and error go to `output_file` when given.
  Process(const std::filesystem::path& program, const std::map<std::string, std::string>& env,
          const std::optional<std::filesystem::path>& output_file = std::nullopt,
          const std::vector<std::string>& args = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Exit status once the child ended by itself within `limit`; nullopt when it
  // still runs (or was killed by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  void kill();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// The variables a child needs to reach the X display and find its libraries.
std::map<std::string, std::string> base_env();

// A number field of /proc/<pid>/status ("Threads", "VmRSS" in KiB), or -1
// when the process or the field is gone.
long proc_status_field(pid_t pid, const char* name);
// Open file descriptors of the process, or -1 when it is gone.
int proc_open_files(pid_t pid);

}  // namespace ovra::test
