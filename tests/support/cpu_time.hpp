// CPU time as the benchmarks read it: the whole process's, and that of the
// threads of one name (as set_thread_name gives them), from /proc.
#pragma once

#include <string>
#include <vector>

namespace ovra::test {

// CPU seconds of the whole process so far.
double process_cpu_s();
// CPU seconds of this process's live threads named `name` (10 ms ticks).
double thread_cpu_s(const std::string& name);
// The middle value (the upper of the two middle ones); 0 for none.
double median(std::vector<double> v);

}  // namespace ovra::test
