/*
 * Joins the WebSocket manager, the message handler and the media download behind one client
 * object. Incoming frames go from the manager to the message handler, and connection changes are
 * emitted as named events. Outgoing bodies go back through the manager, tagged with the request id
 * of the frame they answer, or with a fresh id when the bot writes first. The `_started` flag
 * links connect(), disconnect() and run(): run() drives an event loop that the client owns and
 * returns once a disconnect has taken effect.
 */
#include "wecom_bot/client.hpp"

#include <csignal>

namespace ovra::wecom {

namespace {
std::shared_ptr<Logger> logger_of(const WSClientOptions& o) {
  return o.logger ? o.logger : std::make_shared<DefaultLogger>();
}
// An empty `ws_url` counts as not set, so the manager gets nullopt and not an empty address.
std::optional<std::string> url_of(const WSClientOptions& o) {
  return o.ws_url.empty() ? std::nullopt : std::optional<std::string>(o.ws_url);
}
}  // namespace

WSClient::WSClient(WSClientOptions options) : WSClient(std::move(options), std::make_unique<net::io_context>(), nullptr) {}

WSClient::WSClient(WSClientOptions options, net::io_context& loop) : WSClient(std::move(options), nullptr, &loop) {}

// Both public constructors end here, and exactly one of `own_loop` and `loop` is set. The fallback
// reads the member `own_loop_`, since the parameter has been moved from by then; this needs
// `own_loop_` to be declared before `loop_`, and likewise `_options` before `_logger`.
WSClient::WSClient(WSClientOptions options, std::unique_ptr<net::io_context> own_loop, net::io_context* loop)
    : own_loop_(std::move(own_loop)),
      loop_(loop ? loop : own_loop_.get()),
      _options(std::move(options)),
      _logger(logger_of(_options)),
      _api_client(_logger, _options.request_timeout),
      _ws_manager(loop_->get_executor(), _logger, _options.heartbeat_interval, _options.reconnect_interval,
                  _options.max_reconnect_attempts, url_of(_options)),
      _message_handler(_logger) {
  _ws_manager.set_credentials(_options.bot_id, _options.secret);
  _setup_ws_events();
}

WSClient::~WSClient() = default;

// The callbacks hold a plain `this`, so the client must stay alive at the same address for as long
// as the manager can call them.
void WSClient::_setup_ws_events() {
  _ws_manager.on_connected = [this] { emit("connected"); };
  _ws_manager.on_authenticated = [this] {
    _logger->info("Authenticated");
    emit("authenticated");
  };
  _ws_manager.on_disconnected = [this](const std::string& reason) { emit("disconnected", {reason}); };
  _ws_manager.on_reconnecting = [this](int attempt) { emit("reconnecting", {attempt}); };
  _ws_manager.on_error = [this](const WeComError& error) { emit("error", {error}); };
  _ws_manager.on_message = [this](const FramePtr& frame) { _message_handler.handle_frame(frame, *this); };
}

void WSClient::handler_failed(const std::string& event, const std::string& what) {
  _logger->error("Handler of event \"" + event + "\" failed: " + what);
}

net::awaitable<void> WSClient::connect() {
  if (_started) {
    _logger->warn("Client already connected");
    co_return;
  }
  _logger->info("Establishing WebSocket connection...");
  // Set before the wait, so a second connect() during the opening returns with the warning and
  // does not start another connection.
  _started = true;
  co_await _ws_manager.connect();
}

void WSClient::disconnect() {
  if (!_started) {
    _logger->warn("Client not connected");
    return;
  }
  _logger->info("Disconnecting...");
  _started = false;
  _ws_manager.disconnect();
  _logger->info("Disconnected");
}

// Takes its arguments by value because a coroutine may run on after the caller's temporaries are
// gone. An empty `cmd` selects the ordinary response command.
net::awaitable<WsFrame> WSClient::reply(WsFrameHeaders frame, Json body, std::string cmd) {
  if (cmd.empty()) cmd = std::string(WsCmd::RESPONSE);
  co_return co_await _ws_manager.send_reply(req_id_of(frame), std::move(body), std::move(cmd));
}

// Not a coroutine: everything it needs from `frame` is taken before it
// returns, so a temporary frame is safe.
net::awaitable<WsFrame> WSClient::reply_stream(const WsFrameHeaders& frame, std::string stream_id,
                                               std::string content, bool finish, Json msg_item, Json feedback) {
  // With neither extra, the frame text is encoded directly and no JSON body is built.
  if (msg_item.is_null() && feedback.is_null()) {
    std::string req_id = req_id_of(frame);
    std::string text = encode_stream_reply(WsCmd::RESPONSE, req_id, stream_id, content, finish);
    return _ws_manager.send_encoded_reply(std::move(req_id), std::move(text));
  }
  return reply(frame, make_stream_body(stream_id, std::move(content), finish, msg_item, feedback));
}

net::awaitable<WsFrame> WSClient::reply_welcome(WsFrameHeaders frame, Json body) {
  co_return co_await reply(std::move(frame), std::move(body), std::string(WsCmd::RESPONSE_WELCOME));
}

net::awaitable<WsFrame> WSClient::reply_template_card(WsFrameHeaders frame, Json template_card, Json feedback) {
  co_return co_await reply(std::move(frame), make_template_card_body(template_card, feedback));
}

net::awaitable<WsFrame> WSClient::reply_stream_with_card(WsFrameHeaders frame, std::string stream_id,
                                                         std::string content, bool finish, Json msg_item,
                                                         Json stream_feedback, Json template_card,
                                                         Json card_feedback) {
  co_return co_await reply(std::move(frame), make_stream_with_card_body(stream_id, content, finish, msg_item,
                                                                        stream_feedback, template_card, card_feedback));
}

net::awaitable<WsFrame> WSClient::update_template_card(WsFrameHeaders frame, Json template_card,
                                                       std::vector<std::string> userids) {
  co_return co_await reply(std::move(frame), make_update_card_body(template_card, userids),
                           std::string(WsCmd::RESPONSE_UPDATE));
}

net::awaitable<WsFrame> WSClient::send_message(std::string chatid, Json body) {
  // No incoming frame supplies an id here, so one is generated.
  const std::string req_id = generate_req_id(WsCmd::SEND_MSG);
  co_return co_await _ws_manager.send_reply(req_id, make_send_message_body(chatid, body),
                                            std::string(WsCmd::SEND_MSG));
}

net::awaitable<DownloadResult> WSClient::download_file(std::string url, std::string aes_key) {
  _logger->info("Downloading and decrypting file...");
  try {
    DownloadResult raw = co_await _api_client.download_file_raw(std::move(url));
    // Without a key the bytes are returned just as downloaded, even if they are encrypted.
    if (aes_key.empty()) {
      _logger->warn("No aes_key provided, returning raw file data");
      co_return raw;
    }
    DownloadResult out{decrypt_file(raw.content, aes_key), std::move(raw.file_name)};
    _logger->info("File downloaded and decrypted successfully");
    co_return out;
  } catch (const std::exception& e) {
    _logger->error(std::string("File download/decrypt failed: ") + e.what());
    throw;
  }
}

void WSClient::run() {
  if (!own_loop_) throw std::logic_error("WSClient::run needs a client that owns its event loop");
  auto& loop = *own_loop_;
  // A loop that has run out of work stays stopped until restarted, so without this a second run()
  // would return at once.
  loop.restart();
  net::signal_set interrupt(loop, SIGINT);
  interrupt.async_wait([this](const boost::system::error_code& ec, int) {
    // An error code here means the watcher below cancelled the wait after a disconnect.
    if (!ec) disconnect();
  });
  auto logger = _logger;
  spawn(loop.get_executor(), connect(), [logger](std::exception_ptr e) {
    logger->error("Connect failed: " + error_text(e));
  });
  // The loop runs out of work once a disconnect has finished its close;
  // the signal wait must not keep it alive then.
  net::steady_timer watcher(loop);
  // Checks every 200 ms. The first check comes only after a delay because connect() starts inside
  // loop.run(); an immediate check could find `_started` still false and give up the signal wait.
  std::function<void()> watch = [&] {
    watcher.expires_after(std::chrono::milliseconds(200));
    watcher.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      // Both conditions matter: a dropped connection leaves `_started` true, so run() goes on, and
      // after disconnect() the link may still be closing. Returning without a new watch() leaves
      // the timer idle too.
      if (!_started && !is_connected()) {
        boost::system::error_code ignored;
        interrupt.cancel(ignored);
        return;
      }
      watch();
    });
  };
  watch();
  loop.run();
}

}  // namespace ovra::wecom
