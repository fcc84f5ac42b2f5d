// Cost of the handled-message store per message: new ids recorded (one
// journal line each, compactions included), duplicates checked, and the
// reopening of a full journal at start-up.
//
//   bench_handled_store [ids=200000] [max entries=100000]
//
// The journal goes to a temp folder (on this machine's disk, not tmpfs, when
// TMPDIR points there).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "channels/handled_store.hpp"
#include "tests/support/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// An id of the length Feishu's have ("om_" and 32 hex digits).
std::string id_of(long i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "om_%032lx", i);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovra;
  const long total = argc > 1 ? std::atol(argv[1]) : 200'000;
  const long max_entries = argc > 2 ? std::atol(argv[2]) : static_cast<long>(channels::HANDLED_MAX_ENTRIES);
  if (total <= 0 || max_entries <= 0) {
    std::fprintf(stderr, "usage: bench_handled_store [ids] [max entries]\n");
    return 2;
  }
  test::TempDir dir;
  const auto path = dir / "feishu_handled.log";
  channels::HandledStore::Options options;
  options.max_entries = static_cast<std::size_t>(max_entries);

  long firsts = 0, duplicates = 0;
  {
    channels::HandledStore store(path, options);
    auto t0 = Clock::now();
    for (long i = 0; i < total; ++i)
      if (store.mark("cli_a1b2c3d4e5f6", id_of(i)) == channels::HandledStore::Mark::first) ++firsts;
    const double record_s = seconds_since(t0);

    // The last max_entries ids are remembered: these are the duplicates.
    const long from = total > max_entries ? total - max_entries : 0;
    t0 = Clock::now();
    for (long i = from; i < total; ++i)
      if (store.mark("cli_a1b2c3d4e5f6", id_of(i)) == channels::HandledStore::Mark::duplicate) ++duplicates;
    const double check_s = seconds_since(t0);

    std::printf("recorded   %ld new ids in %.3f s: %.0f ids/s (journal %zu lines, %ju bytes)\n", firsts, record_s,
                firsts / record_s, store.journal_lines(), static_cast<std::uintmax_t>(std::filesystem::file_size(path)));
    std::printf("checked    %ld duplicates in %.3f s: %.0f ids/s\n", duplicates, check_s, duplicates / check_s);
  }
  const auto t0 = Clock::now();
  channels::HandledStore reopened(path, options);
  const std::size_t live = reopened.size();
  std::printf("reopened   %zu live ids in %.3f s\n", live, seconds_since(t0));
  std::printf("peak RSS   %ld KiB\n", peak_rss_kib());
  return firsts == total && live == static_cast<std::size_t>(std::min(total, max_entries)) ? 0 : 1;
}
