// The event long connection: discovery, the WebSocket, pings, reassembly,
// acknowledgements and reconnection, on an event loop of its own thread;
// complete events go to the handler on the thread that called start().
// GCC 12 mistakes the frame allocator of Asio's awaitables for a mismatched
// new/delete pair once it inlines a coroutine's destruction.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "channels/feishu/client/frame.hpp"
#include "channels/feishu/client/long_conn_logic.hpp"
#include "channels/feishu/client/open_platform.hpp"
#include "common/asio.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/ws.hpp"

namespace ovra::feishu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxQueuedEvents = 256;
constexpr const char* kMessageEvent = "im.message.receive_v1";

std::string resolve_domain(const std::string& configured) {
  if (configured.empty()) return feishu_domain();
  return text::rstrip_char(text::trim(configured), '/');
}

}  // namespace

struct LongConnClient::Impl : std::enable_shared_from_this<Impl> {
  std::string app_id;
  std::string app_secret;
  EventHandler on_message;
  LongConnOptions options;

  // Shared between the caller of start(), close() and the loop thread.
  std::mutex mu;
  bool closed = false;
  bool running = false;
  net::io_context* loop = nullptr;  // the running start's loop
  std::atomic<bool> stop_flag{false};

  // Events on their way to the handler.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Json> queue;
  bool loop_done = false;

  // Loop thread only.
  bool closing = false;
  bool stopping() const { return closing || stop_flag; }
  std::shared_ptr<ws::WsTransport> current;
  std::unique_ptr<net::steady_timer> wait_timer;
  std::unique_ptr<net::steady_timer> space_timer;  // woken when the handler takes an event

  struct Session {
    std::shared_ptr<ws::WsTransport> ws;
    std::int32_t service = 0;
    bool over = false;
    std::string dead;  // set by the watchdog when it gave up on the connection
    Clock::time_point last_received;
    net::steady_timer ping_timer;
    net::steady_timer watchdog;
    explicit Session(const net::any_io_executor& ex) : ping_timer(ex), watchdog(ex) {}
  };

  std::string tag() const { return "[Feishu] app " + app_id + ":"; }

  std::string clean(std::string text, const std::string& url = {}) const {
    if (!url.empty()) text = url::scrub(text, url);
    return url::scrub(text, app_secret);
  }

  // --- run on the loop thread -------------------------------------------

  void request_close() {
    closing = true;
    if (wait_timer) wait_timer->cancel();
    if (space_timer) space_timer->cancel();
    if (auto ws = current) {
      if (ws->is_open()) {
        net::co_spawn(
            loop->get_executor(),
            [ws]() -> net::awaitable<void> {
              try {
                co_await ws->close(1000, "client closed");
              } catch (...) {
              }
            },
            net::detached);
      } else {
        ws->cancel();
      }
    }
  }

  net::awaitable<void> wait(Millis d) {
    wait_timer->expires_after(d);
    boost::system::error_code ec;
    co_await wait_timer->async_wait(net::redirect_error(net::use_awaitable, ec));
  }

  DiscoveryResult discover() {
    http::Request req;
    req.method = "POST";
    req.url = resolve_domain(options.domain) + "/callback/ws/endpoint";
    req.headers = {"locale: zh", "Content-Type: application/json", "User-Agent: ovra-client"};
    req.body = json::dump_compact(Json{{"AppID", app_id}, {"AppSecret", app_secret}});
    req.connect_timeout = std::min(options.open_timeout, Millis(15000));
    req.idle_timeout = std::min(options.open_timeout, Millis(15000));
    req.total_timeout = std::min(options.open_timeout, Millis(15000));
    req.follow_redirects = false;
    req.keep_error_body = true;
    req.ca_file = options.ca_file;
    req.secrets = {app_secret};
    const auto r = http::perform(std::move(req), {}, &stop_flag);
    if (r.result.outcome == http::Outcome::ok || r.result.outcome == http::Outcome::http_status)
      return classify_discovery(r.result.status, r.body);
    DiscoveryResult d;
    d.kind = DiscoveryResult::Kind::retryable;
    d.text = "endpoint discovery failed: " + clean(r.result.description);
    return d;
  }

  net::awaitable<void> run() {
    wait_timer = std::make_unique<net::steady_timer>(*loop);
    space_timer = std::make_unique<net::steady_timer>(*loop);
    ConnConfig config;
    config.ping_interval = options.ping_interval;
    config.reconnect_interval = options.reconnect_interval;
    config.reconnect_nonce = options.reconnect_nonce;
    ReconnectPlan plan;
    std::mt19937_64 rng{std::random_device{}()};
    std::string last_error;
    bool first = true;

    for (;;) {
      if (stopping()) co_return;
      if (!first) {
        const auto delay = plan.next_delay(config, rng);
        if (!delay)
          throw FeishuError("Feishu long connection gave up after " + std::to_string(plan.attempts()) +
                            " reconnect attempts: " + last_error);
        log::info("{} reconnecting in {} ms ({})", tag(), delay->count(), last_error);
        co_await wait(*delay);
        if (stopping()) co_return;
      }
      first = false;

      const DiscoveryResult found = discover();
      if (stopping()) co_return;
      if (found.kind == DiscoveryResult::Kind::fatal) throw FeishuError(found.text);
      if (found.kind == DiscoveryResult::Kind::retryable) {
        last_error = found.text;
        log::warning("{} {}", tag(), last_error);
        continue;
      }
      if (apply_client_config(config, found.client_config)) log_config("discovery", config);

      ws::TransportSettings settings;
      settings.open_timeout = options.open_timeout;
      settings.write_timeout = options.write_timeout;
      settings.close_timeout = std::min(options.write_timeout, Millis(5000));
      auto transport = ws::make_ws_transport(loop->get_executor(), settings);
      current = transport;
      try {
        co_await transport->open(found.url);
      } catch (const ws::WsError& e) {
        current.reset();
        if (stopping()) co_return;
        if (e.kind() == ws::WsError::Kind::handshake) {
          const HandshakeVerdict verdict = classify_handshake(e.status(), e.headers());
          if (verdict.fatal) throw FeishuError("Feishu long connection " + verdict.text);
          last_error = verdict.text;
        } else {
          last_error = clean(e.what(), found.url);
        }
        log::warning("{} cannot connect to {}: {}", tag(), url_for_log(found.url), last_error);
        continue;
      }
      if (stopping()) {
        request_close();
        current.reset();
        co_return;
      }
      plan.connected();
      log::info("{} long connection open ({})", tag(), url_for_log(found.url));
      last_error = co_await session(transport, service_id_of(found.url), config);
      current.reset();
      if (stopping()) co_return;
      log::warning("{} long connection lost: {}", tag(), last_error);
    }
  }

  void log_config(const char* from, const ConnConfig& c) const {
    log::info("{} settings from {}: ping {} ms, reconnect interval {} ms, nonce {} ms, count {}", tag(), from,
              c.ping_interval.count(), c.reconnect_interval.count(), c.reconnect_nonce.count(), c.reconnect_count);
  }

  static net::awaitable<void> pinger(std::shared_ptr<Session> s, const ConnConfig* config) {
    // The first ping goes out at once: it also brings the server's settings.
    while (!s->over) {
      try {
        co_await s->ws->write_binary(encode_frame(make_ping(s->service)));
      } catch (...) {
        co_return;  // the read loop sees the broken connection
      }
      const auto sent = Clock::now();
      // Woken early when a pong changes the interval: the wait is measured
      // again from the last ping with the new value.
      while (!s->over && Clock::now() < sent + config->ping_interval) {
        s->ping_timer.expires_at(sent + config->ping_interval);
        boost::system::error_code ec;
        co_await s->ping_timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
    }
  }

  static net::awaitable<void> watchdog(std::shared_ptr<Session> s, const ConnConfig* config, Millis configured,
                                       Reassembler* reassembler) {
    while (!s->over) {
      const Millis limit = dead_after(configured, *config);
      const auto deadline = s->last_received + limit;
      if (Clock::now() >= deadline) {
        s->dead = "nothing received for " + std::to_string(limit.count()) + " ms";
        s->ws->cancel();
        co_return;
      }
      reassembler->expire(Clock::now());
      s->watchdog.expires_at(std::min(deadline, Clock::now() + Millis(1000)));
      boost::system::error_code ec;
      co_await s->watchdog.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
  }

  // One open connection until it ends; returns why it ended.
  net::awaitable<std::string> session(std::shared_ptr<ws::WsTransport> transport, std::int32_t service,
                                      ConnConfig& config) {
    auto s = std::make_shared<Session>(loop->get_executor());
    s->ws = transport;
    s->service = service;
    s->last_received = Clock::now();
    Reassembler reassembler(Reassembler::Limits{options.fragment_expiry});
    net::co_spawn(loop->get_executor(), pinger(s, &config), net::detached);
    net::co_spawn(loop->get_executor(), watchdog(s, &config, options.dead_after, &reassembler),
                  net::detached);

    std::string ended;
    for (;;) {
      ws::ReadResult r = co_await transport->read();
      if (r.status != ws::ReadResult::Status::message) {
        if (r.status == ws::ReadResult::Status::closed)
          ended = "closed (" + std::to_string(r.close_code) + (r.reason.empty() ? "" : " " + r.reason) + ")";
        else if (r.status == ws::ReadResult::Status::cancelled)
          ended = s->dead.empty() ? "cancelled" : s->dead;
        else
          ended = r.error.empty() ? "read failed" : r.error;
        break;
      }
      const auto arrived = Clock::now();
      s->last_received = arrived;
      if (!r.binary) continue;  // Feishu speaks binary frames only
      auto frame = decode_frame(r.data);
      if (!frame) {
        log::warning("{} unreadable frame of {} bytes ignored", tag(), r.data.size());
        continue;
      }
      if (frame->method == kMethodControl) {
        if (frame->header("type") == "pong" && frame->payload && !frame->payload->empty()) {
          if (auto cc = json::parse(*frame->payload); cc && apply_client_config(config, *cc)) {
            log_config("pong", config);
            s->ping_timer.cancel();
          }
        }
        continue;
      }
      if (frame->method != kMethodData || frame->header("type") != "event") continue;  // card callbacks: not ours

      auto part = reassembler.add(frame->header("message_id").value_or(""), frame->header("sum"),
                                  frame->header("seq"), frame->payload.value_or(""), arrived);
      if (part.kind == Reassembler::Outcome::Kind::ignored) {
        log::warning("{} fragment ignored: {}", tag(), part.why);
        continue;
      }
      if (part.kind == Reassembler::Outcome::Kind::pending) continue;
      co_await deliver(*s, *frame, std::move(part.payload), arrived);
    }
    s->over = true;
    s->ping_timer.cancel();
    s->watchdog.cancel();
    co_return ended;
  }

  // Acknowledges a complete event and hands it to the handler. The ack goes
  // out first: once Feishu has it the event is ours, and a handler that takes
  // longer than Feishu's 3 seconds never causes a second delivery.
  net::awaitable<void> deliver(Session& s, const Frame& last, std::string payload, Clock::time_point arrived) {
    auto event = json::parse(payload);
    int code = 200;
    bool hand_over = false;
    if (!event || !event->is_object()) {
      log::warning("{} event that is not a JSON object ({} bytes) refused", tag(), payload.size());
      code = 500;
    } else {
      const Json* header = json::find(*event, "header");
      const Json* type = header ? json::find(*header, "event_type") : nullptr;
      hand_over = type && type->is_string() && type->get<std::string>() == kMessageEvent;
      if (!hand_over) log::debug("{} event {} not handled", tag(), type ? json::str_of(*type) : "(none)");
    }
    // A full queue holds the reading back until the handler catches up.
    bool warned = false;
    while (hand_over && !stopping()) {
      {
        std::lock_guard lock(qmu);
        if (queue.size() < kMaxQueuedEvents) break;
      }
      if (!warned) log::warning("{} {} events wait for the handler; reading paused", tag(), kMaxQueuedEvents);
      warned = true;
      space_timer->expires_after(Millis(100));
      boost::system::error_code ec;
      co_await space_timer->async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    if (stopping()) co_return;
    const auto biz_rt = std::chrono::duration_cast<Millis>(Clock::now() - arrived);
    try {
      co_await s.ws->write_binary(encode_frame(make_ack(last, biz_rt, code)));
    } catch (const std::exception& e) {
      log::warning("{} acknowledgement not sent: {}", tag(), e.what());
      co_return;  // not acknowledged: Feishu delivers it again
    }
    if (!hand_over) co_return;
    {
      std::lock_guard lock(qmu);
      queue.push_back(std::move(*event));
    }
    qcv.notify_one();
  }
};

LongConnClient::LongConnClient(std::string app_id, std::string app_secret, EventHandler on_message,
                               LongConnOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->app_id = text::trim(app_id);
  impl_->app_secret = std::move(app_secret);
  impl_->on_message = std::move(on_message);
  impl_->options = std::move(options);
}

LongConnClient::~LongConnClient() { close(); }

void LongConnClient::start() {
  auto impl = impl_;
  if (impl->app_id.empty() || impl->app_secret.empty())
    throw FeishuError("Feishu app id and app secret are required");
  if (!impl->options.ca_file.empty()) {
    try {
      ws::add_trusted_ca_file(impl->options.ca_file);
    } catch (const std::exception& e) {
      throw FeishuError("cannot use the CA file " + impl->options.ca_file + ": " + e.what());
    }
  }
  net::io_context ioc;
  {
    std::lock_guard lock(impl->mu);
    if (impl->closed) return;
    if (impl->running) throw std::logic_error("LongConnClient::start is already running");
    impl->running = true;
    impl->loop = &ioc;
  }
  {
    std::lock_guard lock(impl->qmu);
    impl->loop_done = false;
    impl->queue.clear();
  }
  impl->closing = false;

  std::exception_ptr failure;
  net::co_spawn(ioc, impl->run(), [&failure](std::exception_ptr e) { failure = e; });
  std::thread io([&] {
    ioc.run();
    {
      std::lock_guard lock(impl->qmu);
      impl->loop_done = true;
    }
    impl->qcv.notify_all();
  });

  // Hand events over one at a time until the loop ends. Events still
  // waiting after close() are handed over too: Feishu has had their
  // acknowledgement and will not send them again, so the handler must at
  // least tell their senders.
  for (;;) {
    std::unique_lock lock(impl->qmu);
    impl->qcv.wait(lock, [&] { return impl->loop_done || !impl->queue.empty(); });
    if (impl->queue.empty()) {
      if (impl->loop_done) break;
      continue;
    }
    Json event = std::move(impl->queue.front());
    const bool was_full = impl->queue.size() >= kMaxQueuedEvents;
    impl->queue.pop_front();
    lock.unlock();
    if (was_full) net::post(ioc, [impl] { impl->space_timer->cancel(); });
    try {
      if (impl->on_message) impl->on_message(event);
    } catch (const std::exception& e) {
      log::error("{} event handler failed: {}", impl->tag(), impl->clean(e.what()));
    } catch (...) {
      log::error("{} event handler failed", impl->tag());
    }
  }
  io.join();
  impl->current.reset();
  impl->wait_timer.reset();
  impl->space_timer.reset();
  {
    std::lock_guard lock(impl->mu);
    impl->loop = nullptr;
    impl->running = false;
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const FeishuError&) {
      throw;
    } catch (const std::exception& e) {
      throw FeishuError(impl->clean(e.what()));
    }
  }
}

void LongConnClient::close() {
  auto impl = impl_;
  std::lock_guard lock(impl->mu);
  if (impl->closed) return;
  impl->closed = true;
  impl->stop_flag = true;
  if (impl->loop) net::post(*impl->loop, [impl] { impl->request_close(); });
  impl->qcv.notify_all();
}

}  // namespace ovra::feishu
