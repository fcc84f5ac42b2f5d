// A loopback event-stream server that sends a fixed number of events per
// request at a steady pace, all streams on one thread, for benchmarks.
//
// A thread per stream that sleeps between lines (cpp-httplib's model) costs
// a thread wake-up per line for every open stream; with a hundred streams at
// once the fake then competes for the CPU with the program it measures. Here
// each stream is a coroutine with a timer on one event loop.
//
// Every request, whatever its target, gets "200 OK" with a chunked
// text/event-stream body of `lines` events, the n-th (from 1) n × `pace`
// after the response head, then the end of the body and a closed
// connection. The event text comes from `event(index)`, called right before
// its write, so it may stamp the time it leaves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ovra::test {

class PacedSseServer {
 public:
  struct Options {
    int lines = 50;
    std::chrono::milliseconds pace{10};
    // The whole text of event `index` (from 0), "data: ...\n\n" included.
    std::function<std::string(int index)> event;
  };

  // Listens on 127.0.0.1 and a free port with a backlog of kListenBacklog,
  // and serves on a thread of its own. Throws when no port can be bound.
  explicit PacedSseServer(Options options);
  // Stops the thread; open streams end unfinished.
  ~PacedSseServer();
  PacedSseServer(const PacedSseServer&) = delete;
  PacedSseServer& operator=(const PacedSseServer&) = delete;

  // "http://127.0.0.1:{port}".
  std::string origin() const;
  int streams_started() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovra::test
