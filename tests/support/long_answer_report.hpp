// What the long-answer benchmarks of the channels share: the answer sizes
// they measure, the scheduler's run time of threads, a watch over threads
// that live only as long as one answer, and the table of medians they print.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ovra::test {

// The two answer sizes, in bytes; the table names them "100 KB" and "1 MB".
inline const std::vector<std::size_t> kLongAnswerSizes = {100'000, 1'000'000};

// Run time in seconds of this process's live threads named `name`, by thread
// id, from the scheduler's own account (nanoseconds, unlike the ticks of
// stat).
std::map<std::string, double> thread_run_times(const std::string& name);
// Their sum.
double thread_run_s(const std::string& name);

// Follows threads that may end before they can be read: the last run time
// seen of each, sampled every millisecond. With a name, the threads of that
// name; without, every thread that appears after start().
class ThreadRunWatch {
 public:
  explicit ThreadRunWatch(std::string name = {});
  ~ThreadRunWatch();
  ThreadRunWatch(const ThreadRunWatch&) = delete;
  ThreadRunWatch& operator=(const ThreadRunWatch&) = delete;

  // CPU seconds of the watch's own thread, which the process's figures
  // must not count.
  double own_cpu_s();
  // Forgets what was seen (without a name: the threads alive now are left
  // out from here on).
  void start();
  // The run time of the threads seen since start().
  double take();

 private:
  void sample();
  void loop();

  const std::string name_;
  std::mutex mu_;
  std::set<std::string> old_;
  std::map<std::string, double> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One column of the table: CPU seconds and the wall time print in ms, counts
// as whole numbers; all but the wall time get a ratio 1 MB / 100 KB.
struct ReportColumn {
  enum Kind { cpu, wall, count };
  Kind kind;
  std::string name;
};

// Prints the header, one row of medians per size and the line of ratios.
// samples[size][run][column], sizes as in kLongAnswerSizes.
void print_long_answer_table(const std::vector<ReportColumn>& columns,
                             const std::vector<std::vector<std::vector<double>>>& samples);

}  // namespace ovra::test
