// Links that the page opens in a new window (target=_blank, window.open) go to
// the desktop's default handler, which would run whatever program claims the
// scheme. Only web and mail addresses leave the window that way.
#pragma once

#include <string>
#include <string_view>

#include "app/core_ops.hpp"

namespace ovra::app {

// http, https or mailto (any letter case), with something after the colon.
bool is_external_link_allowed(std::string_view uri);

// Hands `uri` to `launcher` when it is allowed; otherwise drops it with a log
// line. Returns whether it was handed on.
bool open_link_from_page(const std::string& uri, const UrlLauncher& launcher);

}  // namespace ovra::app
