// The stream-mode connection of one app, on one event loop: WebSocket to the
// endpoint the open call handed out, DingTalk's pings echoed, callbacks
// handed on and acknowledged when their handler says so, a replacement
// connection opened on a disconnect notice (at once, or after the back-off
// when notices keep coming; the old socket is kept until its answers in
// flight are acknowledged), a connection silent past the dead-connection
// limit dropped, and every lost connection or failed open call tried again
// with a fresh ticket after a back-off, for as long as the client runs and
// DingTalk does not refuse the credentials.
//
// Every member runs on the loop's thread, except the open calls, which run
// on a thread that `launch` starts for them. Destroy the client before its
// loop: until then the process's clock watcher may post to the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/dingtalk/dingtalk.hpp"
#include "channels/dingtalk/reconnect.hpp"
#include "channels/dingtalk/stream_frames.hpp"
#include "common/asio.hpp"
#include "common/clock_jump.hpp"
#include "common/ws.hpp"

namespace ovra::channels::dingtalk {

// The status texts of a WebSocket that cannot be opened, and of one lost
// and being opened again; the reason follows after ": ".
inline constexpr std::string_view STREAM_RETRY_TEXT = "stream connection failed, 正在重试";
inline constexpr std::string_view STREAM_LOST_TEXT = "stream connection lost, 正在重连";

class StreamClient : public std::enable_shared_from_this<StreamClient> {
 public:
  // Answers a callback later through `done`, which may be called from any
  // thread (once). Returns false when the callback cannot be taken (then it
  // is acknowledged with an error at once).
  using Done = std::function<void(Ack)>;
  using OnCallback = std::function<bool(Callback, Done)>;
  // What one open call gave: a ticket, or why not and whether DingTalk
  // refused us for good.
  struct OpenAttempt {
    std::optional<OpenTicket> ticket;
    std::string why;
    bool refused = false;
  };
  // Makes one open call (a blocking call).
  using OpenCall = std::function<OpenAttempt()>;

  // Runs a blocking job on another thread (one at a time).
  using Launch = std::function<void(std::function<void()>)>;

  StreamClient(net::any_io_executor ex, Launch launch, OpenCall open_call,
               DingTalkOptionsPtr options, OnCallback on_callback);

  // Runs until stop(): asks for a ticket, connects and keeps a connection.
  // Throws the failure OPEN_FAILED_TEXT when an open call is refused.
  net::awaitable<void> run();
  // Ends run(): open connections are closed with a close frame (bounded by
  // the transport's close deadline), others cut. `closed`, when given, runs
  // on the loop once the closing is over. Idempotent: a later call only
  // gets its `closed` run.
  void stop(std::function<void()> closed = {});

  // Told on the loop after every open call (not after a stop).
  std::function<void(const OpenAttempt&)> on_open;
  // Told on the loop when a WebSocket opened, could not be opened, or was
  // lost and is to be opened again (`why` says why). Not for a replaced
  // connection, whose replacement reports instead, nor at stop.
  enum class LinkChange { opened, open_failed, lost };
  std::function<void(LinkChange, const std::string& why)> on_link;

  // Opens a replacement at once (the old connection finishes its answers in
  // flight, then closes), and ends a back-off wait now. For a machine that
  // has just woken up: the connection is probably dead, and nothing tells.
  // The process's clock watcher calls it while run() runs; on the loop.
  void renew();

  // For tests and the benchmark: connections opened so far.
  std::uint64_t connections_opened() const noexcept { return next_link_id_ - 1; }

 private:
  struct Link;
  net::awaitable<OpenAttempt> open_ticket();
  net::awaitable<void> pause(std::chrono::milliseconds d);
  net::awaitable<void> read_loop(std::shared_ptr<Link> link);
  net::awaitable<void> watch(std::shared_ptr<Link> link);
  net::awaitable<void> retire(std::shared_ptr<Link> link);
  void handle_frame(const std::shared_ptr<Link>& link, const std::string& text);
  void send(const std::shared_ptr<Link>& link, std::string frame);
  void wake(const std::shared_ptr<Link>& link);
  void spawn(net::awaitable<void> task);

  net::any_io_executor ex_;
  Launch launch_;
  OpenCall open_call_;
  DingTalkOptionsPtr options_;
  OnCallback on_callback_;
  ReconnectPlan plan_;
  bool stopping_ = false;
  std::uint64_t next_link_id_ = 1;
  std::vector<std::weak_ptr<Link>> links_;
  std::weak_ptr<Link> current_;  // the one run() keeps
  net::steady_timer pause_timer_;
  clock_jump::Watcher::Subscription resume_;
};

}  // namespace ovra::channels::dingtalk
