// The streaming card: its JSON, the throttle that picks which cumulative
// texts become updates, and the exchange with Feishu while the answer grows.
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "channels/feishu/feishu.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace ovra::channels::feishu {

// ---- JSON ---------------------------------------------------------------------

Json _feishu_streaming_card_template() {
  Json streaming = Json::object();
  streaming["print_frequency_ms"] = Json::object({{"default", 70}});
  streaming["print_step"] = Json::object({{"default", 1}});
  streaming["print_strategy"] = "fast";

  Json config = Json::object();
  config["update_multi"] = true;  // Feishu refuses streaming mode without it
  config["streaming_mode"] = true;
  config["streaming_config"] = std::move(streaming);

  Json element = Json::object();
  element["tag"] = "markdown";
  element["content"] = std::string(FEISHU_STREAM_PLACEHOLDER);
  element["element_id"] = std::string(FEISHU_STREAM_ELEMENT_ID);

  Json card = Json::object();
  card["schema"] = "2.0";
  card["config"] = std::move(config);
  card["body"] = Json::object({{"elements", Json::array({std::move(element)})}});
  return card;
}

std::string streaming_card_json() { return json::dump_compact(_feishu_streaming_card_template()); }

std::string streaming_close_settings_json() {
  return json::dump_compact(Json::object({{"config", Json::object({{"streaming_mode", false}})}}));
}

bool is_blank(std::string_view s) noexcept { return text::trim_view(s).empty(); }

// ---- throttle -------------------------------------------------------------------

std::string_view CardStreamThrottle::shown_text(std::string_view text) noexcept {
  return is_blank(text) ? FEISHU_STREAM_PLACEHOLDER : text;
}

bool CardStreamThrottle::should_push(std::string_view shown, Clock::time_point now) {
  // The first real text goes out at once, so the user sees the answer start
  // without waiting for the interval.
  if (first_text_ && shown != FEISHU_STREAM_PLACEHOLDER && !is_blank(shown)) {
    first_text_ = false;
    return true;
  }
  const auto len = static_cast<long long>(text::length(shown));
  const long long growth = len - static_cast<long long>(last_pushed_len_);
  if (growth >= static_cast<long long>(min_chars_)) return true;
  return !last_update_ || now - *last_update_ >= min_interval_;
}

void CardStreamThrottle::pushed(std::string_view shown, Clock::time_point now) {
  last_pushed_.assign(shown);
  last_pushed_len_ = text::length(shown);
  last_update_ = now;
}

// ---- card operations ------------------------------------------------------------

std::pair<std::optional<std::string>, std::string> _create_feishu_streaming_card(FeishuRest& rest_client) {
  const ApiResult r = rest_client.create_card(streaming_card_json());
  if (!r.success) return {std::nullopt, fmt::format("code={} msg={}", r.code, r.msg)};
  if (r.card_id.empty()) return {std::nullopt, ""};
  return {r.card_id, ""};
}

bool _send_feishu_interactive_card(FeishuRest& rest_client, std::string_view chat_id, std::string_view card_id) {
  Json content = Json::object();
  content["type"] = "card";
  content["data"] = Json::object({{"card_id", std::string(card_id)}});
  return rest_client.create_message("chat_id", chat_id, "interactive", json::dump_compact(content)).success;
}

bool _feishu_card_stream_patch_content(FeishuRest& rest_client, std::string_view card_id,
                                       std::string_view markdown_content, long long sequence) {
  const std::string_view text = CardStreamThrottle::shown_text(markdown_content);
  const ApiResult r = rest_client.update_card_element_content(card_id, FEISHU_STREAM_ELEMENT_ID, text, sequence);
  if (!r.success) log::warning("[Feishu] 卡片流式更新失败 seq={} code={} msg={}", sequence, r.code, r.msg);
  return r.success;
}

void _feishu_card_stream_close(FeishuRest& rest_client, std::string_view card_id, long long sequence) {
  const ApiResult r = rest_client.update_card_settings(card_id, streaming_close_settings_json(), sequence);
  if (!r.success) log::warning("[Feishu] 关闭卡片流式模式失败 code={} msg={}", r.code, r.msg);
}

// ---- the streaming answer -------------------------------------------------------

bool stream_card_reply(ConnectionRegistry& registry, FeishuRest& rest_client, std::string_view chat_id,
                       const AnswerSource& next_text, const FeishuOptions& options) {
  // Failures to create or send the card reach the caller: nothing is shown
  // yet, and the caller answers with text.
  auto [card_id, error] = _create_feishu_streaming_card(rest_client);
  if (!card_id) {
    log::warning("[Feishu] 创建流式卡片失败，将回退为纯文本: {}", error);
    return false;
  }
  if (!_send_feishu_interactive_card(rest_client, chat_id, *card_id)) {
    log::warning("[Feishu] 发送交互卡片失败，将回退为纯文本");
    return false;
  }

  auto now = [&options] { return options.now ? options.now() : CardStreamThrottle::Clock::now(); };
  CardStreamThrottle throttle(options.stream_min_interval, options.stream_min_chars);
  try {
    std::string final_text;
    while (auto value = next_text()) {
      final_text.assign(*value);
      const std::string_view shown = CardStreamThrottle::shown_text(final_text);
      if (!throttle.should_push(shown, now())) continue;
      if (!_feishu_card_stream_patch_content(rest_client, *card_id, shown, throttle.next_sequence())) return false;
      throttle.pushed(shown, now());
    }

    if (is_blank(final_text)) registry._emit(Json::object({{"type", "error"}, {"message", "对话接口返回内容为空"}}));
    std::string closing = text::trim(final_text);
    if (closing.empty()) closing = EMPTY_ANSWER_REPLY;
    if (closing != throttle.last_pushed()) {
      if (!_feishu_card_stream_patch_content(rest_client, *card_id, closing, throttle.next_sequence())) return false;
      throttle.pushed(closing, now());
    }
    _feishu_card_stream_close(rest_client, *card_id, throttle.next_sequence());

    Json done = Json::object();
    done["type"] = "debug";
    done["message"] = "飞书流式卡片回复已完成";
    done["chat_id"] = std::string(chat_id);
    registry._emit(std::move(done));
    return true;
  } catch (const std::exception& e) {
    log::error("[Feishu] 流式卡片过程异常: {}", e.what());
  } catch (...) {
    log::error("[Feishu] 流式卡片过程异常");
  }
  // Leave the card out of streaming mode if Feishu still listens.
  try {
    _feishu_card_stream_close(rest_client, *card_id, throttle.sequence() + 1);
  } catch (...) {
  }
  return false;
}

bool _send_feishu_streaming_card_reply(ConnectionRegistry& registry, FeishuRest& rest_client,
                                       std::string_view chat_id, std::string_view prompt,
                                       const chat::ChatConfig& config, const FeishuOptions& options) {
  // The stream is opened only once the card is in the chat: a card that
  // cannot be shown costs no chat request.
  std::optional<chat::ChatStream> stream;
  const AnswerSource next = [&]() -> std::optional<std::string_view> {
    if (!stream) stream.emplace(chat::_iter_chat_create_cumulative(prompt, config, options.chat));
    return stream->next_view();
  };
  return stream_card_reply(registry, rest_client, chat_id, next, options);
}

}  // namespace ovra::channels::feishu
