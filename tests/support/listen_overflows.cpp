/*
 * Measures how many connections the kernel dropped on full listen queues between two moments. A
 * watch takes one reading of the counter when it is constructed and another each time its growth
 * is asked for, so it must exist before the traffic it covers. A failed reading at either end
 * makes the growth unknown.
 */
#include "tests/support/listen_overflows.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ovra::test {

std::optional<std::uint64_t> read_listen_overflows() {
  // Pairs of lines: "TcpExt: Name Name ..." then "TcpExt: 1 2 ...".
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  // Lines are taken two at a time, so a line of names stays paired with its values even when the
  // pair is skipped.
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    n >> name;
    v >> value;
    // Both streams advance in step: "TcpExt: A ListenOverflows" over "TcpExt: 5 7" gives 7 on the
    // second turn.
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") {
        try {
          return std::stoull(value);
        } catch (...) {
          return std::nullopt;
        }
      }
    }
  }
  return std::nullopt;
}

ListenOverflowWatch::ListenOverflowWatch() : start_(read_listen_overflows()) {}

std::optional<std::uint64_t> ListenOverflowWatch::seen() const {
  const auto now = read_listen_overflows();
  if (!start_ || !now) return std::nullopt;
  return *now - *start_;
}

std::uint64_t ListenOverflowWatch::report(std::FILE* out) const {
  const auto n = seen();
  if (!n) {
    std::fprintf(out, "listen overflows during the run: unknown (/proc/net/netstat unreadable)\n");
    return 0;
  }
  std::fprintf(out, "listen overflows during the run: %llu\n", static_cast<unsigned long long>(*n));
  if (*n != 0) {
    std::fflush(out);
    std::fprintf(stderr,
                 "WARNING: %llu connection attempts overflowed a listen queue during this run; clients waited "
                 "for SYN retransmits and the figures above are not the program's (the counter is "
                 "system-wide: another program may have caused them)\n",
                 static_cast<unsigned long long>(*n));
  }
  return *n;
}

}  // namespace ovra::test
