/*
 * Reads the run time of this process's threads from /proc/self/task and prints the medians of
 * benchmark runs as a table. tasks() takes the snapshot that both the lookups by name and
 * ThreadRunWatch build on. In the watch, a sampling thread and the callers of start() and take()
 * share old_ and seen_ under mu_; sample() takes no lock itself, so whoever calls it must hold
 * mu_. A measurement is start(), then the work, then take().
 */
#include "tests/support/long_answer_report.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/cpu_time.hpp"

namespace ovra::test {

namespace {

struct Task {
  std::string name;
  double run_s = 0;
};

// Every live thread by id, with its name and run time.
std::map<std::string, Task> tasks() {
  std::map<std::string, Task> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    Task t;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, t.name);
    std::ifstream sched(task.path() / "schedstat");
    unsigned long long ns = 0;
    // A thread may end between the directory listing and this read; no number comes then, and the
    // thread is left out. The first field of schedstat is time on the CPU in nanoseconds.
    if (!(sched >> ns)) continue;
    t.run_s = static_cast<double>(ns) / 1e9;
    out[task.path().filename().string()] = t;
  }
  return out;
}

}  // namespace

std::map<std::string, double> thread_run_times(const std::string& name) {
  std::map<std::string, double> out;
  for (const auto& [id, t] : tasks())
    if (t.name == name) out[id] = t.run_s;
  return out;
}

double thread_run_s(const std::string& name) {
  double total = 0;
  for (const auto& [id, s] : thread_run_times(name)) total += s;
  return total;
}

// thread_ is the last member declared, so the mutex, the containers and stop_ exist before loop()
// touches them.
ThreadRunWatch::ThreadRunWatch(std::string name) : name_(std::move(name)), thread_([this] { loop(); }) {}

ThreadRunWatch::~ThreadRunWatch() {
  stop_ = true;
  thread_.join();
}

double ThreadRunWatch::own_cpu_s() {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void ThreadRunWatch::start() {
  std::lock_guard g(mu_);
  old_.clear();
  // The watch's own thread is already running here, so it lands in old_ too and is not counted.
  if (name_.empty())
    for (const auto& [id, t] : tasks()) old_.insert(id);
  seen_.clear();
}

double ThreadRunWatch::take() {
  std::lock_guard g(mu_);
  // Picks up run time gained since the loop's latest pass; threads already gone keep the last
  // figure seen.
  sample();
  double total = 0;
  for (const auto& [id, s] : seen_) total += s;
  return total;
}

void ThreadRunWatch::sample() {
  for (const auto& [id, t] : tasks()) {
    if (name_.empty() ? old_.count(id) != 0 : t.name != name_) continue;
    seen_[id] = std::max(seen_[id], t.run_s);
  }
}

void ThreadRunWatch::loop() {
  while (!stop_) {
    {
      // The lock ends before the sleep, so start() and take() can get in between two samples.
      std::lock_guard g(mu_);
      sample();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void print_long_answer_table(const std::vector<ReportColumn>& columns,
                             const std::vector<std::vector<std::vector<double>>>& samples) {
  const char* const labels[] = {"100 KB", "1 MB"};
  // A count's column is as wide as its name and one space.
  const auto width = [](const ReportColumn& c) { return c.kind == ReportColumn::count ? int(c.name.size()) + 1 : 0; };
  std::printf("%-8s", "answer");
  for (const auto& c : columns) {
    if (c.kind == ReportColumn::count) std::printf(" %*s", width(c), c.name.c_str());
    else std::printf(c.kind == ReportColumn::cpu ? " %14s" : " %10s", c.name.c_str());
  }
  std::printf("\n");
  std::vector<std::vector<double>> medians(samples.size(), std::vector<double>(columns.size()));
  for (std::size_t s = 0; s < samples.size() && s < 2; ++s) {
    std::printf("%-8s", labels[s]);
    for (std::size_t k = 0; k < columns.size(); ++k) {
      std::vector<double> v;
      // at() throws when a run holds fewer figures than there are columns.
      for (const auto& run : samples[s]) v.push_back(run.at(k));
      medians[s][k] = median(v);
      const auto& c = columns[k];
      if (c.kind == ReportColumn::count) std::printf(" %*.0f", width(c), medians[s][k]);
      else std::printf(c.kind == ReportColumn::cpu ? " %11.1f ms" : " %7.1f ms", medians[s][k] * 1e3);
    }
    std::printf("\n");
  }
  if (samples.size() < 2) return;
  std::printf("ratio 1 MB / 100 KB:");
  const char* sep = " ";
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const auto& c = columns[k];
    if (c.kind == ReportColumn::wall) continue;
    // Keeps a zero median from dividing: counts of 0 and 5 print the ratio 5.0.
    const double floor = c.kind == ReportColumn::count ? 1.0 : 1e-9;
    std::printf("%s%s %.1f", sep, c.name.c_str(), medians[1][k] / std::max(medians[0][k], floor));
    sep = ", ";
  }
  std::printf("\n");
}

}  // namespace ovra::test
