// The single WebSocket connection of one WeCom AI bot: opening, the auth
// frame, the receive loop and its routing, the application heartbeat,
// reconnecting with capped exponential back-off, and the per-request reply
// queue that waits for WeCom's acknowledgement of every frame.
//
// Thread safety: none needed and none offered. Every member, every callback
// and every coroutine of a manager runs on the event loop whose executor it
// was built with; other threads post their calls to that loop. Destroy a
// manager only after its loop has stopped running; coroutines still pending
// in the loop are then abandoned with it.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/asio.hpp"
#include "common/clock_jump.hpp"
#include "wecom_bot/async.hpp"
#include "wecom_bot/error.hpp"
#include "wecom_bot/logger.hpp"
#include "wecom_bot/takeover.hpp"
#include "wecom_bot/transport.hpp"
#include "wecom_bot/types.hpp"

namespace ovra::wecom {

// Delay before reconnect attempt `attempt` (from 1): base × 2^(attempt−1),
// never above `max_delay`.
long long reconnect_delay_ms(int attempt, long long base_delay, long long max_delay = 30000);

// Where a received frame goes; the first matching rule wins.
enum class FrameRoute {
  push_message,   // cmd aibot_msg_callback
  push_event,     // cmd aibot_event_callback
  reply_ack,      // a reply waits for an acknowledgement of exactly this req_id
  auth_ack,       // req_id starts with "aibot_subscribe"
  heartbeat_ack,  // req_id starts with "ping"
  unknown,
};
FrameRoute route_frame(const WsFrame& frame, const std::function<bool(std::string_view)>& has_pending_ack);

class WsConnectionManager {
 public:
  using TransportFactory = std::function<std::shared_ptr<WsTransport>(const net::any_io_executor&)>;

  WsConnectionManager(net::any_io_executor ex, std::shared_ptr<Logger> logger, int heartbeat_interval = 30000,
                      int reconnect_base_delay = 1000, int max_reconnect_attempts = 10,
                      std::optional<std::string> ws_url = std::nullopt);
  WsConnectionManager(const WsConnectionManager&) = delete;
  WsConnectionManager& operator=(const WsConnectionManager&) = delete;

  void set_credentials(std::string bot_id, std::string bot_secret);

  // Opens the connection, sends the auth frame and starts the receive loop.
  // A failed opening runs the reconnect attempts inside this call, so it
  // returns once a connection has opened or the attempts are used up.
  net::awaitable<void> connect();
  // Writes one frame; fails with "WebSocket not connected, unable to send
  // data" when there is no open connection. The frame is taken by value: the
  // task may first run after the caller's temporary is gone.
  net::awaitable<void> send(WsFrame frame);
  // Queues one reply frame behind the earlier ones of the same request id and
  // returns its acknowledgement frame, or fails (ack error, time-out, queue
  // full, write failure, connection closed).
  net::awaitable<WsFrame> send_reply(std::string req_id, Json body, std::string cmd = std::string(WsCmd::RESPONSE));
  // The same for a frame already in its wire form (see encode_stream_reply),
  // whose headers carry `req_id`.
  net::awaitable<WsFrame> send_encoded_reply(std::string req_id, std::string frame_text);
  // Stops reconnecting and the heartbeat, fails pending replies, and closes
  // the connection in a task on the loop (finished after this returns).
  void disconnect();
  bool is_connected() const;
  // True once no connection is left, not even one still closing after a
  // disconnect().
  bool is_closed() const { return _ws == nullptr; }

  // Callbacks, run synchronously inside the step that raises them; absent
  // ones are skipped. They must not block.
  std::function<void()> on_connected;
  std::function<void()> on_authenticated;
  std::function<void(const std::string& reason)> on_disconnected;
  // Received pushes (and unknown frames), shared: see FramePtr.
  std::function<void(const FramePtr& frame)> on_message;
  std::function<void(int attempt)> on_reconnecting;
  std::function<void(const WeComError& error)> on_error;

  // The seams between routing and the reply queue.
  void _handle_reply_ack(const std::string& req_id, WsFrame frame);
  void _clear_pending_messages(const std::string& reason);

  // Settings that production leaves at their defaults; tests shorten them.
  // 0 or less keeps the default of 5.0 seconds.
  void set_reply_ack_timeout(double seconds);
  void set_close_timeout(std::chrono::milliseconds t) { transport_settings_.close_timeout = t; }
  void set_open_timeout(std::chrono::milliseconds t) { transport_settings_.open_timeout = t; }
  void set_write_timeout(std::chrono::milliseconds t) { transport_settings_.write_timeout = t; }
  void set_transport_factory(TransportFactory f) { transport_factory_ = std::move(f); }
  // The wait before reconnecting after a takeover (default: the back-off's
  // cap, _reconnect_max_delay) and the clock of the takeover count.
  void set_takeover_delay(std::chrono::milliseconds d) { _takeover_delay = d.count(); }
  void set_takeover_clock(TakeoverGuard::Clock clock) { _takeovers = TakeoverGuard(std::move(clock)); }
  // How long a connection checked after a clock jump has to show a sign of
  // life (default 5 s).
  void set_probe_timeout(std::chrono::milliseconds t) { _probe_timeout = t; }

  // The machine seems to have slept (the process's clock watcher calls it
  // on the loop): an open connection gets a heartbeat now and is dropped,
  // and so opened again, when nothing arrives within the probe timeout; a
  // reconnect wait ends now unless it follows a takeover.
  void check_now();

  // Reply acknowledgements that time out in a row with no acknowledgement
  // received in between: the first gets the same heartbeat probe as a clock
  // jump, the _max_ack_timeouts-th drops the connection at once. Frames that
  // leave us while nothing comes back (a half-open connection) would
  // otherwise fail every reply until the heartbeat misses twice. Pushes do
  // not count: with the direction towards WeCom dead they still arrive.
  static constexpr int _max_ack_timeouts = 2;
  int ack_timeouts_in_a_row() const { return _ack_timeouts_in_a_row; }

  // What a caller that lost a reply needs to wait for a usable connection:
  // whether one is open and authenticated, how many authentications there
  // have been (a new connection counts one more), the acknowledgements
  // received so far (proof that our frames reach WeCom; a push is not), and
  // whether disconnect() was called.
  bool is_authenticated() const { return is_connected() && _authenticated; }
  std::uint64_t authentications() const { return _authentications; }
  std::uint64_t frames_received() const { return _frames_received; }
  std::uint64_t acks_received() const { return _acks_received; }
  bool stopping() const { return _is_manual_close; }

  const std::string& ws_url() const { return _ws_url; }
  int reconnect_attempts() const { return _reconnect_attempts; }
  int missed_pong_count() const { return _missed_pong_count; }
  bool heartbeat_running() const { return _heartbeat_task && !_heartbeat_task->done(); }
  std::size_t pending_ack_count() const { return _pending_acks.size(); }
  bool has_pending_ack(const std::string& req_id) const { return _pending_acks.count(req_id) > 0; }
  std::size_t reply_queue_size(const std::string& req_id) const;
  const net::any_io_executor& executor() const { return ex_; }

  static constexpr int _max_missed_pong = 2;
  static constexpr int _reconnect_max_delay = 30000;
  static constexpr std::size_t _max_reply_queue_size = 100;

 private:
  enum class OpenOutcome { opened, failed, stopped };
  struct ReplyItem {
    std::string text;  // the frame's wire form
    Completion<WsFrame> future;
  };
  struct PendingAck {
    Completion<WsFrame> wait;
    std::chrono::steady_clock::time_point deadline;
  };

  net::awaitable<OpenOutcome> _open(std::shared_ptr<TaskCtl> self);
  net::awaitable<void> _reconnect_loop(std::shared_ptr<TaskCtl> self);
  net::awaitable<void> _cleanup_ws(std::shared_ptr<TaskCtl> self);
  net::awaitable<void> _send_auth();
  net::awaitable<void> _send_text(std::string text);
  net::awaitable<void> _receive_loop(std::shared_ptr<TaskCtl> self, std::shared_ptr<WsTransport> ws);
  void _handle_frame(WsFrame&& frame);
  void _start_heartbeat();
  void _stop_heartbeat();
  net::awaitable<void> _heartbeat_loop(std::shared_ptr<TaskCtl> self);
  void _beat();
  net::awaitable<void> _send_heartbeat(int count);
  net::awaitable<void> _close_quietly(std::shared_ptr<WsTransport> ws);
  net::awaitable<void> _async_disconnect(std::shared_ptr<WsTransport> ws, std::shared_ptr<TaskCtl> receive_task);
  net::awaitable<void> _process_reply_queue(std::string req_id);
  void _on_reply_ack_timeout(const std::string& req_id, const Completion<WsFrame>& wait);
  void _arm_ack_timer(std::chrono::steady_clock::time_point due);
  void _expire_reply_acks();
  void _stop_ack_timer();
  void _probe(const std::string& why, const std::string& dead_line);
  void _report_error(const std::string& text, WeComError::Kind kind = WeComError::Kind::general);
  void _spawn(net::awaitable<void> task);

  net::any_io_executor ex_;
  std::shared_ptr<Logger> _logger;
  std::string _ws_url;
  int _heartbeat_interval;
  int _reconnect_base_delay;
  int _max_reconnect_attempts;
  std::shared_ptr<WsTransport> _ws;
  std::shared_ptr<TaskCtl> _heartbeat_task;
  std::shared_ptr<TaskCtl> _receive_task;
  std::shared_ptr<TaskCtl> _connect_task;  // the running connect() call
  // The connection whose heartbeat frame is being written, if any.
  std::shared_ptr<WsTransport> _heartbeat_writing;
  int _reconnect_attempts = 0;
  bool _is_manual_close = false;
  std::string _bot_id;
  std::string _bot_secret;
  int _missed_pong_count = 0;
  // Takeovers: the notice seen on the connection being read, the count over
  // the last minutes, and the wait that the next reconnect must at least
  // keep (0: the back-off alone).
  bool _takeover_noticed = false;
  TakeoverGuard _takeovers;
  long long _takeover_delay = _reconnect_max_delay;
  long long _next_reconnect_floor = 0;

  std::map<std::string, std::deque<std::shared_ptr<ReplyItem>>> _reply_queues;
  std::map<std::string, PendingAck, std::less<>> _pending_acks;
  double _reply_ack_timeout = 5.0;
  // One timer for every acknowledgement deadline of the connection, set for
  // the earliest: a streamed answer sends a frame every few milliseconds,
  // and a timer set and cancelled per frame would cost a system call and a
  // turn of the loop each time.
  net::steady_timer _ack_timer;
  bool _ack_timer_armed = false;
  std::chrono::steady_clock::time_point _ack_timer_due{};
  unsigned _ack_timer_gen = 0;  // tells a replaced wait's late handler from the current one
  std::set<std::string> _processing_queues;

  TransportSettings transport_settings_;
  TransportFactory transport_factory_;

  // The check after a clock jump: frames received so far (any frame is a
  // sign of life), the reconnect wait under way, and the subscription, whose
  // posts find the manager through `_alive`.
  std::uint64_t _frames_received = 0;
  std::chrono::milliseconds _probe_timeout{5000};
  bool _probing = false;
  int _ack_timeouts_in_a_row = 0;
  std::uint64_t _acks_at_ack_timeout = 0;
  // Frames carrying an errcode: acknowledgements of anything we sent, late
  // ones included.
  std::uint64_t _acks_received = 0;
  bool _authenticated = false;
  std::uint64_t _authentications = 0;
  net::steady_timer* _backoff_timer = nullptr;
  bool _backoff_after_takeover = false;
  std::shared_ptr<char> _alive = std::make_shared<char>();
  clock_jump::Watcher::Subscription _resume;
};

}  // namespace ovra::wecom
