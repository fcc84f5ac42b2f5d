#pragma once

#include <functional>
#include <string>

#include "app/bridge.hpp"

namespace ovra::app {

// Opens an address in the system browser; returns "" on success, else the
// error's description.
using UrlLauncher = std::function<std::string(const std::string& url)>;

// load_user_data, save_user_data and open_external_url.
void register_core_ops(Bridge& bridge, UrlLauncher launcher);

// Every operation of the page's bridge, in declaration order.
void register_all_ops(Bridge& bridge, UrlLauncher launcher);

}  // namespace ovra::app
