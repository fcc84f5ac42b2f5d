// The streaming card: its JSON, the throttle that picks which cumulative
// texts become updates, and the exchange with Feishu while the answer grows.
#include <algorithm>
#include <exception>
#include <thread>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "channels/feishu/feishu.hpp"
#include "channels/growing_answer.hpp"
#include "chat/chat_client.hpp"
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
  return should_push(shown, text::length(shown), now);
}

bool CardStreamThrottle::should_push(std::string_view shown, std::size_t length, Clock::time_point now) {
  // The first real text goes out at once, so the user sees the answer start
  // without waiting for the interval.
  if (first_text_ && shown != FEISHU_STREAM_PLACEHOLDER && !is_blank(shown)) {
    first_text_ = false;
    return true;
  }
  const auto len = static_cast<long long>(length);
  const long long growth = len - static_cast<long long>(last_pushed_len_);
  if (last_update_ && now - *last_update_ < min_gap_) return false;
  if (growth >= static_cast<long long>(min_chars_)) return true;
  return !last_update_ || now - *last_update_ >= min_interval_;
}

void CardStreamThrottle::pushed(std::string_view shown, Clock::time_point now) {
  pushed(shown, text::length(shown), now);
}

void CardStreamThrottle::pushed(std::string_view shown, std::size_t length, Clock::time_point now) {
  last_pushed_.assign(shown);
  last_pushed_len_ = length;
  last_update_ = now;
}

// ---- card operations ------------------------------------------------------------

// Each operation waits out rate-limit answers (bounded) before it reports.

std::pair<std::optional<std::string>, std::string> _create_feishu_streaming_card(FeishuRest& rest_client,
                                                                                 const FeishuOptions& options) {
  const ApiResult r = with_rate_retry(options, [&] { return rest_client.create_card(streaming_card_json()); });
  if (!r.success) return {std::nullopt, fmt::format("code={} msg={}", r.code, r.msg)};
  if (r.card_id.empty()) return {std::nullopt, ""};
  return {r.card_id, ""};
}

std::pair<std::optional<std::string>, std::string> _create_feishu_streaming_card(FeishuRest& rest_client) {
  return _create_feishu_streaming_card(rest_client, FeishuOptions{});
}

bool _send_feishu_interactive_card(FeishuRest& rest_client, std::string_view chat_id, std::string_view card_id,
                                   const FeishuOptions& options) {
  Json content = Json::object();
  content["type"] = "card";
  content["data"] = Json::object({{"card_id", std::string(card_id)}});
  const std::string body = json::dump_compact(content);
  return with_rate_retry(options, [&] { return rest_client.create_message("chat_id", chat_id, "interactive", body); })
      .success;
}

bool _send_feishu_interactive_card(FeishuRest& rest_client, std::string_view chat_id, std::string_view card_id) {
  return _send_feishu_interactive_card(rest_client, chat_id, card_id, FeishuOptions{});
}

namespace {

// A content update with its answer, for callers that look at the code.
ApiResult patch_content(FeishuRest& rest_client, std::string_view card_id, std::string_view markdown_content,
                        long long sequence, const FeishuOptions& options) {
  const std::string_view text = CardStreamThrottle::shown_text(markdown_content);
  const ApiResult r = with_rate_retry(options, [&] {
    return rest_client.update_card_element_content(card_id, FEISHU_STREAM_ELEMENT_ID, text, sequence);
  });
  if (!r.success) log::warning("[Feishu] 卡片流式更新失败 seq={} code={} msg={}", sequence, r.code, r.msg);
  return r;
}

ApiResult close_card(FeishuRest& rest_client, std::string_view card_id, long long sequence,
                     const FeishuOptions& options) {
  const ApiResult r = with_rate_retry(
      options, [&] { return rest_client.update_card_settings(card_id, streaming_close_settings_json(), sequence); });
  if (!r.success) log::warning("[Feishu] 关闭卡片流式模式失败 code={} msg={}", r.code, r.msg);
  return r;
}

// Streaming mode has ended on Feishu's side: the card is frozen.
bool streaming_expired(const ApiResult& r) noexcept {
  return r.code == FEISHU_CODE_STREAM_TIMEOUT || r.code == FEISHU_CODE_STREAM_CLOSED;
}

}  // namespace

bool _feishu_card_stream_patch_content(FeishuRest& rest_client, std::string_view card_id,
                                       std::string_view markdown_content, long long sequence) {
  return patch_content(rest_client, card_id, markdown_content, sequence, FeishuOptions{}).success;
}

void _feishu_card_stream_close(FeishuRest& rest_client, std::string_view card_id, long long sequence) {
  close_card(rest_client, card_id, sequence, FeishuOptions{});
}

// ---- the streaming answer -------------------------------------------------------

namespace {

// One card of an answer: it shows the answer from byte `base` on.
struct CardSegment {
  std::string card_id;
  std::size_t base = 0;
  CardStreamThrottle::Clock::time_point opened;
  CardStreamThrottle throttle;
};

class CardAnswer {
 public:
  CardAnswer(FeishuRest& rest, std::string_view chat_id, const FeishuOptions& options)
      : rest_(rest), chat_id_(chat_id), o_(options) {}

  CardStreamThrottle::Clock::time_point now() const {
    return o_.now ? o_.now() : CardStreamThrottle::Clock::now();
  }

  CardSegment segment(std::string card_id, std::size_t base) const {
    return CardSegment{std::move(card_id), base, now(),
                       CardStreamThrottle(o_.stream_min_interval, o_.stream_min_chars, o_.stream_min_gap)};
  }

  // A further card for the answer from `base` on; nullopt when Feishu took
  // none (the rest then follows as text). Never throws.
  std::optional<CardSegment> open(std::size_t base) {
    try {
      auto [card_id, error] = _create_feishu_streaming_card(rest_, o_);
      if (!card_id) {
        log::warning("[Feishu] 创建流式卡片失败，将回退为纯文本: {}", error);
        return std::nullopt;
      }
      if (!_send_feishu_interactive_card(rest_, chat_id_, *card_id, o_)) {
        log::warning("[Feishu] 发送交互卡片失败，将回退为纯文本");
        return std::nullopt;
      }
      return segment(std::move(*card_id), base);
    } catch (const std::exception& e) {
      log::warning("[Feishu] 创建流式卡片失败，将回退为纯文本: {}", e.what());
      return std::nullopt;
    }
  }

  // Writes `text` as the card's last content (unless it shows it already)
  // and ends streaming, each tried again on failure; false when the card
  // could not be finished. Never throws.
  bool finish(CardSegment& seg, std::string_view text) {
    bool content_done = text == seg.throttle.last_pushed();
    for (int n = 0; !content_done && n < o_.finish_attempts; ++n) {
      if (n > 0) pause();
      try {
        const ApiResult r = patch_content(rest_, seg.card_id, text, seg.throttle.next_sequence(), o_);
        if (r.success) {
          seg.throttle.pushed(CardStreamThrottle::shown_text(text), now());
          content_done = true;
        } else if (streaming_expired(r)) {
          return false;  // frozen: no later write can land
        }
      } catch (const std::exception& e) {
        log::warning("[Feishu] 卡片流式更新失败 seq={} error={}", seg.throttle.sequence(), e.what());
      }
    }
    if (!content_done) return false;
    for (int n = 0; n < o_.finish_attempts; ++n) {
      if (n > 0) pause();
      try {
        const ApiResult r = close_card(rest_, seg.card_id, seg.throttle.next_sequence(), o_);
        // A card whose streaming already ended shows its final text too.
        if (r.success || streaming_expired(r)) return true;
      } catch (const std::exception& e) {
        log::warning("[Feishu] 关闭卡片流式模式失败 error={}", e.what());
      }
    }
    return false;
  }

 private:
  void pause() const {
    if (o_.sleep) o_.sleep(o_.retry_wait);
    else std::this_thread::sleep_for(o_.retry_wait);
  }

  FeishuRest& rest_;
  std::string chat_id_;
  const FeishuOptions& o_;
};

}  // namespace

bool stream_card_reply(ConnectionRegistry& registry, FeishuRest& rest_client, std::string_view chat_id,
                       const AnswerSource& next_text, const FeishuOptions& options,
                       std::optional<std::string>* whole_answer) {
  // Failures to create or send the first card reach the caller: nothing is
  // shown yet, and the caller answers with text.
  auto [card_id, error] = _create_feishu_streaming_card(rest_client, options);
  if (!card_id) {
    log::warning("[Feishu] 创建流式卡片失败，将回退为纯文本: {}", error);
    return false;
  }
  if (!_send_feishu_interactive_card(rest_client, chat_id, *card_id, options)) {
    log::warning("[Feishu] 发送交互卡片失败，将回退为纯文本");
    return false;
  }

  CardAnswer answer(rest_client, chat_id, options);
  CardSegment seg = answer.segment(*card_id, 0);
  // Once no card takes more of the answer, the rest from `text_from` on
  // follows as text messages after the stream ends.
  bool cards_done = false;
  std::size_t text_from = 0;
  bool card_failed = false;  // a card could not be finished
  auto card_part = [&](std::string_view all) { return all.substr(std::min(seg.base, all.size())); };
  // Ends the current card with the part of `all` up to `cut` and goes on in
  // a new card from there, or in text when none can be had.
  auto roll_over = [&](std::string_view all, std::size_t cut) {
    const std::string_view part = card_part(all).substr(0, cut);
    if (!answer.finish(seg, text::trim(part))) {
      card_failed = true;  // the whole answer follows as text; no new card
      return;
    }
    const std::size_t next_base = seg.base + cut;
    if (auto next = answer.open(next_base)) {
      seg = std::move(*next);
    } else {
      cards_done = true;
      text_from = next_base;
    }
  };

  // The answer so far, kept at the cost of what each value adds; the card's
  // fit and the length of its part are kept the same way (see CardFit).
  GrowingAnswer grown;
  const std::string& final_text = grown.text();
  std::optional<CardFit> fitter;
  std::size_t fit_base = 0;
  std::size_t base_length = 0;  // code points of the answer before fit_base
  const auto card_fit_of = [&](std::string_view part) {
    if (!fitter || fit_base != seg.base) {
      fitter.emplace(options.card_text_max_bytes, options.card_max_tables);
      fit_base = seg.base;
      base_length = text::length(std::string_view(final_text).substr(0, std::min(seg.base, final_text.size())));
    }
    return fitter->fit(part);
  };
  try {
    while (auto value = next_text()) {
      if (grown.update(*value).restarted) fitter.reset();
      if (cards_done || card_failed) continue;
      const auto t = answer.now();
      std::string_view part = card_part(final_text);

      if (t - seg.opened >= options.stream_rollover) {
        // Streaming mode would end by itself soon: finish this card with
        // the text so far (whole lines) and go on in a new one.
        roll_over(final_text, card_cut(part, options.card_text_max_bytes, options.card_max_tables));
        if (cards_done || card_failed) continue;
        part = card_part(final_text);
      }

      const std::size_t fit = card_fit_of(part);
      if (fit < part.size()) {
        // The card holds what fits; the rest follows as text messages.
        if (!answer.finish(seg, text::trim(part.substr(0, fit)))) card_failed = true;
        cards_done = true;
        text_from = seg.base + fit;
        continue;
      }

      const std::string_view shown = CardStreamThrottle::shown_text(part);
      const std::size_t shown_length = shown.data() == part.data() ? grown.length() - base_length : text::length(shown);
      if (!seg.throttle.should_push(shown, shown_length, t)) continue;
      const ApiResult r = patch_content(rest_client, seg.card_id, shown, seg.throttle.next_sequence(), options);
      if (r.success) {
        if (shown != FEISHU_STREAM_PLACEHOLDER) AnswerTimer::visible_here();
        seg.throttle.pushed(shown, shown_length, answer.now());
      } else if (streaming_expired(r)) {
        // Streaming ended earlier than we counted: the card keeps what it
        // showed last, and the answer goes on in a new card after it.
        const std::string& shown_last = seg.throttle.last_pushed();
        const std::size_t kept = shown_last == FEISHU_STREAM_PLACEHOLDER ? 0 : shown_last.size();
        const std::size_t next_base = seg.base + kept;
        if (auto next = answer.open(next_base)) {
          seg = std::move(*next);
        } else {
          cards_done = true;
          text_from = next_base;
        }
      } else {
        return false;
      }
    }
  } catch (const std::exception& e) {
    log::error("[Feishu] 流式卡片过程异常: {}", e.what());
    try {
      _feishu_card_stream_close(rest_client, seg.card_id, seg.throttle.sequence() + 1);
    } catch (...) {
    }
    return false;
  }

  if (is_blank(final_text)) registry._emit(Json::object({{"type", "error"}, {"message", "对话接口返回内容为空"}}));
  if (is_blank(final_text) || final_text.rfind(chat::kFailurePrefix, 0) == 0) AnswerTimer::failed_here();
  if (!card_failed && !cards_done) {
    std::string closing = text::trim(card_part(final_text));
    if (closing.empty()) closing = seg.base == 0 ? std::string(EMPTY_ANSWER_REPLY) : std::string(FEISHU_STREAM_PLACEHOLDER);
    if (!answer.finish(seg, closing)) card_failed = true;
  }
  if (!card_failed && cards_done && text_from < final_text.size()) {
    const std::string rest = final_text.substr(text_from);
    if (!is_blank(rest) &&
        !_send_feishu_message(registry, chat_id, rest, FEISHU_SEND_RETRIES, &rest_client, "", options))
      card_failed = true;
  }
  if (card_failed) {
    // The user would not see the whole answer: the caller sends it as text.
    log::warning("[Feishu] 流式卡片未能完成，将整段回答以文本发送");
    if (whole_answer) *whole_answer = final_text;
    return false;
  }

  Json done = Json::object();
  done["type"] = "debug";
  done["message"] = "飞书流式卡片回复已完成";
  done["chat_id"] = std::string(chat_id);
  registry._emit(std::move(done));
  return true;
}

bool _send_feishu_streaming_card_reply(ConnectionRegistry& registry, FeishuRest& rest_client,
                                       std::string_view chat_id, std::string_view prompt,
                                       const chat::ChatConfig& config, const FeishuOptions& options,
                                       std::optional<std::string>* whole_answer) {
  // The stream is opened only once the card is in the chat: a card that
  // cannot be shown costs no chat request.
  std::optional<chat::ChatStream> stream;
  const AnswerSource next = [&]() -> std::optional<std::string_view> {
    if (!stream) stream.emplace(chat::_iter_chat_create_cumulative(prompt, config, options.chat));
    return stream->next_view();
  };
  return stream_card_reply(registry, rest_client, chat_id, next, options, whole_answer);
}

}  // namespace ovra::channels::feishu
