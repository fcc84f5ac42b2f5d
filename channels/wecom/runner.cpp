// The connection runner of the WeCom channel: one bot client on one event
// loop per bot, its events mapped onto the registry.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "channels/channels.hpp"
#include "channels/wecom/wecom.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace ovra::channels::wecom {

namespace {

// What the registry entry keeps of a running connection.
struct Handles {
  std::shared_ptr<LoopGate> loop;
  bot::WSClient* ws_client = nullptr;
};

template <typename Task>
void start_task(const std::shared_ptr<WeComConnection>& conn, Task task) {
  net::co_spawn(conn->client->loop(), std::move(task), [](std::exception_ptr) {
    // Notices and the welcome are best effort; answers report their own
    // failures.
  });
}

// The frames are the received ones, shared: a push may be large, and the
// replies read only its request id.
net::awaitable<void> send_notice(std::shared_ptr<WeComConnection> conn, bot::FramePtr frame, std::string_view notice) {
  if (!_accept_frame(*conn, *frame)) co_return;
  co_await conn->client->reply_stream(*frame, bot::generate_req_id("stream"), std::string(notice), true);
}

net::awaitable<void> send_welcome(std::shared_ptr<WeComConnection> conn, bot::FramePtr frame) {
  Json body = Json::object();
  body["msgtype"] = "text";
  body["text"] = Json::object({{"content", WELCOME_TEXT}});
  Json headers = Json::object();
  headers["req_id"] = bot::req_id_of(*frame);
  Json reply_to = Json::object();
  reply_to["headers"] = std::move(headers);
  co_await conn->client->reply_welcome(std::move(reply_to), std::move(body));
}

void register_handlers(const std::shared_ptr<WeComConnection>& conn) {
  auto& client = *conn->client;
  auto& registry = *conn->registry;
  const EntryHandle entry = conn->entry;
  // Handlers hold the connection weakly: it owns the client that holds them.
  std::weak_ptr<WeComConnection> weak = conn;

  client.on("connected", [&registry, entry](const bot::EventArgs&) {
    registry._set_conn_status(entry, ChannelStatus::connecting);
  });
  client.on("authenticated", [&registry, entry](const bot::EventArgs&) {
    registry._set_conn_status(entry, ChannelStatus::connected);
    registry._emit(Json::object({{"type", "status"}, {"status", "connected"}, {"botId", entry.id}}));
  });
  client.on("disconnected", [&registry, entry](const bot::EventArgs& a) {
    const std::string reason = a.size() > 0 ? a.text() : std::string();
    log::info("[WeCom] disconnected bot_id={} reason={}", entry.id, reason);
    registry._set_conn_status(entry, ChannelStatus::idle);
    registry._emit(
        Json::object({{"type", "status"}, {"status", "idle"}, {"botId", entry.id}, {"message", reason}}));
  });
  client.on("error", [&registry, entry](const bot::EventArgs& a) {
    std::string err = a.size() > 0 ? std::string(a.error().what()) : std::string();
    // The page shows this text: it has to say why the bot stays down.
    if (a.size() > 0 && a.error().kind() == bot::WeComError::Kind::takeover) err = taken_over_text();
    log::warning("[WeCom] error bot_id={} err={}", entry.id, err);
    registry._set_conn_status(entry, ChannelStatus::error, err);
    registry._emit(Json::object({{"type", "error"}, {"message", err}, {"botId", entry.id}}));
  });
  client.on("reconnecting", [&registry, entry](const bot::EventArgs& a) {
    const int attempt = a.size() > 0 ? a.integer() : 0;
    registry._emit(Json::object({{"type", "debug"},
                                 {"message", "企业微信重连中（第 " + std::to_string(attempt) + " 次）"},
                                 {"botId", entry.id}}));
    registry._set_conn_status(entry, ChannelStatus::connecting);
  });
  const auto answer = [weak](const bot::EventArgs& a) {
    if (auto c = weak.lock()) start_task(c, _handle_user_message(c, a.frame_ptr()));
  };
  client.on("message.text", answer);
  client.on("message.mixed", answer);
  const auto notice = [weak](std::string_view text) {
    return [weak, text](const bot::EventArgs& a) {
      if (auto c = weak.lock()) start_task(c, send_notice(c, a.frame_ptr(), text));
    };
  };
  client.on("message.image", notice(IMAGE_NOTICE));
  client.on("message.voice", notice(VOICE_NOTICE));
  client.on("message.file", notice(FILE_NOTICE));
  client.on("event.enter_chat", [weak](const bot::EventArgs& a) {
    if (auto c = weak.lock()) start_task(c, send_welcome(c, a.frame_ptr()));
  });
  client.on("event.disconnected_event", [&registry, entry](const bot::EventArgs&) {
    registry._emit(Json::object({{"type", "debug"}, {"message", REPLACED_NOTICE}, {"botId", entry.id}}));
  });
}

}  // namespace

std::string taken_over_text() {
  return fmt::format("另一个客户端正在使用此机器人：{} 分钟内连接被替换 {} 次，已停止重连。请关闭其他客户端后重新连接",
                     bot::TAKEOVER_WINDOW.count(), bot::TAKEOVER_LIMIT);
}

std::string wecom_ws_url() {
  std::string configured = text::trim(files::env("WECOM_WS_URL").value_or(""));
  return configured.empty() ? std::string(bot::DEFAULT_WS_URL) : configured;
}

namespace {

constexpr auto kCloseWait = std::chrono::seconds(3);
// Answers are cut off ANSWER_CUTOFF after a stop; then their last frames.
constexpr auto kAnswersWait = ANSWER_CUTOFF + std::chrono::milliseconds(1000);
constexpr auto kClosePoll = std::chrono::milliseconds(10);

void stop_when_closed(net::io_context& loop, bot::WSClient& client, std::chrono::steady_clock::time_point until) {
  if (client.is_closed() || std::chrono::steady_clock::now() >= until) {
    loop.stop();
    return;
  }
  auto timer = std::make_shared<net::steady_timer>(loop, kClosePoll);
  timer->async_wait([timer, &loop, &client, until](const boost::system::error_code&) {
    stop_when_closed(loop, client, until);
  });
}

// The stop step on the loop: once the connection's answers are over (or at
// `until`), the client's disconnect, then the loop's stop once the closing
// handshake is over.
void disconnect_when_answered(net::io_context& loop, bot::WSClient& client, std::weak_ptr<WeComConnection> weak,
                              std::chrono::steady_clock::time_point until) {
  const auto conn = weak.lock();
  const bool answered = !conn || (conn->answers_in_progress == 0 && (!conn->answers || conn->answers->idle()));
  if (!answered && std::chrono::steady_clock::now() < until) {
    auto timer = std::make_shared<net::steady_timer>(loop, kClosePoll);
    timer->async_wait([timer, &loop, &client, weak, until](const boost::system::error_code&) {
      disconnect_when_answered(loop, client, weak, until);
    });
    return;
  }
  try {
    client.disconnect();
  } catch (...) {
    // The loop stops all the same.
  }
  stop_when_closed(loop, client, std::chrono::steady_clock::now() + kCloseWait);
}

// Every address in `line` without its query, fragment and user information:
// a configured address, or a media address in a download error, may carry a
// ticket or key there.
std::string without_url_queries(std::string_view line) {
  std::string out;
  std::size_t done = 0;  // copied up to here
  std::size_t pos = 0;   // searched up to here
  for (std::size_t sep; (sep = line.find("://", pos)) != std::string_view::npos;) {
    std::size_t start = sep;
    while (start > done && std::isalnum(static_cast<unsigned char>(line[start - 1])) != 0) --start;
    if (start == sep) {
      pos = sep + 3;
      continue;
    }
    const std::size_t end = std::min(line.find_first_of(" \t\r\n\"'<>", sep), line.size());
    out.append(line.substr(done, start - done));
    out += url::without_query(line.substr(start, end - start));
    done = pos = end;
  }
  out.append(line.substr(done));
  return out;
}

log::Level app_level(bot::LogLevel level) {
  switch (level) {
    case bot::LogLevel::debug: return log::Level::debug;
    case bot::LogLevel::info: return log::Level::info;
    case bot::LogLevel::warn: return log::Level::warning;
    default: return log::Level::error;
  }
}

// The bot client's lines, in the application's log with the channel's tag.
// Its debug lines (whole pushed frames, every heartbeat) stay out: they would
// carry users' messages and media keys into the log and flood it over days.
// The secret is scrubbed as a last guard, in case a library error quotes it.
std::shared_ptr<bot::Logger> app_logger(std::string bot_id, std::string secret) {
  return std::make_shared<bot::FunctionLogger>(
      [bot_id = std::move(bot_id), secret = std::move(secret)](bot::LogLevel level, std::string_view line) {
        log::write(app_level(level),
                   fmt::format("[WeCom] bot_id={} {}", bot_id, url::scrub(without_url_queries(line), secret)));
      },
      bot::LogLevel::info);
}

}  // namespace

void _run_wecom_sdk(const RunnerContext& ctx, const WeComOptionsPtr& options) {
  auto& registry = *ctx.registry;
  {
    net::io_context loop(1);
    // The loop runs until the stop step stops it, also when the client has
    // nothing left to do (it gave up reconnecting): the entry keeps the
    // status that says why until the connection is stopped.
    auto work = net::make_work_guard(loop);
    auto gate = std::make_shared<LoopGate>(loop);

    bot::WSClientOptions o;
    o.bot_id = ctx.entry.id;
    o.secret = ctx.secret;
    o.ws_url = options->ws_url.empty() ? wecom_ws_url() : options->ws_url;
    o.max_reconnect_attempts = -1;
    o.heartbeat_interval = options->heartbeat_interval;
    o.reconnect_interval = options->reconnect_interval;
    // Without a logger of its own the client would write to standard error,
    // which a headless server's log never sees.
    o.logger = options->logger ? options->logger : app_logger(ctx.entry.id, ctx.secret);
    auto client = std::make_unique<bot::WSClient>(std::move(o), loop);
    if (options->configure_client) options->configure_client(*client);

    auto conn = std::make_shared<WeComConnection>(WeComConnection{ctx.registry, ctx.entry, client.get(), gate, options,
                                                                  std::make_shared<const BotAnswers>(ctx)});
    registry.update_entry(ctx.entry, [&](ConnectionEntry& e) {
      e.handles = std::make_shared<Handles>(Handles{gate, client.get()});
    });
    register_handlers(conn);

    // The stop step, posted from whichever thread stops the connection: the
    // client's disconnect, then the loop's stop once the closing handshake
    // is over, so that the server is told goodbye with a close frame. The
    // transport bounds the handshake; kCloseWait bounds our wait for it all
    // the same. Once the gate is closed the runner is already on its way out.
    // Answers under way send their last frames first (the registry's stop
    // has already refused the waiting ones and cuts off the running ones).
    ctx.stop->on_stop([gate, c = client.get(), &loop, weak = std::weak_ptr<WeComConnection>(conn)] {
      gate->post([c, &loop, weak] {
        if (auto conn = weak.lock()) conn->stopping = true;
        disconnect_when_answered(loop, *c, weak, std::chrono::steady_clock::now() + kAnswersWait);
      });
    });

    const auto loop_failed = [&registry, &ctx](const std::string& what) {
      log::error("[WeCom] 事件循环异常: {}", what);
      registry._set_conn_status(ctx.entry, ChannelStatus::error, what);
    };
    net::co_spawn(loop, client->connect(), [&loop, loop_failed](std::exception_ptr e) {
      if (!e) return;
      loop_failed(bot::error_text(e));
      loop.stop();
    });
    try {
      loop.run();
    } catch (const std::exception& e) {
      loop_failed(e.what());
    } catch (...) {
      loop_failed("unknown error");
    }

    gate->close();
    std::shared_ptr<void> released;
    registry.update_entry(ctx.entry, [&released](ConnectionEntry& e) { released.swap(e.handles); });
    // The client goes before its loop; tasks still pending in the loop are
    // abandoned with it.
    client.reset();
  }
  registry._runner_ended(ctx.entry);
}

Runner make_wecom_runner(WeComOptions options) {
  auto shared = std::make_shared<const WeComOptions>(std::move(options));
  return [shared](RunnerContext ctx) { _run_wecom_sdk(ctx, shared); };
}

void install_wecom_runner() {
  WeComOptions options;
  options.stream_lifetime =
      files::seconds_setting(WECOM_STREAM_LIFETIME_VARIABLE, WECOM_STREAM_LIFETIME, WECOM_STREAM_LIFETIME);
  set_wecom_runner(make_wecom_runner(std::move(options)));
}

}  // namespace ovra::channels::wecom
