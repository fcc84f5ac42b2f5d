#include "app/service.hpp"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/metrics_server.hpp"
#include "channels/channel.hpp"
#include "channels/channel_metrics.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"
#include "common/text.hpp"

namespace ovra::app {
namespace {

struct Service {
  LoopBeat beat;
  std::mutex mu;  // over pace: ticks come from the main loop, the first from start-up
  std::unique_ptr<WatchdogPace> pace;
  std::unique_ptr<MetricsServer> server;
  bool notify = false;
};

Service& service() {
  static Service* s = new Service();  // never destroyed: the server thread may run until exit
  return *s;
}

std::chrono::seconds ready_grace() {
  const char* v = std::getenv(kReadyGraceVariable);
  if (v == nullptr) return kDefaultReadyGrace;
  const std::string t = text::trim(v);
  if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos) {
    log::warning("[Nuvrel] {}='{}' is not a whole number of seconds; using {}", kReadyGraceVariable, t,
                 kDefaultReadyGrace.count());
    return kDefaultReadyGrace;
  }
  return std::chrono::seconds(std::stol(t));
}

void notify(const char* state) {
  if (!service().notify) return;
  const int r = sd_notify(0, state);
  if (r < 0) log::warning("[Nuvrel] systemd notification {} failed: error {}", state, -r);
}

}  // namespace

void start_service() {
  Service& s = service();
  s.beat.beat();
  const char* socket = std::getenv("NOTIFY_SOCKET");
  s.notify = socket != nullptr && *socket != '\0';
  if (s.notify) {
    std::uint64_t usec = 0;
    const int enabled = sd_watchdog_enabled(0, &usec);
    std::lock_guard g(s.mu);
    s.pace = std::make_unique<WatchdogPace>(std::chrono::microseconds(enabled > 0 ? usec : 0));
  }

  if (const char* addr = std::getenv(kMetricsAddrVariable); addr != nullptr && !text::trim(addr).empty()) {
    std::string error;
    const auto where = parse_listen_address(text::trim(addr), &error);
    if (!where) throw std::runtime_error(std::string(kMetricsAddrVariable) + " " + error);
    auto& channels = channels::process_channels();
    channels::collect_bot_states(channels);
    const auto grace = ready_grace();
    HealthChecks checks;
    checks.live = [&s] { return s.beat.alive(LoopBeat::Clock::now(), kLoopStallLimit); };
    checks.ready = [&channels, grace] {
      return channels::channels_ready(channels, std::chrono::steady_clock::now(), grace);
    };
    checks.metrics = [] { return metrics::registry().render(); };
    s.server = std::make_unique<MetricsServer>(*where, std::move(checks));
    const std::string line = "[Nuvrel] metrics: serving /metrics, /healthz and /readyz on " + s.server->bound();
    log::info("{}", line);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }
  notify("READY=1");
  service_loop_tick();
}

void service_loop_tick() {
  Service& s = service();
  const auto now = LoopBeat::Clock::now();
  s.beat.beat(now);
  bool ping = false;
  {
    std::lock_guard g(s.mu);
    ping = s.pace && s.pace->due(now);
  }
  if (ping) notify("WATCHDOG=1");
}

void service_stopping() { notify("STOPPING=1"); }

}  // namespace ovra::app
