// Received messages: reading the event, the acknowledgement, the answer on
// the answer scheduler, and the one operation that sends Feishu texts.
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "channels/feishu/feishu.hpp"
#include "chat/chat_client.hpp"
#include "channels/handled_store.hpp"
#include "chat/markdown.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace ovra::channels::feishu {

namespace {

// Turns a received event into an InboundMessage and gets it answered. on_im_message is the entry
// point: it takes the settings and REST client from the connection's entry, parses the event,
// stops at a message already accepted, sends the acknowledgement and submits a job to the answer
// lane. The job either runs _process_message, which tries a streaming card first and falls back to
// plain text, or tells the chat that no answer will come. Texts leave through
// _send_feishu_message, which strips Markdown, splits and retries. Progress and failures are
// reported as registry events.
void print(const FeishuOptions& o, const std::string& line) {
  if (o.console) o.console(line);
  else log::console_line(line);
}

void emit_message(ConnectionRegistry& registry, std::string_view type, std::string_view message) {
  registry._emit(Json::object({{"type", type}, {"message", std::string(message)}}));
}

void pause(const FeishuOptions& o) {
  if (o.sleep) o.sleep(o.retry_wait);
  else std::this_thread::sleep_for(o.retry_wait);
}

// The member if present and "non-empty" in the loose sense of event fields.
const Json* member(const Json& obj, std::string_view key) {
  // A present but falsy value counts as missing, so that first_member moves on to the next object
  // instead of stopping at an empty one.
  const Json* v = json::find(obj, key);
  return json::is_truthy(v) ? v : nullptr;
}

// The order of objs is the precedence: the first object with a non-empty value wins.
const Json* first_member(std::initializer_list<const Json*> objs, std::string_view key) {
  for (const Json* o : objs)
    if (const Json* v = member(*o, key)) return v;
  return nullptr;
}

std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : json::str_of(v); }

// Judges only calls that returned a result; send_text_part retries exceptions without asking here.
// The 401 test is a substring search, so it matches anywhere in msg.
bool retryable(const ApiResult& r) {
  return r.code == 99991663 || r.code == 99991661 || r.msg.find("401") != std::string::npos;
}

Json status_connected(std::string_view app_id) {
  Json ev = Json::object();
  ev["type"] = "status";
  ev["status"] = "connected";
  ev["appId"] = std::string(app_id);
  return ev;
}

}  // namespace

// ---- reading events -------------------------------------------------------------

Json _event_to_dict(const Json& obj) {
  if (obj.is_object()) return obj;
  // An event or message may arrive as JSON text inside a string. Whatever does not yield an object
  // becomes an empty one, so callers can look up members without checking the type.
  if (obj.is_string()) {
    if (auto parsed = json::parse(obj.get_ref<const std::string&>()); parsed && parsed->is_object())
      return std::move(*parsed);
  }
  return Json::object();
}

// Accepts several nestings: the message is event.message, else a top-level message, else the event
// itself, else the whole object. For
// {"event":{"message":{"chat_id":"c1","content":"{\"text\":\"hi\"}"}}} the result has chat_id c1
// and text hi. Missing members do not fail; they leave defaults, and on_im_message checks for the
// empty chat_id.
InboundMessage parse_inbound(const Json& data) {
  const Json raw = _event_to_dict(data);
  Json ev = Json::object();
  if (const Json* e = member(raw, "event")) ev = _event_to_dict(*e);

  Json msg;
  if (const Json* m = member(ev, "message")) msg = *m;
  else if (const Json* m2 = member(raw, "message")) msg = *m2;
  else if (json::is_truthy(&ev)) msg = ev;
  else msg = raw;
  if (!msg.is_object()) msg = _event_to_dict(msg);

  InboundMessage out;
  if (const Json* c = first_member({&msg, &ev, &raw}, "chat_id")) out.chat_id = text_form(*c);
  // Missing content becomes an empty JSON string, not null, so the string branch below handles it
  // and the prompt stays empty.
  out.raw_content = "";
  if (const Json* c = first_member({&msg, &ev, &raw}, "content")) out.raw_content = *c;

  // The prompt is the `text` member of the content JSON; any other content
  // (images, files, cards) goes to the agent as it came.
  const Json& content = out.raw_content;
  if (content.is_string()) {
    const std::string& s = content.get_ref<const std::string&>();
    // Set before parsing, so content that is not a JSON object, or has no text member, stays
    // whole: hello stays hello, while {"text":"hi"} becomes hi.
    out.text = s;
    if (auto parsed = json::parse(s); parsed && parsed->is_object()) {
      // Uses find and not member: an empty text must give an empty prompt, not the raw JSON around
      // it.
      if (const Json* t = json::find(*parsed, "text")) out.text = text_form(*t);
    }
  } else {
    out.text = text_form(content);
  }

  out.message_id = nullptr;
  // The event object is not searched, so an id that sits beside the message in the event is not
  // taken for the message's own.
  if (const Json* id = first_member({&msg, &raw}, "message_id")) out.message_id = *id;
  // The trimmed text form serves for recognising redeliveries and for quoting; message_id keeps
  // the JSON value for the emitted event.
  out.source_message_id = text::trim(json::text_of_value(&out.message_id));
  // Feishu's event says `message_type`; only its REST API says `msg_type`.
  const Json* type = first_member({&msg, &raw}, "msg_type");
  if (type == nullptr) type = first_member({&msg, &raw}, "message_type");
  out.msg_type = type != nullptr ? text_form(*type) : "text";
  return out;
}

// The content is written as a JSON string, so line breaks in a message are escaped and the entry
// stays on one line.
std::string inbound_line(std::string_view app_id, std::string_view chat_id, std::string_view text) {
  return fmt::format("[Feishu] 收到文本消息 | app_id={} | chat_id={} | content={}", app_id, chat_id,
                     json::dump_compact(Json(text::sanitize_utf8(text))));
}

// ---- sending texts --------------------------------------------------------------

namespace {

// One message of a text send with its attempts.
bool send_text_part(ConnectionRegistry& registry, std::string_view chat_id, const std::string& text, int retries,
                    FeishuRest& rest_client, const std::string& reply_id, const FeishuOptions& options) {
  // The 11 bytes of {"text":""} around the escaped text are what split_text sets aside from the
  // size limit.
  const std::string content = json::dump_compact(Json::object({{"text", text}}));
  // retries counts the repeats after the first try: 2 gives 3 attempts.
  const int attempts = retries + 1;
  for (int n = 1; n <= attempts; ++n) {
    const bool last = n == attempts;
    try {
      // Rate-limit waits happen inside one attempt and have their own count. With retries 1 and
      // rate_retries 3, up to 2 × 4 = 8 calls can go out.
      const ApiResult r = with_rate_retry(options, [&] {
        return reply_id.empty() ? rest_client.create_message("chat_id", chat_id, "text", content)
                                : rest_client.reply_message(reply_id, "text", content);
      });
      if (r.success) {
        Json ev = Json::object();
        ev["type"] = "debug";
        ev["message"] = "飞书消息已发送";
        ev["chat_id"] = std::string(chat_id);
        ev["reply_to_message_id"] = reply_id.empty() ? Json(nullptr) : Json(reply_id);
        registry._emit(std::move(ev));
        return true;
      }
      const std::string error = fmt::format("飞书发消息失败: code={}, msg={}", r.code, r.msg);
      print(options, fmt::format("[Feishu] {} (attempt {})", error, n));
      // A refusal that a repeat would not cure ends the send at once. The error event is emitted
      // only on giving up; earlier failures go to the console alone.
      if (!retryable(r) || last) {
        emit_message(registry, "error", error);
        return false;
      }
    } catch (const std::exception& e) {
      print(options, fmt::format("[Feishu] 发消息异常 (attempt {}): {}", n, e.what()));
      if (last) {
        emit_message(registry, "error", std::string("飞书回复失败: ") + e.what());
        return false;
      }
    }
    pause(options);
  }
  // Reached only when retries is negative and the loop never ran, since the last attempt returns
  // on success, refusal or exception.
  return false;
}

}  // namespace

bool _send_feishu_message(ConnectionRegistry& registry, std::string_view chat_id, std::string_view text_arg,
                          int retries, FeishuRest* rest_client, std::string_view reply_to_message_id,
                          const FeishuOptions& options) {
  if (rest_client == nullptr) {
    emit_message(registry, "error", "飞书 REST 客户端未初始化");
    return false;
  }
  std::string text = chat::_strip_markdown(text_arg);
  // Checked after stripping, which can leave nothing. split_text returns no parts for an empty
  // text, so without the substitute nothing would be sent and the result would still be true.
  if (text.empty()) text = EMPTY_ANSWER_REPLY;
  const std::string reply_id = text::trim(reply_to_message_id);
  // A text above the size limit goes out in pieces, in order; only the
  // first one quotes the message replied to.
  const std::vector<std::string> parts = split_text(text, options.text_max_bytes);
  // The first failing piece ends the send with false; pieces before it are already in the chat, so
  // false does not mean that nothing arrived.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!send_text_part(registry, chat_id, parts[i], retries, *rest_client, i == 0 ? reply_id : std::string(),
                        options))
      return false;
  }
  return true;
}

// ---- answering --------------------------------------------------------------------

void _process_message(ConnectionRegistry& registry, const std::string& content, const std::string& chat_id,
                      const chat::ChatConfigPtr& config, const std::shared_ptr<FeishuRest>& rest_client,
                      const FeishuOptionsPtr& shared_options, const AnswerScheduler::CutFlag& cut,
                      std::chrono::steady_clock::time_point accepted) {
  FeishuOptionsPtr options_ptr = shared_options;
  if (cut) {
    // The shared options are const and serve other answers too, so this answer's stop flag goes
    // into a private copy.
    auto own = std::make_shared<FeishuOptions>(*shared_options);
    own->chat.stop = cut;
    options_ptr = std::move(own);
  }
  const FeishuOptions& o = *options_ptr;
  // The card code marks the first update it shows through the thread.
  AnswerTimer timer("feishu", accepted);
  timer.bind_to_this_thread();
  auto send = [&](std::string_view text) {
    return _send_feishu_message(registry, chat_id, text, FEISHU_SEND_RETRIES, rest_client.get(), "", o);
  };
  try {
    if (config && !config->apiBaseUrl().empty()) {
      // The URL goes to the event and the console, so its token is redacted first.
      const std::string shown_url = url::redact_token(chat::_build_chat_url(content, *config));
      Json ev = Json::object();
      ev["type"] = "debug";
      ev["message"] = "正在调用对话接口";
      ev["url"] = shown_url;
      registry._emit(std::move(ev));
      print(o, "[Feishu] 请求 URL: " + shown_url);
      print(o, "[Feishu] prompt: " + content);

      std::optional<std::string> known_answer;
      // Without a REST client the card is skipped, but the answer is still fetched and the text
      // send then reports the missing client.
      if (rest_client &&
          _send_feishu_streaming_card_reply(registry, *rest_client, chat_id, content, *config, o, &known_answer)) {
        print(o, "[Feishu] 流式卡片回复已完成");
      } else {
        // A card that failed still gets the whole answer as text: the one it
        // read when the stream had ended, else from a fresh request.
        const std::string answer =
            known_answer ? std::move(*known_answer) : chat::_fetch_chat_reply(content, *config, o.chat);
        print(o, fmt::format("[Feishu] 对话接口返回长度={}", text::length(answer)));
        // An empty known_answer is a finished stream without text, different from an unset one,
        // and is not reported as an error here.
        if (answer.empty() && !known_answer) emit_message(registry, "error", "对话接口返回内容为空");
        // A failed request can come back as ordinary text with the failure prefix. It is still
        // sent to the chat, but the timer records a failure.
        if (answer.empty() || answer.rfind(chat::kFailurePrefix, 0) == 0) timer.failed();
        const bool ok = send(answer.empty() ? std::string(EMPTY_ANSWER_REPLY) : answer);
        if (!ok) timer.failed();
        print(o, fmt::format("[Feishu] 发往飞书(文本): {}", ok ? "成功" : "失败"));
      }
      // Checked after both the card and the text path, so the note follows whatever part of the
      // answer was shown.
      if (cut && cut->load()) {
        timer.failed();
        send(CUT_OFF_NOTE);
      }
    } else {
      timer.failed();
      send(NOT_CONFIGURED_REPLY);
    }
  } catch (const std::exception& e) {
    timer.failed();
    const std::string what = e.what();
    emit_message(registry, "error", "对话接口失败: " + what);
    print(o, "[Feishu] 对话/发消息异常: " + what);
    // An exception from this send must not leave the handler, or the timer end and the reply_sent
    // event below would be skipped.
    try {
      send("接口异常: " + what);
    } catch (...) {
    }
  } catch (...) {
    timer.failed();
    emit_message(registry, "error", "对话接口失败: unknown error");
  }
  // Both handlers fall through to here, so failed answers are also closed with reply_sent.
  timer.end();
  registry._emit(Json::object({{"type", "reply_sent"}}));
}

void on_im_message(const std::shared_ptr<ConnectionRegistry>& registry_ptr, const EntryHandle& entry,
                   const Json& data, const FeishuOptionsPtr& options,
                   const std::shared_ptr<const BotAnswers>& answers) {
  ConnectionRegistry& registry = *registry_ptr;
  const std::string& app_id = entry.id;

  // The connection's entry; after a newer start under the same app id that
  // start's entry holds the current settings.
  chat::ChatConfigPtr config;
  std::shared_ptr<const FeishuHandles> handles;
  const bool own = registry.update_entry(entry, [&](ConnectionEntry& e) {
    config = e.chat_config;
    // The cast is unchecked: the entry's handles must hold FeishuHandles, as the runner stores
    // them.
    handles = std::static_pointer_cast<const FeishuHandles>(e.handles);
    e.status = ChannelStatus::connected;
    e.error_message.clear();
  });
  if (!own) {
    // If no entry has this app id, config and handles stay null: no acknowledgement is sent, and
    // the answer ends in the missing-client error.
    for (const auto& e : registry.entries()) {
      if (e.id != app_id) continue;
      config = e.chat_config;
      handles = std::static_pointer_cast<const FeishuHandles>(e.handles);
    }
  }
  std::shared_ptr<FeishuRest> rest = handles ? handles->rest_client : nullptr;
  registry._update_aggregate_state();
  registry._emit(status_connected(app_id));

  try {
    InboundMessage m = parse_inbound(data);
    // Feishu delivers at least once; its own message id (not the event's)
    // names the message across redeliveries. The long connection has
    // acknowledged the event already.
    if (!accept_message(registry, app_id, m.source_message_id, "appId", app_id)) return;
    // Taken before the job is queued, so the time handed to AnswerTimer includes the wait in the
    // lane.
    const auto accepted = std::chrono::steady_clock::now();
    print(*options, inbound_line(app_id, m.chat_id, m.text));

    Json ev = Json::object();
    ev["type"] = "message";
    ev["message_id"] = m.message_id;
    ev["chat_id"] = m.chat_id;
    ev["msg_type"] = m.msg_type;
    ev["content"] = m.text;
    ev["raw"] = m.raw_content;
    ev["appId"] = app_id;
    registry._emit(std::move(ev));

    // Without a chat there is nowhere to reply. The message event has gone out already, but no job
    // is submitted and no reply_sent follows.
    if (m.chat_id.empty()) {
      emit_message(registry, "error", "未解析到 chat_id，无法回复");
      return;
    }
    const std::shared_ptr<const BotAnswers> lane =
        answers ? answers
                : std::make_shared<const BotAnswers>(registry_ptr, registry.answer_scheduler(), "Feishu/" + app_id,
                                                     app_id, AnswerSlots::Limits{});
    // After a stop the events already acknowledged to Feishu still come
    // here, only to be told they were not answered: no "👌" first.
    if (config && !config->apiBaseUrl().empty() && !lane->stopped()) {
      // Runs on the calling thread, so its retries delay the submit. The result is ignored: a
      // failed acknowledgement does not stop the answer.
      _send_feishu_message(registry, m.chat_id, ACK_TEXT, FEISHU_SEND_RETRIES, rest.get(), m.source_message_id,
                           *options);
    }
    // Both callbacks capture by value because they can run after this function has returned; the
    // captured rest keeps the client alive even if the entry's handles are replaced. Only the text
    // is moved, as the refusal callback needs the chat id and message id as well.
    lane->submit(AnswerScheduler::Job{
        [registry_ptr, text = std::move(m.text), chat_id = m.chat_id, config, rest,
         options, accepted](const AnswerScheduler::CutFlag& cut) {
          _process_message(*registry_ptr, text, chat_id, config, rest, options, cut, accepted);
        },
        [registry_ptr, chat_id = m.chat_id, reply_id = m.source_message_id, rest,
         options](AnswerScheduler::Refusal why) {
          _send_feishu_message(*registry_ptr, chat_id,
                               why == AnswerScheduler::Refusal::busy ? BUSY_REPLY : NOT_ANSWERED_REPLY,
                               FEISHU_SEND_RETRIES, rest.get(), reply_id, *options);
          // A refused job also ends with reply_sent, as an answered one does in _process_message.
          registry_ptr->_emit(Json::object({{"type", "reply_sent"}}));
        }});
  } catch (const std::exception& e) {
    emit_message(registry, "error", e.what());
  } catch (...) {
    emit_message(registry, "error", "unknown error");
  }
}

}  // namespace ovra::channels::feishu
