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
#include "common/clock_jump.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/ws.hpp"

namespace ovra::feishu {

namespace {

using Clock = std::chrono::steady_clock;

// With this many events waiting, deliver() neither acknowledges nor reads further until the
// handler takes one.
constexpr std::size_t kMaxQueuedEvents = 256;
constexpr const char* kMessageEvent = "im.message.receive_v1";

// The trailing slash goes because discover() appends a path that begins with one.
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
  // Guarded by mu and never reset: after close(), a later start() returns without connecting.
  bool closed = false;
  bool running = false;
  // Points at a local variable of start(). It is set, used by close() and cleared under mu, so
  // close() can't post to a loop that has been destroyed.
  net::io_context* loop = nullptr;  // the running start's loop
  // Atomic because the loop thread, the handler's thread and the blocking discovery request read
  // it without mu.
  std::atomic<bool> stop_flag{false};

  // Events on their way to the handler.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Json> queue;
  // Guarded by qmu; tells start() that an empty queue will stay empty, so it can stop waiting.
  bool loop_done = false;

  // Loop thread only.
  bool closing = false;
  bool stopping() const { return closing || stop_flag; }
  std::shared_ptr<ws::WsTransport> current;
  std::unique_ptr<net::steady_timer> wait_timer;
  std::unique_ptr<net::steady_timer> space_timer;  // woken when the handler takes an event
  struct Session;
  std::shared_ptr<Session> session_now;            // the open connection, if any
  bool reconnect_now = false;                      // skip the next reconnect wait
  bool in_reconnect_wait = false;

  void tell(LongConnOptions::LinkEvent e, const std::string& why) {
    if (!options.on_link || stopping()) return;
    try {
      options.on_link(e, why);
    } catch (const std::exception& x) {
      log::error("{} link observer failed: {}", tag(), x.what());
    }
  }

  // The machine seems to have slept: an open connection is asked for a sign
  // of life now (a ping; the watchdog drops it when nothing arrives in
  // time), and a reconnect wait ends now, since the network may be back.
  void check_now() {
    if (stopping()) return;
    if (auto s = session_now; s && !s->over) {
      if (s->probe_sent) return;  // a check is under way
      s->probe_sent = Clock::now();
      s->probe_deadline = *s->probe_sent + options.probe_timeout;
      log::info("{} checking the long connection after a clock jump", tag());
      net::co_spawn(
          loop->get_executor(),
          [s]() -> net::awaitable<void> {
            try {
              co_await s->ws->write_binary(encode_frame(make_ping(s->service)));
            } catch (...) {
            }
          },
          net::detached);
      s->watchdog.cancel();
      return;
    }
    if (in_reconnect_wait) {
      reconnect_now = true;
      if (wait_timer) wait_timer->cancel();
    }
  }

  struct Session {
    std::shared_ptr<ws::WsTransport> ws;
    std::int32_t service = 0;
    bool over = false;
    std::string dead;  // set by the watchdog when it gave up on the connection
    Clock::time_point last_received;
    // A check after a clock jump: something must arrive after `probe_sent`
    // before `probe_deadline`.
    std::optional<Clock::time_point> probe_sent;
    Clock::time_point probe_deadline{};
    net::steady_timer ping_timer;
    net::steady_timer watchdog;
    explicit Session(const net::any_io_executor& ex) : ping_timer(ex), watchdog(ex) {}
  };

  std::string tag() const { return "[Feishu] app " + app_id + ":"; }

  // Error texts go through here before they are logged or thrown, since they can quote the
  // connection URL or the app secret.
  std::string clean(std::string text, const std::string& url = {}) const {
    if (!url.empty()) text = url::scrub(text, url);
    return url::scrub(text, app_secret);
  }

  // --- run on the loop thread -------------------------------------------

  void request_close() {
    // Set before the timers are cancelled: the coroutines they wake test stopping() and must find
    // it true.
    closing = true;
    if (wait_timer) wait_timer->cancel();
    if (space_timer) space_timer->cancel();
    if (auto ws = current) {
      // An open connection gets a proper WebSocket close with code 1000 (normal closure), which
      // has to be awaited and so runs in its own coroutine. One still connecting has nobody to say
      // goodbye to and is just cancelled.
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

  // Ends early when request_close() cancels the timer. The error code is dropped, so the caller
  // has to check stopping() afterwards.
  net::awaitable<void> wait(Millis d) {
    wait_timer->expires_after(d);
    boost::system::error_code ec;
    co_await wait_timer->async_wait(net::redirect_error(net::use_awaitable, ec));
  }

  // Blocks the loop thread until the request is finished. A posted request_close() can't run
  // during that time, which is why stop_flag is handed to the request directly.
  DiscoveryResult discover() {
    http::Request req;
    req.method = "POST";
    req.url = resolve_domain(options.domain) + "/callback/ws/endpoint";
    req.headers = {"locale: zh", "Content-Type: application/json", "User-Agent: ovra-client"};
    req.body = json::dump_compact(Json{{"AppID", app_id}, {"AppSecret", app_secret}});
    // Discovery gets at most 15 seconds: an open_timeout of 30000 ms is cut to 15000, one of 5000
    // stays 5000.
    req.connect_timeout = std::min(options.open_timeout, Millis(15000));
    req.idle_timeout = std::min(options.open_timeout, Millis(15000));
    req.total_timeout = std::min(options.open_timeout, Millis(15000));
    req.follow_redirects = false;
    req.keep_error_body = true;
    req.ca_file = options.ca_file;
    req.secrets = {app_secret};
    const auto r = http::perform(std::move(req), {}, &stop_flag);
    // An HTTP error status is still an answer, so its status and body are classified too; the
    // other outcomes count as retryable.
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
      if (!first && !reconnect_now) {
        const auto delay = plan.next_delay(config, rng);
        if (!delay)
          throw FeishuError("Feishu long connection gave up after " + std::to_string(plan.attempts()) +
                            " reconnect attempts: " + last_error);
        log::info("{} reconnecting in {} ms ({})", tag(), delay->count(), last_error);
        in_reconnect_wait = true;
        co_await wait(*delay);
        in_reconnect_wait = false;
        if (stopping()) co_return;
      }
      first = false;
      reconnect_now = false;

      const DiscoveryResult found = discover();
      if (stopping()) co_return;
      if (found.kind == DiscoveryResult::Kind::fatal) throw FeishuError(found.text);
      if (found.kind == DiscoveryResult::Kind::retryable) {
        last_error = found.text;
        log::warning("{} {}", tag(), last_error);
        tell(LongConnOptions::LinkEvent::open_failed, last_error);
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
        tell(LongConnOptions::LinkEvent::open_failed, last_error);
        continue;
      }
      if (stopping()) {
        request_close();
        current.reset();
        co_return;
      }
      plan.connected();
      log::info("{} long connection open ({})", tag(), url_for_log(found.url));
      tell(LongConnOptions::LinkEvent::opened, "");
      bool failed_check = false;
      last_error = co_await session(transport, service_id_of(found.url), config, failed_check);
      current.reset();
      if (stopping()) co_return;
      log::warning("{} long connection lost: {}", tag(), last_error);
      tell(LongConnOptions::LinkEvent::lost, last_error);
      // One that failed the check after a sleep is replaced now, not after
      // the usual random wait.
      if (failed_check) reconnect_now = true;
    }
  }

  void log_config(const char* from, const ConnConfig& c) const {
    log::info("{} settings from {}: ping {} ms, reconnect interval {} ms, nonce {} ms, count {}", tag(), from,
              c.ping_interval.count(), c.reconnect_interval.count(), c.reconnect_nonce.count(), c.reconnect_count);
  }

  // config points into run()'s frame. After the write and after each wait, s->over is tested
  // before config is read, so a pinger that outlives its session doesn't touch it.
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
        // With a ping at 0 s, an interval of 120 s and a pong at 1 s that lowers it to 30 s, the
        // timer is cancelled and set again for 30 s. If the new interval has already passed, the
        // next ping goes out at once.
        s->ping_timer.expires_at(sent + config->ping_interval);
        boost::system::error_code ec;
        co_await s->ping_timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
    }
  }

  static net::awaitable<void> watchdog(std::shared_ptr<Session> s, const ConnConfig* config, Millis configured,
                                       Reassembler* reassembler, Millis probe_timeout) {
    while (!s->over) {
      const Millis limit = dead_after(configured, *config);
      auto deadline = s->last_received + limit;
      if (s->probe_sent) {
        if (s->last_received >= *s->probe_sent) {
          s->probe_sent.reset();  // alive
        } else {
          deadline = std::min(deadline, s->probe_deadline);
          if (Clock::now() >= s->probe_deadline) {
            s->dead = "nothing received within " + std::to_string(probe_timeout.count()) +
                      " ms of a ping after a clock jump";
            s->ws->cancel();
            co_return;
          }
        }
      }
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
                                      ConnConfig& config, bool& failed_check) {
    auto s = std::make_shared<Session>(loop->get_executor());
    s->ws = transport;
    s->service = service;
    s->last_received = Clock::now();
    session_now = s;
    Reassembler reassembler(Reassembler::Limits{options.fragment_expiry});
    net::co_spawn(loop->get_executor(), pinger(s, &config), net::detached);
    net::co_spawn(loop->get_executor(),
                  watchdog(s, &config, options.dead_after, &reassembler, options.probe_timeout), net::detached);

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
    if (session_now == s) session_now.reset();
    failed_check = s->probe_sent.has_value() && !s->dead.empty();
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
      // Malformed events are answered with 500. Well-formed events of other types keep 200 and are
      // dropped, and neither kind waits for queue space.
      code = 500;
    } else {
      const Json* header = json::find(*event, "header");
      const Json* type = header ? json::find(*header, "event_type") : nullptr;
      hand_over = type && type->is_string() && type->get<std::string>() == kMessageEvent;
      if (!hand_over) log::debug("{} event {} not handled", tag(), type ? json::str_of(*type) : "(none)");
    }
    // A full queue holds the reading back until the handler catches up.
    bool warned = false;
    // Only the loop thread adds events, so room found here is still there at push_back after the
    // ack. The lock is released before each co_await, or the handler's side could not take an
    // event.
    while (hand_over && !stopping()) {
      {
        std::lock_guard lock(qmu);
        if (queue.size() < kMaxQueuedEvents) break;
      }
      if (!warned) log::warning("{} {} events wait for the handler; reading paused", tag(), kMaxQueuedEvents);
      warned = true;
      // The handler's side cancels this timer when it takes an event from a full queue; otherwise
      // the queue is looked at again after 100 ms.
      space_timer->expires_after(Millis(100));
      boost::system::error_code ec;
      co_await space_timer->async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    if (stopping()) co_return;
    // Includes time spent waiting for queue space: an event held back for 250 ms reports at least
    // 250.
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
  // Only the id is trimmed; the secret is kept exactly as given.
  impl_->app_id = text::trim(app_id);
  impl_->app_secret = std::move(app_secret);
  impl_->on_message = std::move(on_message);
  impl_->options = std::move(options);
}

// Doesn't wait for a running start(), which winds down on its own copy of impl.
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
  // Ended below before the loop goes; until then the watcher's thread only
  // posts to it.
  auto resume = clock_jump::Watcher::instance().subscribe([&ioc, weak = std::weak_ptr<Impl>(impl)](Millis) {
    net::post(ioc, [weak] {
      if (auto i = weak.lock()) i->check_now();
    });
  });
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
  resume.reset();
  impl->session_now.reset();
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

void LongConnClient::set_on_link(std::function<void(LongConnOptions::LinkEvent, const std::string&)> on_link) {
  impl_->options.on_link = std::move(on_link);
}

// Only signals and never joins, so the handler itself may call it. Further calls do nothing.
void LongConnClient::close() {
  auto impl = impl_;
  std::lock_guard lock(impl->mu);
  if (impl->closed) return;
  impl->closed = true;
  // Set before posting, because the loop may be blocked in discover() and see the flag long before
  // it runs request_close().
  impl->stop_flag = true;
  if (impl->loop) net::post(*impl->loop, [impl] { impl->request_close(); });
  impl->qcv.notify_all();
}

}  // namespace ovra::feishu
