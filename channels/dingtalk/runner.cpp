// The connection thread of one DingTalk chatbot, and the runner plug-in.
#include <exception>
#include <mutex>
#include <thread>

#include "channels/channels.hpp"
#include "channels/dingtalk/dingtalk.hpp"
#include "channels/dingtalk/stream_client.hpp"
#include "channels/link_status.hpp"
#include "common/asio.hpp"
#include "common/log.hpp"

namespace ovra::channels::dingtalk {

namespace {

constexpr auto kCloseWait = std::chrono::seconds(3);

// What the registry entry keeps of a running connection: a way to post to
// its loop while the loop exists. The connection thread detaches it before
// the loop goes away, so a late stop finds nothing to post to.
class LoopHandle {
 public:
  void attach(net::io_context* loop, std::shared_ptr<StreamClient> client) {
    std::lock_guard g(mu_);
    loop_ = loop;
    client_ = std::move(client);
  }
  void detach() {
    std::shared_ptr<StreamClient> client;
    std::lock_guard g(mu_);
    loop_ = nullptr;
    client.swap(client_);
  }
  // The stop step, on the loop's thread: the client says goodbye on its
  // connections, then the loop stops; kCloseWait bounds the goodbye.
  void post_stop() {
    std::lock_guard g(mu_);
    if (loop_ == nullptr) return;
    net::post(*loop_, [loop = loop_, client = client_] {
      if (!client) {
        loop->stop();
        return;
      }
      auto cap = std::make_shared<net::steady_timer>(*loop, kCloseWait);
      cap->async_wait([loop, cap](const boost::system::error_code&) { loop->stop(); });
      client->stop([loop] { loop->stop(); });
    });
  }

 private:
  std::mutex mu_;
  net::io_context* loop_ = nullptr;
  std::shared_ptr<StreamClient> client_;
};

// The thread of the open calls: started for each call (they are rare: the
// start, a lost connection, a disconnect notice), joined before the next one
// and at the end.
class HelperThread {
 public:
  ~HelperThread() { join(); }
  void launch(std::function<void()> job) {
    std::lock_guard g(mu_);
    if (t_.joinable()) t_.join();  // its job is over: its answer was awaited
    t_ = std::thread(std::move(job));
  }
  void join() {
    std::lock_guard g(mu_);
    if (t_.joinable()) t_.join();
  }

 private:
  std::mutex mu_;
  std::thread t_;
};

// Acknowledgements go to the loop only while it exists: an answer that
// outlives its connection (a stop cut it off late) drops its
// acknowledgement, and DingTalk delivers the callback again later.
struct AckGate {
  std::mutex mu;
  bool open = true;
  void close() {
    std::lock_guard g(mu);
    open = false;
  }
};

StreamClient::Done guarded(const std::shared_ptr<AckGate>& gate, StreamClient::Done done) {
  return [gate, done = std::move(done)](Ack ack) {
    std::lock_guard g(gate->mu);
    if (gate->open) done(std::move(ack));
  };
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

void _run_dingtalk_sdk(const RunnerContext& ctx, const DingTalkOptionsPtr& options) {
  auto& registry = *ctx.registry;
  const std::string& client_id = ctx.entry.id;
  auto handle = std::make_shared<LoopHandle>();
  {
    net::io_context loop(1);
    HelperThread helper;
    auto api = std::make_shared<DingTalkApi>(options->api, client_id, ctx.secret);
    auto handler = std::make_shared<DingTalkChatHandler>(ctx.registry, client_id, api, options);
    // One answer at a time per chatbot, in arrival order.
    const BotAnswers answers(ctx, AnswerSlots::Limits{1, options->max_waiting_answers});
    auto acks = std::make_shared<AckGate>();

    auto on_callback = [&answers, handler, acks](Callback cb, StreamClient::Done done) {
      auto ack = std::make_shared<StreamClient::Done>(guarded(acks, std::move(done)));
      auto shared_cb = std::make_shared<const Callback>(std::move(cb));
      const auto admit = answers.submit(AnswerScheduler::Job{
          [handler, shared_cb, ack](const AnswerScheduler::CutFlag& cut) {
            Ack a;
            try {
              a = handler->process(*shared_cb, cut);
            } catch (const std::exception& e) {
              log::error("[DingTalk] 消息处理异常: {}", e.what());
              a = Ack{500, e.what()};
            }
            (*ack)(std::move(a));
          },
          [handler, shared_cb, ack](AnswerScheduler::Refusal why) {
            handler->refuse(*shared_cb, why);
            // A busy callback was acknowledged when it was refused.
            if (why == AnswerScheduler::Refusal::stopped) (*ack)(Ack{});
          }});
      // The user gets the busy reply; DingTalk must not deliver it again.
      if (admit == AnswerSlots::Admit::busy) (*ack)(Ack{});
      return true;
    };
    auto client = std::make_shared<StreamClient>(
        loop.get_executor(), [&helper](std::function<void()> job) { helper.launch(std::move(job)); },
        [api] {
          StreamClient::OpenAttempt a;
          a.ticket = api->open_connection(&a.why, &a.refused);
          return a;
        },
        options, on_callback);
    // The status follows the open calls until one succeeds: "connecting"
    // with the reason while they go unanswered (a laptop whose network is not
    // up yet), so that the page sees the bot is still trying; then
    // "connected". From there on it follows the WebSocket, which messages
    // come on: "connecting" with the reason while it cannot be opened or is
    // being opened again, "connected" once it is open. A refusal ends the run
    // below. Everything here runs on the loop.
    auto link = std::make_shared<LinkStatus>();
    bool claimed = false;
    const auto show = [&registry, &ctx](const std::optional<LinkStatus::Report>& r) {
      if (r && !ctx.stop->stop_requested()) registry._set_conn_status(ctx.entry, r->status, r->reason);
    };
    client->on_open = [&registry, &ctx, &claimed, link, show](const StreamClient::OpenAttempt& a) {
      if (ctx.stop->stop_requested() || a.refused) return;
      const std::string retry = std::string(OPEN_RETRY_TEXT) + ": " + a.why;
      if (!claimed) {
        if (a.ticket) {
          claimed = true;
          registry._set_conn_status(ctx.entry, ChannelStatus::connected, "");
          show(link->claimed());
        } else {
          registry._set_conn_status(ctx.entry, ChannelStatus::connecting, retry);
        }
        return;
      }
      if (!a.ticket) show(link->down(retry));
    };
    client->on_link = [link, show](StreamClient::LinkChange change, const std::string& why) {
      switch (change) {
        case StreamClient::LinkChange::opened:
          show(link->opened());
          return;
        case StreamClient::LinkChange::open_failed:
          show(link->down(std::string(STREAM_RETRY_TEXT) + ": " + why));
          return;
        case StreamClient::LinkChange::lost:
          show(link->down(std::string(STREAM_LOST_TEXT) + ": " + why));
          return;
      }
    };

    handle->attach(&loop, client);
    registry.update_entry(ctx.entry, [&](ConnectionEntry& e) { e.handles = handle; });
    ctx.stop->on_stop([handle] { handle->post_stop(); });

    std::exception_ptr failure;
    try {
      // A run that ends by a stop leaves the loop to the stop step, which
      // lets the closing handshakes finish first.
      net::co_spawn(loop, client->run(), [&failure, &loop](std::exception_ptr e) {
        failure = e;
        if (e) loop.stop();
      });
      loop.run();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && !ctx.stop->stop_requested()) {
      const std::string what = describe(failure);
      log::error("[DingTalk] 事件循环异常: {}", what);
      registry._set_conn_status(ctx.entry, ChannelStatus::error, what);
    }

    handle->detach();
    // Answers run on the scheduler and may outlive the loop (a stop cuts
    // them off within its grace period); their acknowledgements end here.
    acks->close();
    helper.join();
    client.reset();
  }
  registry._runner_ended(ctx.entry);
}

Runner make_dingtalk_runner(DingTalkOptions options) {
  auto shared = std::make_shared<const DingTalkOptions>(std::move(options));
  return [shared](RunnerContext ctx) { _run_dingtalk_sdk(ctx, shared); };
}

void install_dingtalk_runner() { set_dingtalk_runner(make_dingtalk_runner()); }

}  // namespace ovra::channels::dingtalk
