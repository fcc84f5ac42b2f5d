#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "app/autoconnect.hpp"
#include "app/core_ops.hpp"
#include "app/defaults.hpp"
#include "app/fleet.hpp"
#include "app/headless.hpp"
#include "app/service.hpp"
#include "app/startup.hpp"
#include "app/webview.hpp"
#include "channels/channels.hpp"
#include "channels/dingtalk/dingtalk.hpp"
#include "channels/feishu/feishu.hpp"
#include "channels/wechat/wechat.hpp"
#include "channels/wecom/wecom.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/url.hpp"

namespace {

bool has_flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return true;
  return false;
}

// Everything before the window. A failure here (no log folder, no data
// directory) ends the process in order with a message, never by an abort.
// `fleet` is set in headless runs with OVRA_ETCD_ENDPOINTS: etcd then decides
// which stored bots this instance runs, instead of the auto-connect.
std::string start_up(bool headless, std::unique_ptr<ovra::app::FleetCoordinator>& fleet) {
  using namespace ovra;
  app::setup_logging();
  app::load_web_env(paths::env_file_path());

  app::single_instance_lock();
  app::claim_log_file();
  app::remove_leftover_temporaries();
  const Json user_data = app::read_user_data();
  const std::string login_token = app::login_token_of(user_data);
  log::info("[Nuvrel] user_data path={} has_token={}",
            app::resolved_user_data_path().string(),
            login_token.empty() ? "False" : "True");
  log::info("[Nuvrel] token={}", login_token.empty() ? app::defaults::kEmptyMarker : app::defaults::kPresentMarker);

  channels::dingtalk::install_dingtalk_runner();
  channels::feishu::install_feishu_runner();
  channels::wechat::install_wechat_runner();
  channels::wecom::install_wecom_runner();
  if (headless) fleet = app::fleet_from_env(login_token, channels::process_channels());
  if (fleet)
    fleet->start();
  else
    app::run_startup_autoconnect(login_token);
  app::start_service();
  return login_token;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovra;
  // Without a window (servers): the channels only, stopped by SIGTERM/SIGINT.
  // The signals are blocked before any thread starts, so all inherit it.
  const bool headless = has_flag(argc, argv, "--headless");
  if (headless) app::block_stop_signals();
  app::Bridge bridge;
  app::register_all_ops(bridge, app::launch_in_system_browser);

  std::string login_token;
  std::unique_ptr<app::FleetCoordinator> fleet;
  try {
    login_token = start_up(headless, fleet);
  } catch (const std::exception& e) {
    log::critical("[Nuvrel] 启动失败: {}", e.what());
    std::fprintf(stderr, "ovra-client: cannot start: %s\n", e.what());
    app::quick_exit(1);
  }

  if (headless) {
    app::HeadlessOptions headless_options;
    // A service manager that allows more time to stop (systemd's
    // TimeoutStopSec) can give the answers under way more of it.
    headless_options.close_grace = files::seconds_setting(
        "OVRA_STOP_GRACE_SEC", std::chrono::duration_cast<std::chrono::seconds>(channels::STOP_GRACE),
        std::chrono::seconds(300));
    if (fleet) {
      headless_options.on_reload = [&fleet] { fleet->reload(); };
      headless_options.before_stop = [&fleet] { fleet->stop_bots(); };
      headless_options.after_close = [&fleet] { fleet->release(); };
    } else {
      app::unblock_reload_signal();
    }
    app::quick_exit(app::run_headless(headless_options));
  }

  const std::string address = app::page_address(login_token);
  log::info("URL: {}", url::redact_token(address));

  if (!app::init_gui()) {
    log::critical("[Nuvrel] cannot open the window: no display");
    std::fprintf(stderr, "ovra-client: cannot open a window (no display)\n");
    app::quick_exit(1);
  }
  // The window's loop is the one that would hang first: it beats for
  // /healthz and pings systemd's watchdog.
  g_timeout_add(
      500, [](gpointer) -> gboolean {
        app::service_loop_tick();
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  app::run_window(app::WindowOptions{app::defaults::kWindowTitle, address, app::defaults::kWindowWidth,
                                     app::defaults::kWindowHeight, app::defaults::kUserAgent},
                  bridge);
  app::quick_exit(0);
}
