// The polling loop of one WeChat connection and the answering of its
// messages.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

#include <fmt/format.h>

#include "channels/channels.hpp"
#include "channels/handled_store.hpp"
#include "channels/wechat/reply_pieces.hpp"
#include "channels/wechat/wechat.hpp"
#include "chat/chat_client.hpp"
#include "chat/markdown.hpp"
#include "common/clock_jump.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace ovra::channels::wechat {

namespace {

constexpr std::size_t kBodyCut = 300;
constexpr std::size_t kRawCut = 2000;

// A server answer quoted into an event must not carry the bot token either.
std::string clean(std::string_view text, std::string_view bot_token) { return url::scrub(text, bot_token); }

void emit_message(ConnectionRegistry& registry, std::string_view type, std::string_view message,
                  std::string_view bot_token) {
  registry._emit(Json::object({{"type", type}, {"message", clean(message, bot_token)}}));
}

http::Response post_json(std::string_view base_url, std::string_view path, std::string_view bot_token,
                         const Json& body, std::chrono::milliseconds timeout,
                         const std::atomic<bool>* cut = nullptr) {
  http::Request req;
  req.method = "POST";
  req.url = _endpoint(base_url, path);
  req.headers = _build_headers(bot_token);
  // Without this curl holds bodies over 1 KiB back for a "100 Continue".
  req.headers.push_back("Expect:");
  req.body = json::dump_compact(body);
  req.connect_timeout = timeout;
  req.idle_timeout = timeout;
  req.keep_error_body = true;
  req.secrets = {std::string(bot_token)};
  // libcurl sends a request again by itself on a kept connection that gives
  // nothing back: for a text, that may be its second copy.
  req.at_most_once = path == SEND_MESSAGE_PATH;
  return http::perform(std::move(req), {}, cut);
}

// The answer object of a successful exchange; an empty body is an empty
// object. Throws on anything else.
Json answer_object(const http::Response& resp) {
  if (resp.body.empty()) return Json::object();
  auto parsed = json::parse(resp.body);
  if (!parsed) throw std::runtime_error("invalid JSON in the iLink answer");
  if (!parsed->is_object()) throw std::runtime_error("the iLink answer is not a JSON object");
  return std::move(*parsed);
}

// `ret` counts as 0 when absent, null or empty.
bool ret_is_zero(const Json& answer) {
  const Json* ret = json::find(answer, "ret");
  if (ret == nullptr || ret->is_null()) return true;
  if (ret->is_string()) return ret->get_ref<const std::string&>().empty();
  if (ret->is_number()) return ret->get<double>() == 0.0;
  return false;
}

std::string field_text(const Json& msg, std::string_view key) {
  return text::trim(json::text_of_value(json::find(msg, key)));
}

void pause(const WeChatOptions& o, const StopSignal* stop, std::chrono::milliseconds how_long) {
  static const StopSignal never;
  const StopSignal& s = stop != nullptr ? *stop : never;
  if (o.sleep) o.sleep(how_long, s);
  else s.wait_for(how_long);
}
void pause(const WeChatOptions& o, const StopSignal* stop) { pause(o, stop, o.error_pause); }

bool is_code(const Json* v, int code) {
  if (v == nullptr) return false;
  if (v->is_number()) return v->get<double>() == code;
  if (v->is_string()) return v->get_ref<const std::string&>() == std::to_string(code);
  return false;
}

bool session_expired(const Json& answer) {
  return is_code(json::find(answer, "ret"), SESSION_EXPIRED_CODE) ||
         is_code(json::find(answer, "errcode"), SESSION_EXPIRED_CODE);
}

std::chrono::steady_clock::time_point now(const WeChatOptions& o) {
  return o.now ? o.now() : std::chrono::steady_clock::now();
}

// Whether an answer object carries anything of a getupdates answer.
bool is_updates_answer(const Json& answer) {
  return json::find(answer, "ret") != nullptr || json::find(answer, "msgs") != nullptr ||
         json::find(answer, "get_updates_buf") != nullptr;
}

bool is_cut(const AnswerScheduler::CutFlag& cut) { return cut && cut->load(); }

// Waits `how_long` in short steps; false as soon as `cut` is set. An answer
// has no stop signal to wait on, only its cut flag.
bool pause_unless_cut(const AnswerScheduler::CutFlag& cut, std::chrono::milliseconds how_long) {
  constexpr auto kStep = std::chrono::milliseconds(20);
  const auto until = std::chrono::steady_clock::now() + how_long;
  for (;;) {
    if (is_cut(cut)) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, until - now));
  }
}

// The short reply of a message that gets no answer (busy, or its
// connection stopped before its turn), and its "reply_sent".
void refuse_message(ConnectionRegistry& registry, std::string_view bot_token, std::string_view base_url,
                    const Json& msg, const WeChatOptions& options, AnswerScheduler::Refusal why) {
  const std::string from = field_text(msg, "from_user_id");
  const std::string context_token = field_text(msg, "context_token");
  if (!from.empty() && !context_token.empty()) {
    _send_text_message(registry, base_url, bot_token, from, context_token,
                       why == AnswerScheduler::Refusal::busy ? BUSY_REPLY : NOT_ANSWERED_REPLY, options);
  }
  registry._emit(Json::object({{"type", "reply_sent"}, {"botToken", std::string(bot_token)}}));
}

// One getupdates round; moves `cursor` on as soon as the answer names a new
// one, so a later failure in the round keeps it. Throws on failures that the
// loop reports as a polling failure. True when the loop should pause before
// the next round although the exchange itself succeeded.
bool poll_once(const RunnerContext& ctx, const WeChatOptionsPtr& options, const BotAnswers& answers,
               std::string& cursor, std::atomic<bool>& cut) {
  auto& registry = *ctx.registry;
  const WeChatOptions& o = *options;
  const std::string& bot_token = ctx.entry.id;

  Json body = Json::object();
  body["get_updates_buf"] = cursor;
  body["base_info"] = _build_base_info();
  const auto sent_at = now(o);
  // `cut` ends the request in flight: set by a stop, or by the clock
  // watcher after the machine slept. A stop already under way keeps it set.
  cut = false;
  if (ctx.stop->stop_requested()) cut = true;
  const http::Response resp = post_json(ctx.base_url, GET_UPDATES_PATH, bot_token, body, o.poll_timeout, &cut);
  const bool at_once = now(o) - sent_at < o.error_pause;

  if (resp.result.outcome == http::Outcome::cancelled && cut && !ctx.stop->stop_requested()) {
    // After a sleep the request in flight most likely went down with the
    // old network; its cursor was not moved on, so a new one loses nothing.
    log::info("[WeChat] long poll cut short after a clock jump; polling again");
    return false;
  }
  switch (resp.result.outcome) {
    case http::Outcome::ok: break;
    case http::Outcome::timeout: return false;  // the server had nothing for us
    case http::Outcome::cancelled: return false;  // a stop
    case http::Outcome::http_status:
      emit_message(registry, "error",
                   fmt::format("微信 getupdates HTTP {}: {}", resp.result.status, text::prefix(resp.body, kBodyCut)),
                   bot_token);
      return true;
    default: throw std::runtime_error(resp.result.description);
  }

  const Json answer = answer_object(resp);
  if (session_expired(answer)) {
    // Without a new login every poll is refused at once: say so, and ask
    // again only after a long pause instead of once a second.
    log::warning("[WeChat] {} (getupdates {})", SESSION_EXPIRED_TEXT, SESSION_EXPIRED_CODE);
    registry._set_conn_status(ctx.entry, ChannelStatus::error, SESSION_EXPIRED_TEXT);
    emit_message(registry, "error", SESSION_EXPIRED_TEXT, bot_token);
    pause(o, ctx.stop.get(), o.session_expired_pause);
    return false;
  }
  const bool ret_ok = ret_is_zero(answer);
  if (ret_ok) {
    // Back from an expired login (the server took the token again).
    bool was_expired = false;
    registry.update_entry(ctx.entry, [&](ConnectionEntry& e) {
      was_expired = e.status == ChannelStatus::error && e.error_message == SESSION_EXPIRED_TEXT;
    });
    if (was_expired) registry._set_conn_status(ctx.entry, ChannelStatus::connected);
  }
  if (!ret_ok) {
    emit_message(registry, "debug",
                 "微信 getupdates ret!=0: " + text::prefix(json::dump_line(answer), kBodyCut), bot_token);
  }
  // A refusal (an expired token) or a server that is not iLink (a wrong
  // base URL answering "{}") comes back at once, round after round.
  const bool pause_after = at_once && (!ret_ok || !is_updates_answer(answer));
  if (std::string c = field_text(answer, "get_updates_buf"); !c.empty()) cursor = std::move(c);

  const Json* msgs = json::find(answer, "msgs");
  if (msgs == nullptr || !msgs->is_array()) return pause_after;
  std::string bot_key;  // the token's digest: the token itself is a secret
  for (const auto& msg : *msgs) {
    if (!msg.is_object()) continue;
    // A bot that polls again from an empty cursor (a restart) may be handed
    // recent messages once more.
    if (bot_key.empty()) bot_key = handled_key_of_token(bot_token);
    if (!accept_message(registry, bot_key, _handled_id(msg))) continue;
    const std::string text = _extract_text(msg);
    const std::string from = field_text(msg, "from_user_id");
    const std::string context_token = field_text(msg, "context_token");
    // A user may paste anything, the bot token too; it still stays out of
    // the console and the events (the prompt itself keeps the real text).
    const std::string line = clean(_inbound_line(from, context_token, text, msg), bot_token);
    if (o.console) o.console(line);
    else log::console_line(line);

    Json ev = Json::object();
    ev["type"] = "message";
    ev["content"] = clean(text, bot_token);
    ev["raw"] = text::prefix(clean(json::dump_line(msg), bot_token), kRawCut);
    ev["botToken"] = bot_token;
    registry._emit(std::move(ev));

    answers.submit(AnswerScheduler::Job{
        [registry = ctx.registry, bot_token, base_url = ctx.base_url, msg, options,
         accepted = std::chrono::steady_clock::now()](const AnswerScheduler::CutFlag& cut) {
          _process_message(*registry, bot_token, base_url, msg, *options, cut, accepted);
        },
        [registry = ctx.registry, bot_token, base_url = ctx.base_url, msg, options](AnswerScheduler::Refusal why) {
          refuse_message(*registry, bot_token, base_url, msg, *options, why);
        }});
  }
  return pause_after;
}

}  // namespace

std::string _handled_id(const Json& msg) {
  // 0 is no id: a server that fills the field with 0 for every message must
  // not make them all one.
  auto id_of = [&msg](std::string_view key) {
    const Json* v = json::find(msg, key);
    return json::is_truthy(v) ? field_text(msg, key) : std::string();
  };
  if (std::string id = id_of("message_id"); !id.empty()) return id;
  if (std::string seq = id_of("seq"); !seq.empty()) return "seq:" + seq;
  return "";
}

bool _send_text_message(ConnectionRegistry& registry, std::string_view base_url, std::string_view bot_token,
                        std::string_view to_user_id, std::string_view context_token, std::string_view text,
                        const WeChatOptions& options, const AnswerScheduler::CutFlag& cut) {
  try {
    Json item = Json::object();
    item["type"] = 1;
    item["text_item"] = Json::object({{"text", std::string(text)}});
    Json msg = Json::object();
    msg["from_user_id"] = "";
    msg["to_user_id"] = std::string(to_user_id);
    // One id for every try of this text: a server that recognises it can
    // drop a repeat of a send whose answer was lost.
    msg["client_id"] = _build_client_id();
    msg["message_type"] = 2;
    msg["message_state"] = 2;
    msg["context_token"] = std::string(context_token);
    msg["item_list"] = Json::array({std::move(item)});
    Json body = Json::object();
    body["msg"] = std::move(msg);
    body["base_info"] = _build_base_info();

    http::Response resp;
    std::chrono::milliseconds wait = options.send_retry_pause;
    for (int attempt = 1;; ++attempt) {
      resp = post_json(base_url, SEND_MESSAGE_PATH, bot_token, body, options.send_timeout);
      if (attempt >= SEND_MESSAGE_TRIES || !_send_may_retry(resp.result)) break;
      if (is_cut(cut)) break;
      log::warning("[WeChat] sendmessage got no answer ({}); trying again in {} ms ({} of {})",
                   clean(resp.result.description, bot_token), wait.count(), attempt + 1, SEND_MESSAGE_TRIES);
      if (!pause_unless_cut(cut, wait)) break;
      wait *= 2;
    }
    if (resp.result.outcome == http::Outcome::http_status) {
      emit_message(registry, "error",
                   fmt::format("微信 sendmessage HTTP {}: {}", resp.result.status, text::prefix(resp.body, kBodyCut)),
                   bot_token);
      return false;
    }
    if (!resp.result.ok()) throw std::runtime_error(resp.result.description);
    const Json answer = answer_object(resp);
    if (!ret_is_zero(answer)) {
      emit_message(registry, "error", "微信 sendmessage 失败: " + json::dump_line(answer), bot_token);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    emit_message(registry, "error", std::string("微信 sendmessage 异常: ") + e.what(), bot_token);
    return false;
  }
}

bool _send_may_retry(const http::Result& result) {
  // Any byte of an answer means iLink handled the request: what it said
  // stands, and a refusal (a status, a `ret`) is not sent again.
  if (result.status != 0) return false;
  // A wait for the answer that ran out may have been a slow acceptance.
  if (result.outcome == http::Outcome::timeout) return result.timeout == http::TimeoutKind::connect;
  if (result.outcome != http::Outcome::transport) return false;
  switch (result.curl_code) {
    // The request never reached iLink whole: no name, no connection, no
    // TLS session, or the write of the request itself failed.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
      return true;
    // A reset or an empty reply after the request went out whole: iLink may
    // have taken the text and lost only its answer. Sending it again showed
    // users the same text twice under injected faults, and nothing says that
    // iLink drops a repeated client id, so it is not sent again.
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    default:
      return false;
  }
}

void _process_message(ConnectionRegistry& registry, std::string_view bot_token, std::string_view base_url,
                      const Json& msg, const WeChatOptions& options, const AnswerScheduler::CutFlag& cut,
                      std::chrono::steady_clock::time_point accepted) {
  AnswerTimer timer("wechat", accepted);
  std::string from, context_token;
  auto send = [&](std::string_view reply) {
    _send_text_message(registry, base_url, bot_token, from, context_token, reply, options, cut);
  };
  try {
    const std::string text = _extract_text(msg);
    from = field_text(msg, "from_user_id");
    context_token = field_text(msg, "context_token");
    const chat::ChatConfigPtr config = registry._get_chat_config(bot_token);
    const bool can_reply = !from.empty() && !context_token.empty();

    if (text.empty()) {
      if (can_reply) send(TEXT_ONLY_REPLY);
    } else if (!config || config->apiBaseUrl().empty()) {
      timer.failed();
      if (can_reply) send(NOT_CONFIGURED_REPLY);
    } else {
      chat::ChatOptions chat_options;
      chat_options.stop = cut;
      const std::string answer = options.fetch_reply ? options.fetch_reply(text, *config)
                                                     : chat::_fetch_chat_reply(text, *config, chat_options);
      const StripFn strip = options.strip_markdown ? StripFn(options.strip_markdown)
                                                   : StripFn([](const std::string& s) { return chat::_strip_markdown(s); });
      // Long answers go out as several texts in order: iLink cuts or
      // refuses a long one.
      std::vector<std::string> pieces = reply_pieces(answer, strip);
      if (pieces.empty()) pieces.push_back(answer.empty() ? std::string(EMPTY_ANSWER_REPLY) : answer);
      if (answer.empty() || answer.rfind(chat::kFailurePrefix, 0) == 0) timer.failed();
      if (!can_reply) {
        timer.failed();
        emit_message(registry, "error", "缺少 from_user_id/context_token，无法回复微信消息", bot_token);
      } else {
        bool sent = true;
        for (const auto& piece : pieces) {
          if (!(sent = _send_text_message(registry, base_url, bot_token, from, context_token, piece, options, cut))) {
            timer.failed();
            break;
          }
          timer.visible();
        }
        if (sent && cut && cut->load()) {
          timer.failed();
          send(CUT_OFF_NOTE);
        }
      }
    }
  } catch (const std::exception& e) {
    timer.failed();
    const std::string what = clean(e.what(), bot_token);
    emit_message(registry, "error", "微信处理消息异常: " + what, bot_token);
    if (!from.empty() && !context_token.empty()) send("接口异常: " + what);
  }
  timer.end();
  registry._emit(Json::object({{"type", "reply_sent"}, {"botToken", std::string(bot_token)}}));
}

void _run_wechat_polling(const RunnerContext& ctx, const WeChatOptionsPtr& options) {
  auto& registry = *ctx.registry;
  registry.update_entry(ctx.entry, [&](ConnectionEntry& e) { e.chat_config = ctx.chat_config; });
  std::string cursor;
  registry._set_conn_status(ctx.entry, ChannelStatus::connected);

  // Answers run on the scheduler and outlive this loop: a stop refuses the
  // waiting ones and cuts off the running ones within the grace period.
  const BotAnswers answers(ctx, AnswerSlots::Limits{std::max<std::size_t>(1, options->answer_workers),
                                                    options->answer_waiting});

  // Set by a stop, and by the process's clock watcher after the machine
  // slept: the long poll in flight ends at once. A stop's grace period is
  // for the answers, not for a poll that may stay open for most of a
  // minute; after a jump the poll is sent again. Shared with the stop
  // callback, which may outlive this loop.
  const auto cut = std::make_shared<std::atomic<bool>>(false);
  ctx.stop->on_stop([cut] { *cut = true; });
  const auto resume = clock_jump::Watcher::instance().subscribe([cut](std::chrono::milliseconds) { *cut = true; });

  while (registry.is_active(ctx.entry)) {
    try {
      if (poll_once(ctx, options, answers, cursor, *cut)) pause(*options, ctx.stop.get());
    } catch (const std::exception& e) {
      const std::string what = clean(e.what(), ctx.entry.id);
      log::error("[WeChat] 轮询异常: {}", what);
      emit_message(registry, "error", "微信轮询异常: " + what, ctx.entry.id);
      pause(*options, ctx.stop.get());
    }
  }
  registry._runner_ended(ctx.entry);
}

Runner make_wechat_runner(WeChatOptions options) {
  auto shared = std::make_shared<const WeChatOptions>(std::move(options));
  return [shared](RunnerContext ctx) { _run_wechat_polling(ctx, shared); };
}

void install_wechat_runner() { set_wechat_runner(make_wechat_runner()); }

}  // namespace ovra::channels::wechat
