// Our own client of the Feishu open platform: the tenant access token, the
// five REST operations the channel uses and the event long connection. The
// channel (runner, inbound handler, streaming card) sees only this header.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ovra::feishu {

// FEISHU_DOMAIN when set and not blank (trailing "/" removed), else
// "https://open.feishu.cn". Read on every call.
std::string feishu_domain();

// A call that got no answer from Feishu (connection refused, time-out, TLS,
// an unreadable body). Its text never holds a secret or token.
class FeishuError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ClientOptions {
  std::string domain;                          // "" means feishu_domain()
  std::string ca_file;                         // extra trust anchor (tests); never disables verification
  std::chrono::milliseconds http_timeout{30000};
};

// Feishu's answer to one REST call.
struct ApiResult {
  bool success = false;  // code 0
  long long code = -1;
  std::string msg;
  std::string card_id;  // card create only
  long http_status = 0;  // 429 for a rate limit on the newer APIs
  // When Feishu said to try again (x-ogw-ratelimit-reset); absent when it
  // did not say. Our HTTP layer does not hand response headers out yet, so
  // this client leaves it absent and callers wait their default.
  std::optional<std::chrono::milliseconds> retry_after;
};

// Thread-safe: every answering thread of a connection shares one client.
// Each operation returns Feishu's answer, or throws FeishuError when none
// arrived.
class OpenApiClient {
 public:
  // Throws std::invalid_argument when the app id or secret is empty.
  OpenApiClient(std::string app_id, std::string app_secret, ClientOptions options = {});
  ~OpenApiClient();
  OpenApiClient(const OpenApiClient&) = delete;
  OpenApiClient& operator=(const OpenApiClient&) = delete;

  // im v1 message create; `content` is the JSON text of the message.
  ApiResult create_message(std::string_view receive_id_type, std::string_view receive_id, std::string_view msg_type,
                           std::string_view content);
  // im v1 message reply to `message_id`.
  ApiResult reply_message(std::string_view message_id, std::string_view msg_type, std::string_view content);
  // cardkit v1 card create with type "card_json"; card_id on success.
  ApiResult create_card(std::string_view card_json);
  // cardkit v1 card element content.
  ApiResult update_card_element_content(std::string_view card_id, std::string_view element_id,
                                        std::string_view content, long long sequence);
  // cardkit v1 card settings; `settings_json` is the settings object as JSON text.
  ApiResult update_card_settings(std::string_view card_id, std::string_view settings_json, long long sequence);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct LongConnOptions {
  std::string domain;   // "" means feishu_domain()
  std::string ca_file;  // extra trust anchor (tests)
  // Shortened by tests; the server's ClientConfig may change the ping and
  // reconnect values within sane bounds.
  std::chrono::milliseconds ping_interval{120000};
  std::chrono::milliseconds reconnect_interval{120000};
  std::chrono::milliseconds reconnect_nonce{30000};
  std::chrono::milliseconds dead_after{300000};  // nothing received for this long: connection lost
  std::chrono::milliseconds fragment_expiry{5000};
  std::chrono::milliseconds open_timeout{30000};
  std::chrono::milliseconds write_timeout{10000};
  // After the machine slept (the process's clock watcher), a ping goes out
  // at once; a connection that receives nothing within this is replaced.
  std::chrono::milliseconds probe_timeout{5000};
  // Told on the connection's loop thread when the WebSocket opened, could
  // not be opened (discovery included), or was lost and is opened again;
  // `why` is secret-free. Not at close().
  enum class LinkEvent { opened, open_failed, lost };
  std::function<void(LinkEvent, const std::string& why)> on_link;
};

// The event long connection of one app. Each complete im.message.receive_v1
// event (schema 2.0, the whole envelope as parsed JSON) goes to the handler
// on the client's own thread (the one that called start(), one event at a
// time, while the connection itself runs on an internal thread); it is
// acknowledged to Feishu when handed over, so a slow handler never causes a
// redelivery. Up to 256 events wait for a busy handler; beyond that the
// connection stops reading until it catches up.
class LongConnClient {
 public:
  using EventHandler = std::function<void(const Json& event)>;

  LongConnClient(std::string app_id, std::string app_secret, EventHandler on_message, LongConnOptions options = {});
  ~LongConnClient();
  LongConnClient(const LongConnClient&) = delete;
  LongConnClient& operator=(const LongConnClient&) = delete;

  // Blocks while the connection runs, reconnecting as Feishu says; returns
  // after close(). Throws FeishuError on a fatal refusal (bad credentials,
  // too many connections) with a secret-free text.
  void start();
  // Safe from any thread at any time, also before start and twice; makes a
  // running start return promptly.
  void close();
  // Replaces LongConnOptions::on_link; only before start().
  void set_on_link(std::function<void(LongConnOptions::LinkEvent, const std::string&)> on_link);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovra::feishu
