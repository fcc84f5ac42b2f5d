/*
 * Registers the operations that belong to no channel, then adds the channel operations behind
 * them. Handlers that have nothing to return give an empty JSON string.
 */
#include "app/core_ops.hpp"

#include "app/bridge_channels.hpp"
#include "app/startup.hpp"
#include "common/text.hpp"

namespace ovra::app {

void register_core_ops(Bridge& bridge, UrlLauncher launcher) {
  bridge.add("load_user_data", 0, [](const BridgeArgs&) { return read_user_data(); });
  bridge.add("save_user_data", 2, [](const BridgeArgs& a) {
    save_user_data(a.at(0), a.at(1));
    return Json("");
  });
  // The launcher is moved into the handler, which owns it from then on. A blank address or a
  // failed launch comes back as an object with ok false and an error text, so the page's call
  // still resolves instead of being rejected.
  bridge.add("open_external_url", 1, [launcher = std::move(launcher)](const BridgeArgs& a) {
    const std::string url = text::trim(a.text(0));
    Json result = Json::object();
    if (url.empty()) {
      result["ok"] = false;
      result["error"] = "url 为空";
      return result;
    }
    const std::string error = launcher ? launcher(url) : std::string("no system browser");
    if (error.empty()) {
      result["ok"] = true;
    } else {
      result["ok"] = false;
      result["error"] = error;
    }
    return result;
  });
}

void register_all_ops(Bridge& bridge, UrlLauncher launcher) {
  register_core_ops(bridge, std::move(launcher));
  register_channel_ops(bridge);
}

}  // namespace ovra::app
