// The WebSocket side of the fake DingTalk (private to fake_dingtalk), on the
// shared loopback WebSocket server: it accepts only unused tickets, sends
// frames to its connections and hands on what they send.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fake_dingtalk/fake_dingtalk.hpp"

namespace ovra::test {

struct FakeDingTalk::Stream {
  // `accept_ticket` is asked once per upgrade (true: the ticket is valid and
  // is now used up); `on_frame` gets every text a connection sends.
  Stream(std::function<bool(const std::string& ticket)> accept_ticket,
         std::function<void(std::size_t conn, const std::string& text)> on_frame);
  ~Stream();

  int port() const;
  std::size_t open_connections() const;
  std::size_t accepted_connections() const;
  // `conn`: an index into the accepted connections; none: the newest open
  // one. Frames to a connection that is gone are dropped.
  void send(std::string text, std::optional<std::size_t> conn);
  void close(std::optional<std::size_t> conn);
  void drop(std::optional<std::size_t> conn);
  // The codes of the close frames clients sent, in order.
  std::vector<int> client_close_codes() const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace ovra::test
