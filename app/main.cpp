#include <cstdio>

#include "app/autoconnect.hpp"
#include "app/core_ops.hpp"
#include "app/defaults.hpp"
#include "app/startup.hpp"
#include "app/webview.hpp"
#include "channels/feishu/feishu.hpp"
#include "channels/wechat/wechat.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/url.hpp"

int main() {
  using namespace ovra;
  app::setup_logging();
  app::load_web_env(paths::env_file_path());

  app::Bridge bridge;
  app::register_all_ops(bridge, app::launch_in_system_browser);

  app::single_instance_lock();
  const Json user_data = app::read_user_data();
  const std::string login_token = json::text_of_value(json::find(user_data, "token"));
  log::info("[Nuvrel] user_data path={} has_token={}",
            app::resolved_user_data_path().string(),
            login_token.empty() ? "False" : "True");
  log::info("[Nuvrel] token={}", login_token.empty() ? app::defaults::kEmptyMarker : app::defaults::kPresentMarker);

  channels::feishu::install_feishu_runner();
  channels::wechat::install_wechat_runner();
  app::run_startup_autoconnect(login_token);

  const std::string address = app::page_address(login_token);
  log::info("URL: {}", url::redact_token(address));

  if (!app::init_gui()) {
    log::critical("[Nuvrel] cannot open the window: no display");
    std::fprintf(stderr, "ovra-client: cannot open a window (no display)\n");
    app::quick_exit(1);
  }
  app::run_window(app::WindowOptions{app::defaults::kWindowTitle, address, app::defaults::kWindowWidth,
                                     app::defaults::kWindowHeight, app::defaults::kUserAgent},
                  bridge);
  app::quick_exit(0);
}
