// The connection thread of one Feishu app.
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "channels/channels.hpp"
#include "channels/feishu/feishu.hpp"
#include "channels/link_status.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/url.hpp"

namespace ovra::channels::feishu {

// Defined with the Feishu client (client_adapter.cpp); without it a start
// ends in "error".
void fill_client_factories(FeishuOptions& options);

namespace {

inline constexpr std::string_view kNoClientText =
    "Feishu long connection unavailable: build ovra-client with the Feishu client (channels/feishu/client)";

void set_handles(ConnectionRegistry& registry, const EntryHandle& entry, std::shared_ptr<FeishuRest> rest,
                 std::shared_ptr<FeishuConnection> ws, const chat::ChatConfigPtr* config = nullptr) {
  auto fresh = std::make_shared<FeishuHandles>(FeishuHandles{std::move(ws), std::move(rest)});
  std::shared_ptr<void> old;  // released after the lock
  registry.update_entry(entry, [&](ConnectionEntry& e) {
    old = std::exchange(e.handles, fresh);
    if (config != nullptr) e.chat_config = *config;
  });
}

void report_error(ConnectionRegistry& registry, const EntryHandle& entry, const std::string& text) {
  registry.update_entry(entry, [&](ConnectionEntry& e) {
    e.status = ChannelStatus::error;
    e.error_message = text;
  });
  registry._update_aggregate_state();
  Json ev = Json::object();
  ev["type"] = "status";
  ev["status"] = "error";
  ev["error"] = text;
  ev["appId"] = entry.id;
  registry._emit(std::move(ev));
}

// The truth about the WebSocket after the start timer's "connected":
// "connecting" with the reason while it cannot be opened or is opened
// again, "connected" once it is open. Fed from the connection's thread and
// the timer's.
class LinkReporter {
 public:
  LinkReporter(std::shared_ptr<ConnectionRegistry> registry, EntryHandle entry, std::shared_ptr<StopSignal> stop)
      : registry_(std::move(registry)), entry_(std::move(entry)), stop_(std::move(stop)) {}

  void claimed() {
    std::lock_guard g(mu_);
    show(status_.claimed());
  }
  void link(bool open, bool lost, const std::string& why) {
    std::lock_guard g(mu_);
    if (open)
      show(status_.opened());
    else
      show(status_.down(std::string(lost ? FEISHU_LINK_LOST_TEXT : FEISHU_LINK_RETRY_TEXT) + ": " + why));
  }

 private:
  // Under mu_, so that the events leave in the order of the decisions.
  void show(const std::optional<LinkStatus::Report>& r) {
    if (r && !stop_->stop_requested()) registry_->_set_conn_status(entry_, r->status, r->reason);
  }
  std::mutex mu_;
  LinkStatus status_;
  std::shared_ptr<ConnectionRegistry> registry_;
  EntryHandle entry_;
  std::shared_ptr<StopSignal> stop_;
};

}  // namespace

void _run_ws(const RunnerContext& ctx, const FeishuOptionsPtr& options) {
  ConnectionRegistry& registry = *ctx.registry;
  const EntryHandle& entry = ctx.entry;
  const std::string& app_id = entry.id;

  // Our client keeps no process-wide event loop: each connection's start()
  // runs its own, so no loop is registered or forwarded here.
  if (!options->make_rest || !options->make_connection) {
    report_error(registry, entry, std::string(kNoClientText));
    return;
  }

  // A REST client that cannot be built leaves replies to fail one by one.
  std::shared_ptr<FeishuRest> rest;
  try {
    rest = options->make_rest(app_id, ctx.secret);
  } catch (...) {
    rest = nullptr;
  }
  set_handles(registry, entry, rest, nullptr, &ctx.chat_config);

  try {
    auto registry_ptr = ctx.registry;
    auto answers = std::make_shared<const BotAnswers>(ctx);
    std::shared_ptr<FeishuConnection> ws = options->make_connection(
        app_id, ctx.secret, [registry_ptr, entry, options, answers](const Json& ev) {
          on_im_message(registry_ptr, entry, ev, options, answers);
        });
    set_handles(registry, entry, rest, ws);
    auto reporter = std::make_shared<LinkReporter>(ctx.registry, entry, ctx.stop);
    ws->set_link_observer(
        [reporter](bool open, bool lost, const std::string& why) { reporter->link(open, lost, why); });
    bool timer_fired = false;
    registry.update_entry(entry, [&](ConnectionEntry& e) {
      timer_fired = e.connected_timer_fired;
      if (!timer_fired)
        e.after_connected_timer = [weak = std::weak_ptr<LinkReporter>(reporter)] {
          if (auto r = weak.lock()) r->claimed();
        };
    });
    if (timer_fired) reporter->claimed();
    // Stop and restart close the client; the callback must not keep it alive.
    ctx.stop->on_stop([weak = std::weak_ptr<FeishuConnection>(ws)] {
      if (auto c = weak.lock()) c->close();
    });
    if (!ctx.stop->stop_requested()) ws->start();
  } catch (const std::exception& e) {
    const std::string text = url::scrub(e.what(), ctx.secret);
    log::error("[Feishu] 长连接失败 app_id={}: {}", app_id, text);
    report_error(registry, entry, text);
  } catch (...) {
    report_error(registry, entry, "long connection failed");
  }

  // The run is over: no long connection any more; the REST client stays for
  // answers still on their way.
  std::shared_ptr<void> old;
  registry.update_entry(entry, [&](ConnectionEntry& e) {
    old = std::exchange(e.handles, std::make_shared<FeishuHandles>(FeishuHandles{nullptr, rest}));
    e.status = ChannelStatus::idle;
  });
  registry._update_aggregate_state();
}

Runner make_feishu_runner(FeishuOptions options) {
  if (!options.make_rest || !options.make_connection) fill_client_factories(options);
  auto shared = std::make_shared<const FeishuOptions>(std::move(options));
  return [shared](RunnerContext ctx) { _run_ws(ctx, shared); };
}

void install_feishu_runner() {
  FeishuOptions options;
  options.stream_rollover =
      files::seconds_setting(FEISHU_CARD_ROLLOVER_VARIABLE, FEISHU_CARD_STREAM_ROLLOVER, FEISHU_CARD_STREAM_ROLLOVER);
  set_feishu_runner(make_feishu_runner(std::move(options)));
}

std::shared_ptr<FeishuConnection> get_feishu_client(const ConnectionRegistry& registry) {
  for (const auto& e : registry.entries()) {
    auto h = std::static_pointer_cast<const FeishuHandles>(e.handles);
    if (h && h->ws_client) return h->ws_client;
  }
  return nullptr;
}

}  // namespace ovra::channels::feishu
