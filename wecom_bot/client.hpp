// WSClient: what a program sees of a WeCom AI bot. It is an event emitter
// ("connected", "authenticated", "disconnected", "reconnecting", "error",
// "message", "message.<type>", "event", "event.<eventtype>") on top of one
// connection manager, one dispatcher and one download client.
//
// Thread safety: a client lives on one event loop (its own, or the one it
// was built with). Every member is called on that loop's thread and every
// event is emitted there; other threads post to loop(). Handlers must not
// block: one that needs to wait starts a coroutine of its own on the loop.
// Destroy a client only after its loop has stopped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "wecom_bot/api_client.hpp"
#include "wecom_bot/connection_manager.hpp"
#include "wecom_bot/logger.hpp"
#include "wecom_bot/message_handler.hpp"
#include "wecom_bot/types.hpp"

namespace ovra::wecom {

class WSClient : public EventEmitter {
 public:
  // A client with an event loop of its own (see run()).
  explicit WSClient(WSClientOptions options);
  // A client on the caller's event loop.
  WSClient(WSClientOptions options, net::io_context& loop);
  ~WSClient() override;
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Returns once the WebSocket has opened and the auth frame has gone out,
  // or reconnecting has given up; "authenticated" follows later.
  net::awaitable<void> connect();
  void disconnect();

  // Each reply returns WeCom's acknowledgement frame or fails with the reply
  // queue's error. `frame` is the push frame being answered.
  net::awaitable<WsFrame> reply(WsFrameHeaders frame, Json body, std::string cmd = "");
  // Reads `frame` before it returns (the answer to a long stream pushes many
  // times from one frame, which is not copied for each push).
  net::awaitable<WsFrame> reply_stream(const WsFrameHeaders& frame, std::string stream_id, std::string content,
                                       bool finish = false, Json msg_item = nullptr, Json feedback = nullptr);
  net::awaitable<WsFrame> reply_welcome(WsFrameHeaders frame, Json body);
  net::awaitable<WsFrame> reply_template_card(WsFrameHeaders frame, Json template_card, Json feedback = nullptr);
  net::awaitable<WsFrame> reply_stream_with_card(WsFrameHeaders frame, std::string stream_id, std::string content,
                                                 bool finish = false, Json msg_item = nullptr,
                                                 Json stream_feedback = nullptr, Json template_card = nullptr,
                                                 Json card_feedback = nullptr);
  net::awaitable<WsFrame> update_template_card(WsFrameHeaders frame, Json template_card,
                                               std::vector<std::string> userids = {});
  net::awaitable<WsFrame> send_message(std::string chatid, Json body);

  // Downloads `url` and decrypts it when `aes_key` is non-empty.
  net::awaitable<DownloadResult> download_file(std::string url, std::string aes_key = "");

  bool is_connected() const { return _ws_manager.is_connected(); }
  // True once a disconnect() has finished its closing handshake (or there
  // was no connection to close).
  bool is_closed() const { return _ws_manager.is_closed(); }
  WeComApiClient& api() { return _api_client; }

  // Connects and runs the client's own loop until it runs out of work or is
  // stopped; Ctrl-C disconnects. Only for clients built without a loop.
  void run();

  net::io_context& loop() { return *loop_; }
  WsConnectionManager& ws_manager() { return _ws_manager; }
  const std::shared_ptr<Logger>& logger() const { return _logger; }

 protected:
  void handler_failed(const std::string& event, const std::string& what) override;

 private:
  WSClient(WSClientOptions options, std::unique_ptr<net::io_context> own_loop, net::io_context* loop);
  void _setup_ws_events();

  std::unique_ptr<net::io_context> own_loop_;
  net::io_context* loop_;
  WSClientOptions _options;
  std::shared_ptr<Logger> _logger;
  bool _started = false;
  WeComApiClient _api_client;
  WsConnectionManager _ws_manager;
  MessageHandler _message_handler;
};

}  // namespace ovra::wecom
