// The DingTalk HTTP calls of one app: the stream connection's open call, the
// access token, the AI markdown card and text replies through a message's
// sessionWebhook. Blocking, over the shared libcurl client; callable from
// any thread. The client secret and the access token never appear in an
// error text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "channels/dingtalk/reconnect.hpp"
#include "channels/dingtalk/stream_frames.hpp"
#include "channels/dingtalk/token_cache.hpp"
#include "common/http.hpp"
#include "common/json.hpp"

namespace ovra::channels::dingtalk {

inline constexpr std::string_view DEFAULT_API_URL = "https://api.dingtalk.com";
inline constexpr std::string_view ACCESS_TOKEN_PATH = "/v1.0/oauth2/accessToken";
inline constexpr std::string_view CARD_CREATE_AND_DELIVER_PATH = "/v1.0/card/instances/createAndDeliver";
inline constexpr std::string_view CARD_INSTANCES_PATH = "/v1.0/card/instances";
inline constexpr std::string_view CARD_STREAMING_PATH = "/v1.0/card/streaming";
// DingTalk's general-purpose AI markdown card and its streamed variable.
inline constexpr std::string_view AI_CARD_TEMPLATE_ID = "382e4302-551d-4880-bf29-a30acfab2e71.schema";
inline constexpr std::string_view AI_CARD_CONTENT_KEY = "msgContent";

// DINGTALK_API_URL trimmed, without trailing "/"; the default when unset or
// blank.
std::string configured_api_url();

struct ApiSettings {
  std::string api_url;  // "" reads DINGTALK_API_URL
  // Connect limit and whole-exchange limit of one OpenAPI or webhook call.
  std::chrono::milliseconds timeout{10000};
  std::string ca_file;  // extra trust anchors (tests)
};

// A failed call; the text names the call and what went wrong.
class ApiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A started card, identified by our own outTrackId.
struct AiCard {
  std::string out_track_id;
  std::string title;
  bool inputting = false;  // the card has been switched to its output state
};

class DingTalkApi {
 public:
  DingTalkApi(ApiSettings settings, std::string client_id, std::string client_secret, SteadyClock clock = {});

  const std::string& api_url() const noexcept { return settings_.api_url; }
  const std::string& client_id() const noexcept { return client_id_; }

  // The open call. Nullopt when it is refused or fails; `why` then says how
  // (free of the secret), and `refused` whether DingTalk turned us down for
  // good (is_open_refusal) rather than failed to answer.
  std::optional<OpenTicket> open_connection(std::string* why = nullptr, bool* refused = nullptr) const;

  // A cached access token (fetched when needed). Throws ApiError.
  std::string access_token();

  // Creates and delivers the AI markdown card into the message's
  // conversation. Nullopt when no card is possible: a refused or failed
  // call, `success` not true, or a failed delivery; `why` then says which.
  std::optional<AiCard> start_card(const Json& message, std::string_view title, std::string* why = nullptr);
  // Shows `markdown` as the card's whole content. Throws ApiError.
  void stream_card(AiCard& card, std::string_view markdown);
  // The final content and the finished state. Throws ApiError.
  void finish_card(AiCard& card, std::string_view markdown);

  // A text into the message's conversation through its sessionWebhook.
  // Throws ApiError on a missing webhook, a failed call, an HTTP error status
  // or a non-zero errcode.
  void reply_text(const Json& message, std::string_view text) const;

 private:
  http::Request json_request(std::string method, std::string url, const Json& body) const;
  // A call with the access token; refetches the token once when the server
  // says it is invalid. Returns the parsed answer; throws ApiError.
  // `at_most_once`: the call posts something the user sees (see
  // http::Request::at_most_once).
  Json call_with_token(std::string method, std::string_view path, const Json& body, std::string_view what,
                       bool at_most_once = false);
  FetchedToken fetch_token() const;

  ApiSettings settings_;
  std::string client_id_;
  std::string client_secret_;
  AccessTokenCache tokens_;
};

// True when an answer says that the access token was refused (HTTP 401, or a
// code or message about an invalid or expired token).
bool is_invalid_token_answer(long status, std::string_view body);

}  // namespace ovra::channels::dingtalk
