// Answering one chatbot callback.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "channels/dingtalk/card_throttle.hpp"
#include "channels/dingtalk/dingtalk.hpp"
#include "channels/growing_answer.hpp"
#include "channels/handled_store.hpp"
#include "channels/reply_pieces.hpp"
#include "chat/chat_client.hpp"
#include "chat/markdown.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace ovra::channels::dingtalk {

namespace {

constexpr std::size_t kRawCut = 2000;
// The handled-store ids of stream frames (headers.messageId).
constexpr std::string_view FRAME_ID_PREFIX = "frame:";

std::string piece_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json::str_of(v); }

// Session webhooks are reported to refuse bodies above about 20,000 bytes
// (the size is not documented): a longer answer goes out as several texts of
// at most this many bytes of JSON string each, which leaves room for the
// rest of the body.
constexpr std::size_t kMaxTextBytes = 18000;
// Bounds the texts one answer sends; the last then says it was shortened.
constexpr std::size_t kMaxTextReplies = 10;

// The whole answer as plain texts the webhook takes, in order. A text that
// fails ends the answer with the failure.
void reply_whole(const DingTalkApi& api, const Json& message, const std::string& answer) {
  const StripFn strip = [](const std::string& s) {
    std::string plain = chat::_strip_markdown(s);
    return plain.empty() ? s : plain;
  };
  const std::vector<std::string> pieces =
      split_reply(answer, strip, PieceLimits{kMaxTextBytes, kMaxTextReplies, TextMeasure::json_bytes});
  if (pieces.empty()) api.reply_text(message, EMPTY_ANSWER_REPLY);
  for (const auto& piece : pieces) api.reply_text(message, piece);
}

// DingTalk refuses calls above its per-app rate with HTTP 403
// "Forbidden.AccessDenied.QpsLimitForAppkeyAndApi" (or QpsLimitForApi);
// gateways in front of it answer 429.
bool is_rate_refusal(std::string_view what) {
  return what.find("QpsLimit") != std::string_view::npos || what.find("HTTP 429") != std::string_view::npos;
}

}  // namespace

Json extract_text_pieces(const Json& message) {
  const Json* type = json::find(message, "msgtype");
  const std::string msgtype = type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
  if (msgtype == "text") {
    const Json* text = json::find(message, "text");
    const Json* content = text != nullptr ? json::find(*text, "content") : nullptr;
    return content != nullptr && !content->is_null() ? Json::array({*content}) : Json::array();
  }
  if (msgtype == "richText") {
    const Json* content = json::find(message, "content");
    const Json* items = content != nullptr ? json::find(*content, "richText") : nullptr;
    Json pieces = Json::array();
    if (items != nullptr && items->is_array()) {
      for (const auto& item : *items)
        if (const Json* t = json::find(item, "text"); t != nullptr && !t->is_null()) pieces.push_back(*t);
    }
    return pieces;
  }
  return nullptr;
}

std::string message_text(const Json& pieces) {
  if (pieces.is_null()) return {};
  const Json list = pieces.is_array() ? pieces : Json::array({pieces});
  std::string out;
  for (const auto& p : list) {
    const std::string t = text::trim(piece_text(p));
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return text::trim(out);
}

DingTalkChatHandler::DingTalkChatHandler(std::shared_ptr<ConnectionRegistry> registry, std::string client_id,
                                         std::shared_ptr<DingTalkApi> api, DingTalkOptionsPtr options)
    : registry_(std::move(registry)), client_id_(std::move(client_id)), api_(std::move(api)),
      options_(std::move(options)) {}

void DingTalkChatHandler::refuse(const Callback& callback, AnswerScheduler::Refusal why) {
  try {
    api_->reply_text(callback.data, why == AnswerScheduler::Refusal::busy ? BUSY_REPLY : NOT_ANSWERED_REPLY);
  } catch (const std::exception& e) {
    log::error("[DingTalk] 回复异常: {}", e.what());
    registry_->_emit(Json::object({{"type", "error"}, {"message", e.what()}, {"clientId", client_id_}}));
  }
  registry_->_emit(Json::object({{"type", "reply_sent"}, {"clientId", client_id_}}));
}

Ack DingTalkChatHandler::process(const Callback& callback, const AnswerScheduler::CutFlag& cut) {
  const Json& message = callback.data;
  // A callback delivered again is acknowledged like the first one, and not
  // answered again. DingTalk's duplicates come in a new frame with the same
  // msgId, or with the frame's own messageId again; the latter is recorded
  // under its own prefix so that the two kinds of id never meet.
  const std::string frame_id = text::trim(callback.message_id);
  if (!frame_id.empty() && !accept_message(*registry_, client_id_, std::string(FRAME_ID_PREFIX) + frame_id,
                                           "clientId", client_id_))
    return Ack{};
  const std::string msg_id = text::trim(json::text_of_value(json::find(message, "msgId")));
  if (!accept_message(*registry_, client_id_, msg_id, "clientId", client_id_)) return Ack{};
  const std::string text = message_text(extract_text_pieces(message));
  const Json* type = json::find(message, "msgtype");
  Json ev = Json::object();
  ev["type"] = "message";
  ev["content"] = text;
  ev["msgtype"] = type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
  ev["raw"] = text::prefix(json::dump_line(message), kRawCut);
  ev["clientId"] = client_id_;
  registry_->_emit(std::move(ev));

  AnswerTimer timer("dingtalk");
  try {
    if (answer(message, text, timer, cut)) api_->reply_text(message, CUT_OFF_NOTE);
  } catch (const std::exception& e) {
    timer.failed();
    const std::string what = e.what();
    log::error("[DingTalk] 回复异常: {}", what);
    registry_->_emit(Json::object({{"type", "error"}, {"message", what}, {"clientId", client_id_}}));
    try {
      api_->reply_text(message, "接口异常: " + what);
    } catch (const std::exception&) {
      // The user cannot be told either; the error event stands.
    }
  }
  timer.end();
  registry_->_emit(Json::object({{"type", "reply_sent"}, {"clientId", client_id_}}));
  return Ack{};
}

bool DingTalkChatHandler::answer(const Json& message, const std::string& text, AnswerTimer& timer,
                                 const AnswerScheduler::CutFlag& cut) {
  if (text.empty()) {
    api_->reply_text(message, TEXT_ONLY_REPLY);
    return false;
  }
  // Read once: a new config applies from the next message on.
  const chat::ChatConfigPtr config = registry_->_get_chat_config(client_id_);
  if (!config || config->apiBaseUrl().empty()) {
    timer.failed();
    api_->reply_text(message, NOT_CONFIGURED_REPLY);
    return false;
  }

  std::string why;
  std::optional<AiCard> card = api_->start_card(message, CARD_TITLE, &why);
  if (!card) {
    log::warning("[DingTalk] AI 卡片不可用，改用文本回复: {}", why);
    api_->reply_text(message, NO_CARD_REPLY);
  }

  CardThrottle throttle(options_->clock);
  const auto now = [this] { return options_->clock ? options_->clock() : std::chrono::steady_clock::now(); };
  auto rate_pause = options_->card_rate_pause;
  std::chrono::steady_clock::time_point held_until{};  // after a rate refusal; the epoch: not held
  GrowingAnswer answer_so_far;
  const std::size_t placeholder_length = text::length(CARD_PLACEHOLDER);
  chat::ChatOptions chat_options = options_->chat;
  chat_options.stop = cut;
  chat::ChatStream stream = chat::_iter_chat_create_cumulative(text, *config, chat_options);
  while (auto value = stream.next_view()) {
    answer_so_far.update(*value);
    if (!card || now() < held_until) continue;
    const std::string_view shown = CardThrottle::shown_view(answer_so_far.text());
    const std::size_t length = shown == CARD_PLACEHOLDER ? placeholder_length : answer_so_far.length();
    if (!throttle.should_push(shown, length)) continue;
    try {
      api_->stream_card(*card, shown);
      if (shown != CARD_PLACEHOLDER) timer.visible();
      held_until = {};
      rate_pause = options_->card_rate_pause;
    } catch (const std::exception& e) {
      // A lost update is made good by the next one or by the finish; one
      // refused for rate holds the next ones back for a while.
      log::warning("[DingTalk] AI 卡片更新失败: {}", e.what());
      if (is_rate_refusal(e.what())) {
        held_until = now() + rate_pause;
        rate_pause = std::min(rate_pause * 2, options_->card_rate_pause_cap);
      }
    }
    throttle.pushed_length(length);
  }

  const bool cut_off = cut && cut->load();
  if (cut_off) timer.failed();
  const std::string& final_text = answer_so_far.text();
  const std::string closing =
      text::trim_view(final_text).empty() ? std::string(EMPTY_ANSWER_REPLY) : final_text;
  if (closing.rfind(chat::kFailurePrefix, 0) == 0 || closing == EMPTY_ANSWER_REPLY) timer.failed();
  if (card) {
    std::string failure;
    auto pause = options_->card_rate_pause;
    const int attempts = std::max(1, options_->card_finish_attempts);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      try {
        api_->finish_card(*card, closing);
        return cut_off;
      } catch (const std::exception& e) {
        failure = e.what();
        log::warning("[DingTalk] AI 卡片完成失败 ({}/{}): {}", attempt, attempts, failure);
      }
      if (attempt == attempts) break;
      if (options_->sleep) options_->sleep(pause);
      else std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, options_->card_rate_pause_cap);
    }
    // The card stays mid-answer: the user gets the whole answer as a text,
    // and the page an error instead of a plain success.
    log::error("[DingTalk] AI 卡片完成失败: {}", failure);
    registry_->_emit(Json::object(
        {{"type", "error"}, {"message", "AI 卡片完成失败: " + failure}, {"clientId", client_id_}}));
    reply_whole(*api_, message, closing);
    return cut_off;
  }
  reply_whole(*api_, message, closing);
  return cut_off;
}

}  // namespace ovra::channels::dingtalk
