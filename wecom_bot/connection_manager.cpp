#include "wecom_bot/connection_manager.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/text.hpp"

namespace ovra::wecom {

long long reconnect_delay_ms(int attempt, long long base_delay, long long max_delay) {
  long long delay = base_delay;
  for (int i = 1; i < attempt && delay < max_delay; ++i) delay *= 2;
  return delay < max_delay ? delay : max_delay;
}

FrameRoute route_frame(const WsFrame& frame, const std::function<bool(std::string_view)>& has_pending_ack) {
  const std::string_view cmd = string_member_view(frame, "cmd");
  if (cmd == WsCmd::CALLBACK) return FrameRoute::push_message;
  if (cmd == WsCmd::EVENT_CALLBACK) return FrameRoute::push_event;
  const std::string_view req_id = req_id_view(frame);
  if (has_pending_ack && has_pending_ack(req_id)) return FrameRoute::reply_ack;
  if (text::starts_with(req_id, WsCmd::SUBSCRIBE)) return FrameRoute::auth_ack;
  if (text::starts_with(req_id, WsCmd::HEARTBEAT)) return FrameRoute::heartbeat_ack;
  return FrameRoute::unknown;
}

WsConnectionManager::WsConnectionManager(net::any_io_executor ex, std::shared_ptr<Logger> logger,
                                         int heartbeat_interval, int reconnect_base_delay,
                                         int max_reconnect_attempts, std::optional<std::string> ws_url)
    : ex_(std::move(ex)),
      _logger(logger ? std::move(logger) : std::make_shared<DefaultLogger>()),
      _ws_url(ws_url && !ws_url->empty() ? *ws_url : std::string(DEFAULT_WS_URL)),
      _heartbeat_interval(heartbeat_interval > 0 ? heartbeat_interval : 30000),
      _reconnect_base_delay(reconnect_base_delay > 0 ? reconnect_base_delay : 1000),
      _max_reconnect_attempts(max_reconnect_attempts),
      _ack_timer(ex_) {
  _resume = clock_jump::Watcher::instance().subscribe(
      [this, ex = ex_, alive = std::weak_ptr<char>(_alive)](std::chrono::milliseconds) {
        // Runs on the loop, which runs only while the manager exists.
        net::post(ex, [this, alive] {
          if (alive.lock()) check_now();
        });
      });
  // An interval of 0 or less would spin the loop: the default takes its place.
  if (heartbeat_interval <= 0)
    _logger->warn("heartbeat_interval must be positive (got " + std::to_string(heartbeat_interval) +
                  "), using 30000ms");
  if (reconnect_base_delay <= 0)
    _logger->warn("reconnect_interval must be positive (got " + std::to_string(reconnect_base_delay) +
                  "), using 1000ms");
}

void WsConnectionManager::set_reply_ack_timeout(double seconds) {
  _reply_ack_timeout = seconds > 0 ? seconds : 5.0;
}

void WsConnectionManager::set_credentials(std::string bot_id, std::string bot_secret) {
  _bot_id = std::move(bot_id);
  _bot_secret = std::move(bot_secret);
}

bool WsConnectionManager::is_connected() const { return _ws && _ws->is_open(); }

std::size_t WsConnectionManager::reply_queue_size(const std::string& req_id) const {
  const auto it = _reply_queues.find(req_id);
  return it == _reply_queues.end() ? 0 : it->second.size();
}

void WsConnectionManager::_spawn(net::awaitable<void> task) {
  auto logger = _logger;
  spawn(ex_, std::move(task), [logger](std::exception_ptr e) {
    logger->error("Unexpected failure in a background task: " + error_text(e));
  });
}

void WsConnectionManager::_report_error(const std::string& text, WeComError::Kind kind) {
  if (on_error) on_error(WeComError(text, kind));
}

// ---- connecting ----

net::awaitable<void> WsConnectionManager::connect() {
  // The call runs as a task of its own, so that disconnect() can end it in
  // the middle of an opening or a back-off wait.
  auto task = std::make_shared<TaskCtl>(ex_);
  _connect_task = task;
  _takeovers.clear();  // the owner wants the bot again, whoever had it
  _next_reconnect_floor = 0;
  const auto outcome = co_await _open(task);
  if (outcome == OpenOutcome::failed && !task->cancelled()) co_await _reconnect_loop(task);
  task->finish();
  if (_connect_task == task) _connect_task.reset();
}

net::awaitable<WsConnectionManager::OpenOutcome> WsConnectionManager::_open(std::shared_ptr<TaskCtl> self) {
  _is_manual_close = false;
  co_await _cleanup_ws(self);
  if (self && self->cancelled()) co_return OpenOutcome::stopped;
  _logger->info("Connecting to WebSocket: " + _ws_url + "...");

  auto ws = transport_factory_ ? transport_factory_(ex_) : make_ws_transport(ex_, transport_settings_);
  try {
    if (self) self->set_interrupt([ws] { ws->cancel(); });
    co_await ws->open(_ws_url);
    if (self) self->clear_interrupt();
  } catch (const std::exception& e) {
    if (self) self->clear_interrupt();
    if (self && self->cancelled()) co_return OpenOutcome::stopped;
    _logger->error(std::string("Failed to create WebSocket connection: ") + e.what());
    _report_error(e.what());
    co_return OpenOutcome::failed;
  }
  if (self && self->cancelled()) {
    ws->cancel();
    co_return OpenOutcome::stopped;
  }
  if (_is_manual_close) {
    // disconnect() came while the opening was under way: do not start a
    // connection nobody wants any more.
    co_await ws->close(1000, "Manual disconnect");
    co_return OpenOutcome::stopped;
  }
  try {
    _ws = ws;
    _reconnect_attempts = 0;
    _missed_pong_count = 0;
    _ack_timeouts_in_a_row = 0;
    _authenticated = false;
    _logger->info("WebSocket connection established, sending auth...");
    if (on_connected) on_connected();
    co_await _send_auth();
    if (_is_manual_close || (self && self->cancelled())) {
      // A disconnect, or a connect that retires this reconnect, came while
      // the auth frame was being written; it closes this connection itself.
      // A receive loop started now would report that close as a lost
      // connection, and one that outlived its canceller would reconnect.
      co_return OpenOutcome::stopped;
    }
    auto task = std::make_shared<TaskCtl>(ex_);
    _receive_task = task;
    _spawn(_receive_loop(task, ws));
  } catch (const std::exception& e) {
    _logger->error(std::string("Failed to create WebSocket connection: ") + e.what());
    _report_error(e.what());
    co_return OpenOutcome::failed;
  }
  co_return OpenOutcome::opened;
}

net::awaitable<void> WsConnectionManager::_reconnect_loop(std::shared_ptr<TaskCtl> self) {
  // One loop for a whole outage: each failed opening comes back here instead
  // of nesting a new reconnect inside the previous one.
  for (;;) {
    if (_max_reconnect_attempts != -1 && _reconnect_attempts >= _max_reconnect_attempts) {
      _logger->error("Max reconnect attempts reached (" + std::to_string(_max_reconnect_attempts) + "), giving up");
      _report_error("Max reconnect attempts exceeded");
      co_return;
    }
    const int n = ++_reconnect_attempts;
    // After a takeover the other client gets time before we take the bot back.
    const long long delay =
        std::max(reconnect_delay_ms(n, _reconnect_base_delay, _reconnect_max_delay), _next_reconnect_floor);
    _backoff_after_takeover = _next_reconnect_floor > 0;
    _next_reconnect_floor = 0;
    _logger->info("Reconnecting in " + std::to_string(delay) + "ms (attempt " + std::to_string(n) + ")...");
    if (on_reconnecting) on_reconnecting(n);

    net::steady_timer timer(ex_);
    timer.expires_after(std::chrono::milliseconds(delay));
    if (self) self->set_interrupt([&timer] { timer.cancel(); });
    _backoff_timer = &timer;
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (_backoff_timer == &timer) _backoff_timer = nullptr;
    if (self) {
      self->clear_interrupt();
      if (self->cancelled()) co_return;
    }
    if (_is_manual_close) co_return;
    const auto outcome = co_await _open(self);
    if (outcome != OpenOutcome::failed) co_return;
  }
}

net::awaitable<void> WsConnectionManager::_cleanup_ws(std::shared_ptr<TaskCtl> self) {
  if (_receive_task && !_receive_task->done() && _receive_task != self) {
    auto task = _receive_task;
    task->cancel();
    co_await task->join();
  }
  // A reconnect running on the receive task itself goes on and stays the
  // receive task (so a later cleanup can still stop it) until the new
  // connection gets a receive task of its own; this one ends after that.
  if (_receive_task != self) _receive_task.reset();
  if (_ws) {
    auto ws = std::move(_ws);
    _ws.reset();
    co_await ws->close(1000, "");
  }
}

net::awaitable<void> WsConnectionManager::_send_auth() {
  try {
    co_await send(make_auth_frame(_bot_id, _bot_secret));
    _logger->info("Auth frame sent");
  } catch (const std::exception& e) {
    _logger->error(std::string("Failed to send auth frame: ") + e.what());
  }
}

// ---- receiving ----

net::awaitable<void> WsConnectionManager::_receive_loop(std::shared_ptr<TaskCtl> self,
                                                        std::shared_ptr<WsTransport> ws) {
  // Why the connection is over, once it is; a wanted connection that ends in
  // any way but our own stop goes through the close handling and reconnects,
  // since a bot whose receive loop just ended would stay deaf for good.
  std::optional<std::string> lost;
  bool closed_by_peer = false;
  bool gave_up = false;  // taken over too often: not coming back
  _takeover_noticed = false;
  const auto failed = [&](const std::string& error) {
    _logger->error("WebSocket error: " + error);
    _report_error(error);
    lost = error;
  };
  try {
    while (!self->cancelled()) {
      self->set_interrupt([ws] { ws->cancel(); }, /*soft_ok=*/false);
      ReadResult r = co_await ws->read();
      self->clear_interrupt();
      if (self->cancelled()) break;

      if (r.status == ReadResult::Status::message) {
        ++_frames_received;
        // A binary message that is not UTF-8 is skipped like text that is
        // not JSON; ending the loop on it would leave the bot deaf for good.
        std::optional<Json> frame;
        if (r.binary && !text::is_valid_utf8(r.data)) {
          _logger->error("Failed to parse WebSocket message: binary message is not valid UTF-8");
          continue;
        }
        frame = json::parse(r.data);
        if (!frame) {
          _logger->error("Failed to parse WebSocket message: invalid JSON: " + text::shorten(r.data, 200));
          continue;
        }
        try {
          _handle_frame(std::move(*frame));
        } catch (const std::exception& e) {
          failed(e.what());
          break;
        }
        if (_takeover_noticed) {
          // The server stops sending here and closes the socket soon; it may
          // also leave it half open, so we end it ourselves.
          _takeover_noticed = false;
          lost = "taken over by a newer connection of this bot";
          gave_up = _takeovers.record();
          _logger->warn("Connection taken over by a newer connection of this bot (" +
                        std::to_string(_takeovers.recent()) + " within " +
                        std::to_string(TAKEOVER_WINDOW.count()) + " minutes)");
          if (!gave_up) _next_reconnect_floor = _takeover_delay;
          break;
        }
        continue;
      }
      if (r.status == ReadResult::Status::closed) {
        lost = r.reason.empty() ? "code: " + std::to_string(r.close_code) : r.reason;
        closed_by_peer = true;
        _logger->warn("WebSocket connection closed: " + *lost);
        break;
      }
      if (r.status == ReadResult::Status::failed) {
        failed(r.error.empty() ? std::string("read failed") : r.error);
        break;
      }
      // A read cancelled by nobody here: the transport ended under us
      // without a close frame, an abnormal closure.
      lost = "code: 1006";
      _logger->warn("WebSocket connection closed: " + *lost);
      break;
    }
  } catch (const std::exception& e) {
    failed(e.what());
  }
  if (lost && !self->cancelled()) {
    // A connection we stopped reading is of no use: let it go, so that the
    // server sees it end and nothing more is written into it.
    if (!closed_by_peer) ws->cancel();
    try {
      _stop_heartbeat();
      _clear_pending_messages("WebSocket connection closed (" + *lost + ")");
      if (on_disconnected) on_disconnected(*lost);
    } catch (const std::exception& e) {
      _logger->error(std::string("WebSocket error: ") + e.what());
    }
    if (gave_up) {
      const std::string text = "Connection taken over by another client " + std::to_string(TAKEOVER_LIMIT) +
                               " times within " + std::to_string(TAKEOVER_WINDOW.count()) +
                               " minutes, not reconnecting";
      _logger->error(text);
      _report_error(text, WeComError::Kind::takeover);
    } else if (!_is_manual_close && !self->cancelled()) {
      try {
        co_await _reconnect_loop(self);
      } catch (const std::exception& e) {
        _logger->error(std::string("Reconnecting failed: ") + e.what());
      }
    }
  }
  self->finish();
}

void WsConnectionManager::_handle_frame(WsFrame&& frame) {
  const auto body_text = [&frame] {
    const Json* body = json::find(frame, "body");
    return encode_frame(body ? *body : Json::object());
  };
  const std::string req_id = req_id_of(frame);
  if (json::find(frame, "errcode") != nullptr) ++_acks_received;
  switch (route_frame(frame, [this](std::string_view id) { return _pending_acks.count(id) > 0; })) {
    case FrameRoute::push_message:
      if (_logger->enabled(LogLevel::debug)) _logger->debug("Received push message: " + body_text());
      if (on_message) on_message(std::make_shared<const WsFrame>(std::move(frame)));
      return;
    case FrameRoute::push_event:
      if (_logger->enabled(LogLevel::debug)) _logger->debug("Received event callback: " + body_text());
      if (is_takeover_notice(frame)) _takeover_noticed = true;
      if (on_message) on_message(std::make_shared<const WsFrame>(std::move(frame)));
      return;
    case FrameRoute::reply_ack:
      _handle_reply_ack(req_id, std::move(frame));
      return;
    case FrameRoute::auth_ack:
      if (!errcode_ok(frame)) {
        _logger->error("Authentication failed: errcode=" + errcode_text(frame) + ", errmsg=" + errmsg_text(frame));
        _report_error("Authentication failed: " + errmsg_text(frame) + " (code: " + errcode_text(frame) + ")");
        return;
      }
      _logger->info("Authentication successful");
      _authenticated = true;
      ++_authentications;
      _start_heartbeat();
      if (on_authenticated) on_authenticated();
      return;
    case FrameRoute::heartbeat_ack:
      if (!errcode_ok(frame)) {
        _logger->warn("Heartbeat ack error: errcode=" + errcode_text(frame) + ", errmsg=" + errmsg_text(frame));
        return;
      }
      _missed_pong_count = 0;
      _logger->debug("Received heartbeat ack");
      return;
    case FrameRoute::unknown:
      _logger->warn("Received unknown frame: " + encode_frame(frame));
      if (on_message) on_message(std::make_shared<const WsFrame>(std::move(frame)));
      return;
  }
}

// ---- the check after a clock jump ----

void WsConnectionManager::check_now() {
  if (_is_manual_close) return;
  if (_backoff_timer != nullptr && !_backoff_after_takeover) {
    _logger->info("Clock jump: reconnecting now");
    _backoff_timer->cancel();
    return;
  }
  _probe("Clock jump: checking the connection with a heartbeat", "after a clock jump");
}

void WsConnectionManager::_probe(const std::string& why, const std::string& dead_line) {
  auto ws = _ws;
  if (!ws || !ws->is_open() || _probing) return;
  _probing = true;
  _logger->info(why);
  const std::uint64_t seen = _acks_received;
  if (!(_heartbeat_writing && _heartbeat_writing == ws)) _spawn(_send_heartbeat(_missed_pong_count));
  _spawn([](WsConnectionManager* self, std::shared_ptr<WsTransport> ws, std::uint64_t seen,
            std::weak_ptr<char> alive, std::string dead_line) -> net::awaitable<void> {
    net::steady_timer timer(self->ex_);
    timer.expires_after(self->_probe_timeout);
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (!alive.lock()) co_return;
    self->_probing = false;
    if (self->_ws != ws || !ws->is_open() || self->_is_manual_close || self->_acks_received != seen) co_return;
    self->_logger->warn("No answer within " + std::to_string(self->_probe_timeout.count()) + "ms " + dead_line +
                        ", connection considered dead");
    // The receive loop sees its read end and reconnects, as for any
    // connection lost under us.
    ws->cancel();
  }(this, ws, seen, std::weak_ptr<char>(_alive), dead_line));
}

// ---- heartbeat ----

void WsConnectionManager::_start_heartbeat() {
  _stop_heartbeat();
  auto task = std::make_shared<TaskCtl>(ex_);
  _heartbeat_task = task;
  _spawn(_heartbeat_loop(task));
  _logger->debug("Heartbeat timer started, interval: " + std::to_string(_heartbeat_interval) + "ms");
}

void WsConnectionManager::_stop_heartbeat() {
  if (!_heartbeat_task || _heartbeat_task->done()) return;
  auto task = std::move(_heartbeat_task);
  _heartbeat_task.reset();
  task->cancel();
  _logger->debug("Heartbeat timer stopped");
}

net::awaitable<void> WsConnectionManager::_heartbeat_loop(std::shared_ptr<TaskCtl> self) {
  net::steady_timer timer(ex_);
  while (!self->cancelled()) {
    timer.expires_after(std::chrono::milliseconds(_heartbeat_interval));
    self->set_interrupt([&timer] { timer.cancel(); });
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    self->clear_interrupt();
    if (self->cancelled()) break;
    _beat();
  }
  self->finish();
}

void WsConnectionManager::_beat() {
  // Nothing here waits for a write: a peer that stops reading stalls our
  // writes, and the missed-ack count must still be judged on time.
  if (_missed_pong_count >= _max_missed_pong) {
    _logger->warn("No heartbeat ack received for " + std::to_string(_missed_pong_count) +
                  " consecutive pings, connection considered dead");
    _stop_heartbeat();
    if (auto ws = _ws) _spawn(_close_quietly(ws));
    return;
  }
  ++_missed_pong_count;
  if (_heartbeat_writing && _heartbeat_writing == _ws) {
    // The last heartbeat is still being written; this beat counts as missed
    // without piling another frame behind it.
    _logger->warn("Previous heartbeat still being written, skipping this one");
    return;
  }
  _spawn(_send_heartbeat(_missed_pong_count));
}

net::awaitable<void> WsConnectionManager::_close_quietly(std::shared_ptr<WsTransport> ws) {
  co_await ws->close(1000, "");
}

net::awaitable<void> WsConnectionManager::_send_heartbeat(int count) {
  auto ws = _ws;
  _heartbeat_writing = ws;
  try {
    co_await send(make_heartbeat_frame());
    std::string line = "Heartbeat sent";
    if (count > 1) line += " (awaiting " + std::to_string(count) + " pong)";
    _logger->debug(line);
  } catch (const std::exception& e) {
    _logger->error(std::string("Failed to send heartbeat: ") + e.what());
  }
  if (_heartbeat_writing == ws) _heartbeat_writing.reset();
}

// ---- sending and closing ----

net::awaitable<void> WsConnectionManager::send(WsFrame frame) { co_await _send_text(encode_frame(frame)); }

net::awaitable<void> WsConnectionManager::_send_text(std::string text) {
  auto ws = _ws;
  if (!ws || !ws->is_open()) throw WeComError("WebSocket not connected, unable to send data");
  co_await ws->write_text(std::move(text));
}

void WsConnectionManager::disconnect() {
  _is_manual_close = true;
  // An opening or back-off wait of connect() ends now, not when it times out.
  if (_connect_task && !_connect_task->done()) _connect_task->cancel();
  _stop_heartbeat();
  _clear_pending_messages("Connection manually closed");
  if (_ws) _spawn(_async_disconnect(_ws, _receive_task));
  _logger->info("WebSocket connection manually closed");
}

net::awaitable<void> WsConnectionManager::_async_disconnect(std::shared_ptr<WsTransport> ws,
                                                            std::shared_ptr<TaskCtl> receive_task) {
  // The receive task is told to stop first, so that the end of its read is
  // not taken for a lost connection; the read itself is left to finish with
  // our closing handshake, because tearing the socket down under it would
  // keep the close frame from ever reaching the server.
  if (receive_task && !receive_task->done()) receive_task->cancel(/*hard=*/false);
  co_await ws->close(1000, "Manual disconnect");
  if (receive_task && !receive_task->done()) {
    receive_task->cancel();
    co_await receive_task->join();
  }
  if (_ws == ws) _ws.reset();
}

// ---- reply queue ----

net::awaitable<WsFrame> WsConnectionManager::send_reply(std::string req_id, Json body, std::string cmd) {
  std::string text = encode_frame(make_frame(cmd, req_id, std::move(body)));
  co_return co_await send_encoded_reply(std::move(req_id), std::move(text));
}

net::awaitable<WsFrame> WsConnectionManager::send_encoded_reply(std::string req_id, std::string frame_text) {
  auto item = std::make_shared<ReplyItem>(ReplyItem{std::move(frame_text), Completion<WsFrame>(ex_)});
  auto& queue = _reply_queues[req_id];
  if (queue.size() >= _max_reply_queue_size) {
    const std::string max = std::to_string(_max_reply_queue_size);
    _logger->warn("Reply queue for reqId " + req_id + " exceeds max size (" + max + "), rejecting new message");
    throw WeComError("Reply queue for reqId " + req_id + " exceeds max size (" + max + ")");
  }
  queue.push_back(item);
  if (queue.size() == 1 && !_processing_queues.count(req_id)) {
    // Marked as running before the worker first runs, so that a clearing and
    // a new reply in between cannot start a second worker for this id.
    _processing_queues.insert(req_id);
    _spawn(_process_reply_queue(req_id));
  }
  // Only this caller reads the acknowledgement; the worker just waits for it.
  co_return co_await item->future.take();
}

net::awaitable<void> WsConnectionManager::_process_reply_queue(std::string req_id) {
  _processing_queues.insert(req_id);
  const auto remove_item = [this, &req_id](const std::shared_ptr<ReplyItem>& item) {
    // Only the item this worker sent: a clearing may have replaced the queue
    // with a new one whose head has not gone out yet.
    auto it = _reply_queues.find(req_id);
    if (it != _reply_queues.end() && !it->second.empty() && it->second.front() == item) it->second.pop_front();
  };
  try {
    for (;;) {
      auto it = _reply_queues.find(req_id);
      if (it == _reply_queues.end() || it->second.empty()) {
        if (it != _reply_queues.end()) _reply_queues.erase(it);
        break;
      }
      auto item = it->second.front();
      std::exception_ptr send_error;
      try {
        co_await _send_text(std::move(item->text));  // not needed once written
      } catch (...) {
        send_error = std::current_exception();
      }
      if (send_error) {
        _logger->error("Failed to send reply for reqId " + req_id + ": " + error_text(send_error));
        remove_item(item);
        item->future.fail(send_error);
        continue;
      }
      if (_logger->enabled(LogLevel::debug))
        _logger->debug("Reply message sent via WebSocket, reqId: " + req_id +
                       ", queue length: " + std::to_string(reply_queue_size(req_id)));

      // The caller waits on the acknowledgement itself, so that it and this
      // worker wake in the same turn of the loop. A caller already failed (a
      // clearing during the write) is not woken again, but the frame went
      // out: the next one still waits for its acknowledgement.
      PendingAck pending{item->future.settled() ? Completion<WsFrame>(ex_) : item->future,
                         std::chrono::steady_clock::now() +
                             std::chrono::microseconds(static_cast<long long>(_reply_ack_timeout * 1e6))};
      _pending_acks.insert_or_assign(req_id, pending);
      _arm_ack_timer(pending.deadline);
      co_await pending.wait.until_settled();
      remove_item(item);
    }
  } catch (const std::exception& e) {
    _logger->error("Reply queue worker for reqId " + req_id + " failed: " + e.what());
  }
  _processing_queues.erase(req_id);
}

void WsConnectionManager::_handle_reply_ack(const std::string& req_id, WsFrame frame) {
  auto it = _pending_acks.find(req_id);
  if (it == _pending_acks.end()) return;
  PendingAck pending = it->second;
  _pending_acks.erase(it);
  // The deadline timer stays set: it finds nothing due when it fires.
  if (!errcode_ok(frame)) {
    const std::string code = errcode_text(frame), msg = errmsg_text(frame);
    _logger->warn("Reply ack error: reqId=" + req_id + ", errcode=" + code + ", errmsg=" + msg);
    pending.wait.fail(std::make_exception_ptr(WeComError("Reply ack error: errcode=" + code + ", errmsg=" + msg)));
    return;
  }
  if (_logger->enabled(LogLevel::debug)) _logger->debug("Reply ack received for reqId: " + req_id);
  pending.wait.resolve(std::move(frame));
}

void WsConnectionManager::_on_reply_ack_timeout(const std::string& req_id, const Completion<WsFrame>& wait) {
  // The acknowledgement may have been handled after the timer fired but
  // before this ran; then there is nothing left to time out.
  if (wait.settled()) return;
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", _reply_ack_timeout);
  const std::string text = std::string("Reply ack timeout (") + secs + "s) for reqId: " + req_id;
  _logger->warn(text);
  if (auto it = _pending_acks.find(req_id); it != _pending_acks.end() && it->second.wait.same_as(wait))
    _pending_acks.erase(it);
  Completion<WsFrame>(wait).fail(std::make_exception_ptr(WeComError(text, WeComError::Kind::timeout)));

  if (_acks_received != _acks_at_ack_timeout) _ack_timeouts_in_a_row = 0;
  _acks_at_ack_timeout = _acks_received;
  auto ws = _ws;
  if (!ws || !ws->is_open() || _is_manual_close) return;
  if (++_ack_timeouts_in_a_row < _max_ack_timeouts) {
    _probe("Reply ack timeout: checking the connection with a heartbeat", "after a reply ack timeout");
    return;
  }
  _logger->warn(std::to_string(_ack_timeouts_in_a_row) +
                " reply ack timeouts in a row without any acknowledgement received, connection considered dead");
  _ack_timeouts_in_a_row = 0;
  ws->cancel();  // the receive loop reconnects, as for any connection lost under us
}

void WsConnectionManager::_arm_ack_timer(std::chrono::steady_clock::time_point due) {
  if (_ack_timer_armed && _ack_timer_due <= due) return;
  _ack_timer_armed = true;
  _ack_timer_due = due;
  const unsigned gen = ++_ack_timer_gen;
  _ack_timer.expires_at(due);
  _ack_timer.async_wait([this, gen](const boost::system::error_code& ec) {
    // A cancelled wait touches nothing: the manager may be gone by then.
    if (ec || gen != _ack_timer_gen) return;
    _ack_timer_armed = false;
    _expire_reply_acks();
  });
}

void WsConnectionManager::_expire_reply_acks() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, Completion<WsFrame>>> due;
  for (const auto& [req_id, p] : _pending_acks)
    if (p.deadline <= now) due.emplace_back(req_id, p.wait);
  for (const auto& [req_id, wait] : due) _on_reply_ack_timeout(req_id, wait);
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [req_id, p] : _pending_acks)
    if (!next || p.deadline < *next) next = p.deadline;
  if (next) _arm_ack_timer(*next);
}

void WsConnectionManager::_stop_ack_timer() {
  if (!_ack_timer_armed) return;
  _ack_timer_armed = false;
  ++_ack_timer_gen;
  _ack_timer.cancel();
}

void WsConnectionManager::_clear_pending_messages(const std::string& reason) {
  _stop_ack_timer();
  auto pending = std::move(_pending_acks);
  _pending_acks.clear();
  auto queues = std::move(_reply_queues);
  _reply_queues.clear();
  // Queued replies first: a reply awaiting its acknowledgement shares it with
  // its worker, and its caller is owed the "cancelled" text.
  for (auto& [req_id, items] : queues)
    for (auto& item : items)
      item->future.fail(std::make_exception_ptr(WeComError(reason + ", reply for reqId: " + req_id + " cancelled")));
  for (auto& [req_id, p] : pending) p.wait.fail(std::make_exception_ptr(WeComError(reason)));
}

}  // namespace ovra::wecom
