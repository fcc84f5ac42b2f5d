// Listen-queue overflows, for benchmarks that run fake servers.
//
// A server whose accept queue is full drops the client's SYN; the client
// retries after 1 s, 3 s, ... and a benchmark then measures the kernel's
// retransmit timer instead of the program. The kernel counts these drops
// (TcpExt ListenOverflows in /proc/net/netstat) for the whole network
// namespace, so a figure above 0 may also come from other programs running
// at the same time; 0 means no server of ours overflowed.
//
//   ovra::test::ListenOverflowWatch watch;   // before the first connection
//   ... run the benchmark ...
//   watch.report();                          // prints the count, warns if > 0
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

namespace ovra::test {

// The namespace-wide ListenOverflows counter; nullopt when it cannot be read.
std::optional<std::uint64_t> read_listen_overflows();

class ListenOverflowWatch {
 public:
  ListenOverflowWatch();
  // Overflows since construction; nullopt when the counter is unreadable.
  std::optional<std::uint64_t> seen() const;
  // Prints "listen overflows during the run: N" to `out`, and a warning to
  // stderr when N is not 0 (the figures above it are then suspect). Returns
  // N (0 when unreadable).
  std::uint64_t report(std::FILE* out = stdout) const;

 private:
  std::optional<std::uint64_t> start_;
};

}  // namespace ovra::test
