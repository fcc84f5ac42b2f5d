#include "channels/dingtalk/stream_client.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

namespace ovra::channels::dingtalk {

namespace {

using OpenOutcome = StreamClient::OpenAttempt;

// Runs `job` through `launch` and resumes the awaiting coroutine on `ex`. The
// loop counts the call as outstanding work until it is back. Not a coroutine
// itself: the job is captured once, by the initiation.
net::awaitable<OpenOutcome> on_blocking(net::any_io_executor ex, const StreamClient::Launch& launch,
                                        std::function<OpenOutcome()> job) {
  return net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr, OpenOutcome)>(
      [ex, &launch, job = std::move(job)](auto handler) mutable {
        auto tracked = net::prefer(ex, net::execution::outstanding_work.tracked);
        // std::function needs a copyable target: the handler is moved in
        // once and taken out by the one call.
        auto state = std::make_shared<decltype(handler)>(std::move(handler));
        launch([tracked, job = std::move(job), state]() mutable {
          std::exception_ptr error;
          OpenOutcome out;
          try {
            out = job();
          } catch (...) {
            error = std::current_exception();
          }
          net::post(tracked, [state, error, out = std::move(out)]() mutable {
            std::move(*state)(error, std::move(out));
          });
        });
      },
      net::use_awaitable);
}

}  // namespace

struct StreamClient::Link {
  Link(std::uint64_t id, std::shared_ptr<ws::WsTransport> ws, const net::any_io_executor& ex,
       std::chrono::milliseconds dead_after)
      : id(id), ws(std::move(ws)), live(dead_after, real_clock()), signal(ex, net::steady_timer::time_point::max()),
        watchdog(ex), grace(ex) {}
  std::uint64_t id;
  std::shared_ptr<ws::WsTransport> ws;
  Liveness live;
  bool going_away = false;  // a disconnect notice came
  bool renewing = false;    // replaced after the machine woke up
  bool ended = false;
  std::string lost;  // why it ended, for the status
  int in_flight = 0;  // callbacks handed on and not yet acknowledged
  net::steady_timer signal;  // cancelled when going_away or ended changes
  net::steady_timer watchdog;
  net::steady_timer grace;
};

StreamClient::StreamClient(net::any_io_executor ex, Launch launch, OpenCall open_call,
                           DingTalkOptionsPtr options, OnCallback on_callback)
    : ex_(std::move(ex)),
      launch_(std::move(launch)),
      open_call_(std::move(open_call)),
      options_(std::move(options)),
      on_callback_(std::move(on_callback)),
      plan_(ReconnectBackoff(options_->backoff_base, options_->backoff_cap, options_->jitter), options_->stable_after,
            options_->loss_backoff_cap),
      pause_timer_(ex_) {}

void StreamClient::spawn(net::awaitable<void> task) {
  net::co_spawn(ex_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::error("[DingTalk] stream task failed: {}", x.what());
    } catch (...) {
      log::error("[DingTalk] stream task failed");
    }
  });
}

void StreamClient::stop(std::function<void()> closed) {
  if (stopping_) {
    if (closed) net::post(ex_, std::move(closed));
    return;
  }
  stopping_ = true;
  resume_.reset();
  pause_timer_.cancel();
  std::vector<std::shared_ptr<Link>> open;
  for (auto& weak : links_) {
    if (auto link = weak.lock()) {
      link->signal.cancel();
      link->watchdog.cancel();
      link->grace.cancel();
      // One still opening (or already ended) has nobody to say goodbye to.
      if (link->ws->is_open() && !link->ended)
        open.push_back(std::move(link));
      else
        link->ws->cancel();
    }
  }
  links_.clear();
  spawn([](std::vector<std::shared_ptr<Link>> open, std::function<void()> closed) -> net::awaitable<void> {
    for (auto& link : open) {
      co_await link->ws->close(1000, "");
      link->ws->cancel();
    }
    if (closed) closed();
  }(std::move(open), std::move(closed)));
}

net::awaitable<StreamClient::OpenAttempt> StreamClient::open_ticket() {
  std::function<OpenOutcome()> job = [call = open_call_] { return call(); };
  OpenOutcome out = co_await on_blocking(ex_, launch_, std::move(job));
  if (!out.ticket && !stopping_) log::warning("[DingTalk] open connection failed: {}", out.why);
  co_return out;
}

net::awaitable<void> StreamClient::pause(std::chrono::milliseconds d) {
  if (stopping_) co_return;
  pause_timer_.expires_after(d);
  boost::system::error_code ec;
  co_await pause_timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
}

void StreamClient::wake(const std::shared_ptr<Link>& link) { link->signal.cancel(); }

void StreamClient::renew() {
  if (stopping_) return;
  pause_timer_.cancel();  // the network may be back: the next attempt is now
  auto link = current_.lock();
  if (!link || link->ended || link->going_away || link->renewing || !link->ws->is_open()) return;
  link->renewing = true;
  wake(link);
}

net::awaitable<void> StreamClient::run() {
  // The watcher's thread only posts. The subscription ends at stop() or
  // with the client, which its owner destroys before the loop.
  if (!stopping_)
    resume_ = clock_jump::Watcher::instance().subscribe(
        [ex = ex_, weak = weak_from_this()](std::chrono::milliseconds) {
          net::post(ex, [weak] {
            if (auto self = weak.lock()) self->renew();
          });
        });
  const auto report = [this](LinkChange change, const std::string& why) {
    if (on_link && !stopping_) on_link(change, why);
  };
  std::optional<OpenTicket> ticket;
  while (!stopping_) {
    if (!ticket) {
      OpenAttempt attempt = co_await open_ticket();
      if (stopping_) break;
      if (on_open) on_open(attempt);
      // A refusal is an answer about the credentials: asking again changes
      // nothing. Anything else (no answer, a server error) passes.
      if (attempt.refused) throw std::runtime_error(std::string(OPEN_FAILED_TEXT));
      ticket = std::move(attempt.ticket);
      if (!ticket) {
        co_await pause(plan_.after_failure());
        continue;
      }
    }
    ws::TransportSettings settings;
    settings.open_timeout = options_->ws_open_timeout;
    settings.write_timeout = options_->ws_write_timeout;
    settings.close_timeout = std::chrono::milliseconds(3000);
    auto link = std::make_shared<Link>(next_link_id_++, ws::make_ws_transport(ex_, settings), ex_,
                                       options_->dead_after);
    links_.push_back(link);
    const std::string shown = redacted_stream_url(ticket->endpoint);
    std::string open_error;
    if (!usable_stream_endpoint(ticket->endpoint)) {
      // Never handed to the WebSocket, whose error would quote the whole
      // address, one-time ticket included.
      open_error = "the endpoint is not a ws:// or wss:// address";
    } else {
      try {
        co_await link->ws->open(stream_url(*ticket));
      } catch (const std::exception& e) {
        open_error = scrub_ticket(e.what(), *ticket);
        if (open_error.empty()) open_error = "failed";
      }
    }
    if (!open_error.empty()) {
      ticket.reset();
      if (stopping_) break;
      log::warning("[DingTalk] stream connection to {} failed: {}", shown, open_error);
      report(LinkChange::open_failed, open_error);
      co_await pause(plan_.after_failure());
      continue;
    }
    ticket.reset();  // a ticket opens one connection only
    if (stopping_) {
      link->ws->cancel();
      break;
    }
    log::info("[DingTalk] stream connected: {}", shown);
    plan_.opened();
    link->live.on_frame();
    current_ = link;
    report(LinkChange::opened, "");
    spawn(read_loop(link));
    spawn(watch(link));

    while (!stopping_ && !link->ended && !link->going_away && !link->renewing) {
      boost::system::error_code ec;
      co_await link->signal.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    if (stopping_) break;
    if (link->going_away) {
      // The old socket stays for the answers still under way on it. The
      // replacement comes at once, unless notices keep coming on young
      // connections: then it waits like any reconnect.
      spawn(retire(link));
      const auto delay = plan_.after_notice();
      if (delay.count() > 0) {
        log::info("[DingTalk] disconnect notice again soon after connecting; replacement in {} ms", delay.count());
        co_await pause(delay);
      }
      continue;
    }
    if (link->renewing && !link->ended) {
      // Not a notice: the back-off plan is left as it is.
      log::info("[DingTalk] the machine seems to have slept; replacing stream connection {}", link->id);
      plan_.replaced();
      spawn(retire(link));
      continue;
    }
    const auto delay = plan_.after_loss();
    log::info("[DingTalk] stream connection lost; reconnecting in {} ms", delay.count());
    report(LinkChange::lost, link->lost.empty() ? std::string("closed") : link->lost);
    co_await pause(delay);
  }
}

net::awaitable<void> StreamClient::read_loop(std::shared_ptr<Link> link) {
  for (;;) {
    ws::ReadResult r = co_await link->ws->read();
    if (r.status != ws::ReadResult::Status::message) {
      if (!stopping_ && r.status != ws::ReadResult::Status::cancelled) {
        const std::string why = r.status == ws::ReadResult::Status::closed
                                    ? (r.reason.empty() ? "code " + std::to_string(r.close_code) : r.reason)
                                    : r.error;
        log::info("[DingTalk] stream connection {} ended: {}", link->id, why);
        if (link->lost.empty()) link->lost = why;
      }
      break;
    }
    link->live.on_frame();
    try {
      handle_frame(link, r.data);
    } catch (const std::exception& e) {
      // One bad frame must not end the reading: what follows would never be
      // read, and nothing would notice.
      log::error("[DingTalk] stream frame dropped on connection {}: {}", link->id, e.what());
    } catch (...) {
      log::error("[DingTalk] stream frame dropped on connection {}", link->id);
    }
  }
  link->ended = true;
  link->watchdog.cancel();
  link->grace.cancel();
  wake(link);
}

net::awaitable<void> StreamClient::watch(std::shared_ptr<Link> link) {
  while (!link->ended && !stopping_) {
    link->watchdog.expires_after(link->live.remaining());
    boost::system::error_code ec;
    co_await link->watchdog.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (link->ended || stopping_) break;
    if (link->live.dead()) {
      log::warning("[DingTalk] no frame for {} ms on stream connection {}; dropping it",
                   options_->dead_after.count(), link->id);
      link->lost = "no frame for " + std::to_string(options_->dead_after.count()) + " ms";
      link->ws->cancel();
      break;
    }
  }
}

net::awaitable<void> StreamClient::retire(std::shared_ptr<Link> link) {
  // No new callbacks come on a connection after its notice; the answers to
  // those already handed on still go out on it, then it is closed. The
  // grace period bounds the wait (the server drops it soon anyway).
  const auto deadline = std::chrono::steady_clock::now() + options_->goaway_grace;
  while (link->in_flight > 0 && !link->ended && !stopping_ && std::chrono::steady_clock::now() < deadline) {
    link->grace.expires_at(deadline);
    boost::system::error_code ec;
    co_await link->grace.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  if (link->ended || stopping_) co_return;
  co_await link->ws->close(1000, "");
  link->ws->cancel();
}

void StreamClient::send(const std::shared_ptr<Link>& link, std::string frame) {
  spawn([](std::shared_ptr<Link> link, std::string frame) -> net::awaitable<void> {
    if (!link->ws->is_open()) co_return;
    try {
      co_await link->ws->write_text(std::move(frame));
    } catch (const std::exception& e) {
      log::warning("[DingTalk] stream write failed on connection {}: {}", link->id, e.what());
    }
  }(link, std::move(frame)));
}

void StreamClient::handle_frame(const std::shared_ptr<Link>& link, const std::string& text) {
  const auto frame = parse_frame(text);
  if (!frame) {
    log::warning("[DingTalk] stream frame is not a JSON object: {}", text::shorten(text, 200));
    return;
  }
  switch (frame->kind) {
    case FrameKind::ping:
      send(link, ping_ack(*frame));
      return;
    case FrameKind::disconnect:
      log::info("[DingTalk] disconnect notice on stream connection {}: {}", link->id, text::shorten(frame->data, 200));
      send(link, ack_frame(frame->message_id, 200, "OK", "{}"));
      if (!link->going_away) {
        link->going_away = true;
        wake(link);
      }
      return;
    case FrameKind::system_other:
      return;
    case FrameKind::event:
      send(link, event_ack(frame->message_id));
      return;
    case FrameKind::unknown:
      log::warning("[DingTalk] stream frame of unknown type: {}", text::shorten(text, 200));
      return;
    case FrameKind::callback:
      break;
  }
  if (frame->topic != BOT_MESSAGE_TOPIC) {
    send(link, callback_ack(frame->message_id, 404, "topic not supported"));
    return;
  }
  Callback cb{frame->message_id, frame->topic, frame_data_object(*frame)};
  std::weak_ptr<StreamClient> weak_self = weak_from_this();
  std::weak_ptr<Link> weak_link = link;
  const std::string message_id = frame->message_id;
  auto ex = ex_;
  Done done = [ex, weak_self, weak_link, message_id](Ack ack) {
    net::post(ex, [weak_self, weak_link, message_id, ack = std::move(ack)] {
      auto self = weak_self.lock();
      auto link = weak_link.lock();
      if (!link) return;
      if (self && !self->stopping_) self->send(link, callback_ack(message_id, ack.code, ack.message));
      // The retiring may close the connection now; its close queues behind
      // the write of this acknowledgement.
      if (link->in_flight > 0 && --link->in_flight == 0 && link->going_away) link->grace.cancel();
    });
  };
  ++link->in_flight;
  bool taken = false;
  try {
    taken = on_callback_(std::move(cb), std::move(done));
  } catch (const std::exception& e) {
    log::error("[DingTalk] callback {} could not be handed on: {}", message_id, e.what());
  }
  if (!taken) {
    if (link->in_flight > 0) --link->in_flight;
    send(link, callback_ack(message_id, 500, "busy"));
  }
}

}  // namespace ovra::channels::dingtalk
