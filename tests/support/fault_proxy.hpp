// A TCP proxy for tests that sits between a client (the program) and a fake
// server and breaks the connections between them, on command or at random
// from a seed:
//
//   reset      both sockets closed with RST, data in flight discarded;
//   stall      nothing forwarded either way for a while (bytes wait in the
//              kernel buffers, as behind a frozen router);
//   delay      every chunk held back for a while before it is forwarded;
//   half_open  one direction's bytes read and thrown away, the other still
//              flowing (random ones for the rest of the connection, since
//              TCP never leaves a hole in a stream; on command for a spell);
//   cut_short  the next chunk of one direction forwarded only in part, then
//              both sockets closed: a frame cut short mid-write.
//
//   FaultProxy proxy({.target_port = fake.port()});
//   ... point the client at "127.0.0.1:" + proxy.port() ...
//   proxy.inject(FaultProxy::Fault::reset);
//
// It listens on 127.0.0.1, port 0, runs one thread for every connection,
// holds at most `max_connections` (more are accepted and closed at once,
// counted as refused) and at most `buffer_limit` bytes per direction (a slow
// reader slows the writer, as TCP does). It stops by itself after
// `lifetime`, closing every connection, and at destruction.
//
// It counts connections and faults, and for each connection how many bytes
// it forwarded to the client and how many of those the client's TCP stack
// acknowledged: bytes that reached the client's kernel are the client's to
// read, whatever happens to the connection afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::test {

class FaultProxy {
 public:
  enum class Fault { reset, stall, delay, half_open, cut_short };
  static constexpr std::size_t kFaultKinds = 5;
  // to_server: from the client to the target; to_client: back.
  enum class Direction { to_server, to_client };
  using ConnId = std::uint64_t;

  struct Options {
    std::uint16_t target_port = 0;  // on 127.0.0.1
    std::size_t max_connections = 64;
    std::size_t buffer_limit = 256 * 1024;
    std::chrono::milliseconds lifetime{std::chrono::hours(2)};
    // Random faults: none without a seed. Each fault goes to one open
    // connection picked at random, one of `kinds`, in a random direction,
    // about every `mean_interval` (uniformly 0.5 to 1.5 times it). A fault
    // due while no connection is open goes to the next one accepted within
    // 2 s.
    std::optional<std::uint32_t> seed;
    std::chrono::milliseconds mean_interval{std::chrono::seconds(5)};
    std::vector<Fault> kinds = {Fault::reset, Fault::stall, Fault::delay, Fault::half_open, Fault::cut_short};
    // How long random stalls and delay spells last, and the hold of each
    // chunk during a delay spell.
    std::chrono::milliseconds spell{std::chrono::seconds(3)};
    std::chrono::milliseconds delay{200};
  };

  explicit FaultProxy(Options options);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:<port>".
  std::string address() const;

  // A fault on one connection (default: the newest open one). `spell` is
  // how long a stall, delay or half-open lasts (default: the options'
  // spell; 0 ends a stall, delay or half-open of that connection at once).
  // False when there is no such open connection.
  bool inject(Fault fault, std::optional<ConnId> conn = std::nullopt, Direction dir = Direction::to_client,
              std::optional<std::chrono::milliseconds> spell = std::nullopt);
  // Forwards `bytes` more bytes of one direction of a connection, then ends
  // it: both sockets closed, with RST when `reset`, else in order. Without
  // `conn` it waits for the next connection accepted and counts from its
  // first byte (a cut of 0 then strikes as the first bytes of that direction
  // arrive, before any is forwarded). Counted and logged as a cut_short, or
  // a reset with `reset`. False when `conn` is not open.
  bool cut_after(std::uint64_t bytes, Direction dir, bool reset = false, std::optional<ConnId> conn = std::nullopt);
  // Random faults on or off (only with a seed; on from the start).
  void set_random(bool on);

  std::vector<ConnId> open_connections() const;
  std::size_t accepted() const;  // connections forwarded, open and ended
  std::size_t refused() const;   // closed at once: over the bound or the target down
  std::size_t faults(Fault kind) const;
  std::size_t faults() const;

  // Bytes forwarded to the client on `conn`, and how many of them its TCP
  // stack acknowledged (the last value seen while the connection was open).
  // Kept for the newest 100,000 connections.
  std::uint64_t forwarded_to_client(ConnId conn) const;
  std::uint64_t delivered_to_client(ConnId conn) const;

  // Called on the proxy thread with every piece forwarded to a client: the
  // connection, the offset of the piece in that direction's stream and its
  // bytes. It must not call back into the proxy. Set it before clients
  // connect.
  void on_to_client(std::function<void(ConnId, std::uint64_t offset, std::string_view bytes)> observer);

  // The newest 10,000 faults, oldest first, with the wall-clock time they
  // struck (to be read beside a log).
  struct FaultRecord {
    std::chrono::system_clock::time_point at;
    ConnId conn = 0;
    Fault kind{};
    Direction dir{};
  };
  std::vector<FaultRecord> fault_log() const;

  static const char* name(Fault fault);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovra::test
