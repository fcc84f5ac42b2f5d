/*
 * Hosts the simulated agent chat service and four simulated chat platforms, and turns their
 * traffic into one reply board per platform. Towards the bot, send() checks the message and the
 * connection, then pushes the text in the shape that platform uses. Back from the bot, the
 * callbacks installed by the watch_ methods read what the fakes receive and write it to the
 * boards, joining the parts of a growing reply by a key built from its stream or card id. The
 * callbacks share the boards, the time of the last WeChat poll and the QR login state with the
 * public methods, so the boards must exist before the fakes and outlive them. A WeChat login spans
 * two calls: a request for a code arms it, and scan_qr() uses it up and changes the status
 * replies.
 */
#include "tools/ovra-sim/simulators.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tools/ovra-sim/demo_answer.hpp"

namespace ovra::sim {
namespace {

// What each simulated platform accepts. They guard nothing but a local demo.
constexpr const char* kWeComBotId = "demo-wecom-bot";
constexpr const char* kWeComSecret = "demo-wecom-secret";
constexpr const char* kFeishuAppId = "cli_demo5e1f2a3b4c";
constexpr const char* kFeishuAppSecret = "demo-feishu-secret";
constexpr const char* kDingTalkClientId = "dingdemo5e1f2a3b";
constexpr const char* kDingTalkClientSecret = "demo-dingtalk-secret";
constexpr const char* kWeChatBotToken = "demo-wechat-bot-token";
constexpr const char* kAgentId = "demo-agent";
constexpr const char* kPlatform = "1";
constexpr const char* kLoginToken = "demo-login-token";

// The WeChat poller counts as connected this long after its last poll.
constexpr std::chrono::seconds kWeChatPollGrace{3};

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Absent and non-string members both come back as an empty string, so callers cannot tell the two
// apart from a member that is really empty.
std::string member_text(const Json& obj, std::string_view key) {
  const Json* v = json::find(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The text of a Feishu message content ({"text": ...}); the raw content for
// other kinds.
std::string feishu_text(const std::string& content) {
  const auto parsed = json::parse(content);
  if (parsed) {
    if (const Json* t = json::find(*parsed, "text"); t != nullptr && t->is_string()) return t->get<std::string>();
  }
  return content;
}

// The last return catches every other name, so callers check known_channel() first; send() does so
// before it builds an error from this.
std::string channel_title(std::string_view channel) {
  if (channel == "wechat") return "WeChat";
  if (channel == "wecom") return "WeCom";
  if (channel == "feishu") return "Feishu";
  return "DingTalk";
}

}  // namespace

bool Simulators::known_channel(std::string_view channel) {
  // The match is exact and case-sensitive: "wechat" is known, "WeChat" is not.
  return std::find(std::begin(kChannels), std::end(kChannels), channel) != std::end(kChannels);
}

Simulators::Simulators(SimOptions options) : options_(options) {
  // The boards come before the fakes because the callbacks installed below look them up through
  // board(), which expects the entry to exist.
  for (const auto c : kChannels)
    boards_.emplace(std::string(c), std::make_unique<ReplyBoard>(options_.board_items, options_.board_text));

  chat_ = std::make_unique<test::FakeChatService>();
  chat_->set_record_limit(options_.record_limit);
  // The answer is built from the prompt of the request being served, so the bot's question comes
  // back inside the reply.
  chat_->set_handler([this](const test::RecordedRequest& r) -> std::optional<test::ChatScript> {
    return demo_answer_script(r.param("prompt"), options_.answer_pace, options_.answer_jitter);
  });

  ilink_ = std::make_unique<test::FakeIlinkService>();
  watch_wechat();

  test::FakeWeComServer::Options wecom;
  wecom.bot_id = kWeComBotId;
  wecom.secret = kWeComSecret;
  // The other fakes get a record limit; here the recording of frames is switched off instead, so a
  // long run does not pile them up.
  wecom.record_frames = false;
  wecom_ = std::make_unique<test::FakeWeComServer>(wecom);
  watch_wecom();

  test::FakeFeishuServer::Options feishu;
  feishu.app_id = kFeishuAppId;
  feishu.app_secret = kFeishuAppSecret;
  feishu_ = std::make_unique<test::FakeFeishuServer>(feishu);
  watch_feishu();

  dingtalk_ = std::make_unique<test::FakeDingTalk>();
  dingtalk_->add_app(kDingTalkClientId, kDingTalkClientSecret);
  watch_dingtalk();
}

// Platforms first: their bots stop asking the chat service before it goes.
Simulators::~Simulators() {
  // The explicit resets matter: boards_, qr_mu_ and the counters are declared after the fakes, so
  // plain member destruction would remove them first while the callbacks could still use them.
  dingtalk_.reset();
  feishu_.reset();
  wecom_.reset();
  ilink_.reset();
  chat_.reset();
}

// The result of find() is dereferenced unchecked, so the channel must be one of kChannels. The
// map's std::less<> lets a string_view be looked up without building a string.
ReplyBoard& Simulators::board(std::string_view channel) const { return *boards_.find(channel)->second; }

void Simulators::watch_wechat() {
  ilink_->set_hold(options_.wechat_hold);
  ilink_->set_record_limit(options_.record_limit);
  ilink_->set_default(test::FakeIlinkService::kGetQrcodeStatus,
                      test::IlinkReply::json(Json::object({{"ret", 0}, {"status", "wait"}})));
  ilink_->on_request([this](const test::IlinkRequest& r) {
    using F = test::FakeIlinkService;
    if (r.path == F::kGetUpdates) {
      // Read by connected(), which has no lasting connection to count for WeChat.
      last_wechat_poll_ms_ = steady_ms();
    } else if (r.path == F::kSendMessage) {
      const Json body = r.json();
      const Json* msg = json::find(body, "msg");
      const Json* items = msg != nullptr ? json::find(*msg, "item_list") : nullptr;
      std::string text;
      if (items != nullptr && items->is_array()) {
        // The texts of all items are joined without a separator, so "a" and "b" become "ab"; items
        // without a text_item add nothing.
        for (const auto& item : *items) {
          if (const Json* t = json::find(item, "text_item")) text += member_text(*t, "text");
        }
      }
      board("wechat").add_reply("text", text);
    } else if (r.path == F::kGetBotQrcode) {
      // A fresh code for every login, waiting for its scan.
      std::string code;
      {
        // The code is copied under the lock and used after it is released, so qr_mu_ is not held
        // during calls into the fake. The first login gets "demo-qr-1".
        std::lock_guard lock(qr_mu_);
        qrcode_ = "demo-qr-" + std::to_string(++logins_);
        code = qrcode_;
      }
      // The reply is replaced while the request for it is being observed, so this relies on the
      // fake running the callback before it picks its answer.
      ilink_->set_default(F::kGetBotQrcode,
                          test::IlinkReply::json(Json::object(
                              {{"ret", 0}, {"qrcode", code}, {"qrcode_img_content", ilink_->base_url() + "/qr/" + code}})));
      // A scan leaves "confirmed" as the default status. Without this reset, the next login would
      // be confirmed with the previous token before its code was scanned.
      ilink_->set_default(F::kGetQrcodeStatus, test::IlinkReply::json(Json::object({{"ret", 0}, {"status", "wait"}})));
    }
  });
}

void Simulators::watch_wecom() {
  wecom_->on_frame([this](const test::FakeJson& frame) {
    if (!frame.is_object()) return;
    const std::string cmd = member_text(frame, "cmd");
    // Frames with other commands carry no reply for the user and must not reach the board.
    if (cmd != "aibot_respond_msg" && cmd != "aibot_respond_welcome_msg" && cmd != "aibot_send_msg") return;
    const Json* body = json::find(frame, "body");
    if (body == nullptr) return;
    const std::string type = member_text(*body, "msgtype");
    if (type == "stream") {
      const Json* s = json::find(*body, "stream");
      if (s == nullptr) return;
      const Json* finish = json::find(*s, "finish");
      // The board replaces the item's text on each update, so the content counts as the whole text
      // so far, not as a piece to append. A missing or non-boolean finish leaves the item open.
      board("wecom").update("stream:" + member_text(*s, "id"), "stream", member_text(*s, "content"),
                            finish != nullptr && finish->is_boolean() && finish->get<bool>());
    } else if (const Json* part = json::find(*body, type); part != nullptr && part->is_object()) {
      // The msgtype also names the member that holds the payload: type "markdown" reads
      // body.markdown.content. A payload without a string content is recorded with an empty text.
      board("wecom").add_reply("text", member_text(*part, "content"));
    }
  });
}

void Simulators::watch_feishu() {
  feishu_->set_record_limit(options_.record_limit);
  feishu_->on_request([this](const test::FeishuRequest& r) {
    using test::FeishuOp;
    ReplyBoard& b = board("feishu");
    // /open-apis/cardkit/v1/cards/{card_id}/...
    auto card_of = [&] {
      const std::string prefix = "/open-apis/cardkit/v1/cards/";
      // The min() keeps substr() from throwing on a path shorter than the prefix; the id is then
      // empty. For "/open-apis/cardkit/v1/cards/c1/settings" the rest is "c1/settings" and the id
      // "c1".
      const std::string rest = r.path.substr(std::min(r.path.size(), prefix.size()));
      return rest.substr(0, rest.find('/'));
    };
    switch (r.op) {
      case FeishuOp::reply_message:
      case FeishuOp::create_message: {
        const std::string type = member_text(r.json, "msg_type");
        const std::string content = member_text(r.json, "content");
        if (type == "interactive") {
          // The content is JSON inside a string and refers to the card by data.card_id. The item
          // opened here is empty and unfinished; it uses the same "card:" key as the later card
          // requests, so their text lands in it. Without an id there is nothing to join them by,
          // and the message is not recorded.
          const auto card = json::parse(content);
          const Json* data = card ? json::find(*card, "data") : nullptr;
          const std::string id = data != nullptr ? member_text(*data, "card_id") : std::string();
          if (!id.empty()) b.update("card:" + id, "card", "", false);
        } else {
          const std::string text = feishu_text(content);
          // The kind "ack" keeps a bare 👌 from being counted as a final reply.
          b.add_reply(text == "👌" ? "ack" : "text", text);
        }
        break;
      }
      case FeishuOp::card_element_content:
        b.update("card:" + card_of(), "card", member_text(r.json, "content"), false);
        break;
      case FeishuOp::card_settings:
        // The settings are a JSON string searched as plain text, so the match needs this exact
        // spelling without a space after the colon. Switching streaming off is what closes the
        // card; the request brings no text, so finish() takes none.
        if (member_text(r.json, "settings").find("\"streaming_mode\":false") != std::string::npos)
          b.finish("card:" + card_of(), "card");
        break;
      default:
        break;
    }
  });
}

void Simulators::watch_dingtalk() {
  dingtalk_->set_record_limit(options_.record_limit);
  dingtalk_->on_request([this](const test::DingTalkRequest& r) {
    using F = test::FakeDingTalk;
    ReplyBoard& b = board("dingtalk");
    const Json body = r.json();
    const std::string track = "card:" + member_text(body, "outTrackId");
    if (r.path == F::kCardCreate) {
      b.update(track, "card", "", false);
    } else if (r.path == F::kCardStreaming) {
      // Streaming requests never close the card, whatever they hold; the flowStatus check below
      // does that.
      b.update(track, "card", member_text(body, "content"), false);
    } else if (r.path == F::kCardUpdate) {
      const Json* data = json::find(body, "cardData");
      const Json* params = data != nullptr ? json::find(*data, "cardParamMap") : nullptr;
      // Updates with another flowStatus leave the board untouched. With "3", msgContent replaces
      // the streamed text and the item becomes final.
      if (params != nullptr && member_text(*params, "flowStatus") == "3")
        b.update(track, "card", member_text(*params, "msgContent"), true);
    } else if (r.path == F::kWebhook) {
      const Json* t = json::find(body, "text");
      b.add_reply("text", t != nullptr ? member_text(*t, "content") : std::string());
    }
  });
}

std::vector<std::pair<std::string, std::string>> Simulators::client_settings() const {
  return {
      {"API_BASE_URL", chat_->base_url()},
      {"WECHAT_ILINK_BASE_URL", ilink_->base_url()},
      {"WECOM_WS_URL", wecom_->url()},
      {"FEISHU_DOMAIN", feishu_->domain()},
      {"DINGTALK_API_URL", dingtalk_->api_url()},
  };
}

Json Simulators::info() const {
  Json endpoints = Json::object();
  // Filled from client_settings(), so the endpoints shown here and the settings given to the
  // client cannot drift apart.
  for (const auto& [k, v] : client_settings()) endpoints[k] = v;
  Json channels = Json::object();
  channels["wechat"] = Json::object({{"botToken", kWeChatBotToken}, {"baseUrl", ilink_->base_url()}});
  channels["wecom"] = Json::object({{"botId", kWeComBotId}, {"secret", kWeComSecret}});
  channels["feishu"] = Json::object({{"appId", kFeishuAppId}, {"appSecret", kFeishuAppSecret}});
  channels["dingtalk"] = Json::object({{"clientId", kDingTalkClientId}, {"clientSecret", kDingTalkClientSecret}});
  Json chat = Json::object(
      {{"apiBaseUrl", chat_->base_url()}, {"platform", kPlatform}, {"agentId", kAgentId}, {"token", kLoginToken}});
  return Json::object({{"channels", std::move(channels)}, {"chat", std::move(chat)}, {"endpoints", std::move(endpoints)}});
}

bool Simulators::connected(std::string_view channel) const {
  if (channel == "wechat") {
    // Between two long polls no request is open, so a recent poll counts too. With the last poll
    // at 10000 ms, the bot stays connected up to and including 13000 ms. The 0 check keeps a clock
    // that has just started from looking like a recent poll.
    const auto last = last_wechat_poll_ms_.load();
    return ilink_->in_flight(test::FakeIlinkService::kGetUpdates) > 0 ||
           (last != 0 && steady_ms() - last <= std::chrono::milliseconds(kWeChatPollGrace).count());
  }
  if (channel == "wecom") return wecom_->open_connections() > 0;
  if (channel == "feishu") return feishu_->open_connections() > 0;
  if (channel == "dingtalk") return dingtalk_->open_connections() > 0;
  return false;
}

SendResult Simulators::send(std::string_view channel, std::string_view raw) {
  SendResult out;
  if (!known_channel(channel)) {
    out.error = "unknown channel";
    return out;
  }
  // Cleaning and trimming come first, so the empty and length checks, the delivered message and
  // the board all see the same text.
  const std::string text = text::trim(text::sanitize_utf8(raw));
  if (text.empty()) {
    out.error = "the message is empty";
    return out;
  }
  // A message of exactly max_message characters passes. The text checks precede the connection
  // check, so a bad message gets its own error even when no bot is there.
  if (text::length(text) > options_.max_message) {
    out.error = "the message is longer than " + std::to_string(options_.max_message) + " characters";
    return out;
  }
  if (!connected(channel)) {
    out.error = "no " + channel_title(channel) + " bot is connected to the simulator";
    return out;
  }
  // The increment is atomic, so simultaneous sends get different numbers and thus different
  // message ids. A number is spent even if the Feishu push below fails.
  const std::string n = std::to_string(++messages_);
  if (channel == "wechat") {
    ilink_->push_updates(Json::array({test::FakeIlinkService::text_message("demo-user@im.wechat", "ctx-demo-" + n, text)}),
                         "cursor-" + n);
  } else if (channel == "wecom") {
    Json body = Json::object();
    body["msgid"] = "demo-msg-" + n;
    body["aibotid"] = kWeComBotId;
    body["chattype"] = "single";
    body["from"] = Json::object({{"userid", "demo-user"}});
    body["msgtype"] = "text";
    body["text"] = Json::object({{"content", text}});
    wecom_->push_message(body);
  } else if (channel == "feishu") {
    // An empty result means that no bot took the event, which can happen when the connection
    // closes after the check above.
    if (feishu_->push_event(test::FakeFeishuServer::message_event(text, "oc_demo_chat", "om_demo_" + n)).empty()) {
      out.error = "no Feishu bot is connected to the simulator";
      return out;
    }
  } else {
    Json m = test::FakeDingTalk::text_message(*dingtalk_, "cid-demo", "staff-demo", text);
    // Replaces the id set by the helper with one that carries this send's number.
    m["msgId"] = "demo-msg-" + n;
    dingtalk_->push_callback(m);
  }
  out.ok = true;
  // Recorded after the push, so a refused message leaves no item on the board.
  out.seq = board(channel).add_user(text);
  return out;
}

Json Simulators::replies(std::string_view channel) const {
  Json out = Json::object({{"channel", std::string(channel)}, {"connected", connected(channel)}});
  // Kept in a named variable because items() refers to the object it iterates; a temporary would
  // be gone before the loop body ran. The channel must be known, as board() does not check it.
  const Json board_json = board(channel).to_json();
  for (const auto& [k, v] : board_json.items()) out[k] = v;
  return out;
}

Json Simulators::scan_qr() {
  using F = test::FakeIlinkService;
  int login = 0;
  {
    std::lock_guard lock(qr_mu_);
    // The code is empty both before the first login and after a scan, so a second scan of the same
    // code ends here too.
    if (qrcode_.empty()) return Json::object({{"ok", false}, {"error", "no login QR code has been asked for yet"}});
    // Taken under the same lock as the code, so the token and bot id below belong to the login
    // that was scanned: login 1 gives "demo-wechat-qr-1".
    login = logins_;
    qrcode_.clear();  // a code is scanned once
  }
  // The phone scans, then the user confirms: the next status poll says so,
  // every later one hands out the bot token.
  ilink_->push(F::kGetQrcodeStatus, test::IlinkReply::json(Json::object({{"ret", 0}, {"status", "scaned"}})));
  ilink_->set_default(F::kGetQrcodeStatus,
                      test::IlinkReply::json(Json::object({{"ret", 0},
                                                           {"status", "confirmed"},
                                                           {"bot_token", "demo-wechat-qr-" + std::to_string(login)},
                                                           {"ilink_bot_id", "demo-bot-" + std::to_string(login) + "@im.bot"},
                                                           {"ilink_user_id", "demo-user@im.wechat"},
                                                           {"baseurl", ilink_->base_url()}})));
  return Json::object({{"ok", true}});
}

}  // namespace ovra::sim
