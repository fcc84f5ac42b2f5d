/*
 * Reads CPU time from the process clock for the whole process, and from the stat files under
 * /proc/self/task for threads picked by name. Both are running totals, so an interval is the
 * difference of two readings. A median helper reduces repeated samples to one figure.
 */
#include "tests/support/cpu_time.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ovra::test {

double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double thread_cpu_s(const std::string& name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    // A thread that ended since the listing has no readable comm and is skipped. Linux keeps 15
    // characters of a name, so a longer `name` matches nothing.
    if (!std::getline(comm, n) || n != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The last ')' ends the name even if the name contains one.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) continue;
    // The fields after the name, which is in parentheses and may hold spaces.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the pid and the name are already cut off; 14 and 15 are in
    // clock ticks, so 250 ticks at 100 per second add 2.5 s.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace ovra::test
