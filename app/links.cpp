/*
 * Decides by the scheme alone whether an address may leave the window, then hands it to the
 * launcher.
 */
#include "app/links.hpp"

#include "common/log.hpp"
#include "common/url.hpp"

namespace ovra::app {

bool is_external_link_allowed(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon + 1 == uri.size()) return false;
  std::string scheme;
  // Lowers ASCII letters only, independent of the locale, so "HTTPS" matches "https".
  for (char c : uri.substr(0, colon)) scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool open_link_from_page(const std::string& uri, const UrlLauncher& launcher) {
  if (!is_external_link_allowed(uri)) {
    const auto colon = uri.find(':');
    // Logs at most 32 characters of the scheme and nothing after the colon, which keeps the
    // address itself out of the log.
    const std::string scheme = colon == std::string::npos ? std::string("(none)") : uri.substr(0, std::min<std::size_t>(colon, 32));
    log::warning("[Nuvrel] link not opened: scheme {} is not allowed", scheme);
    return false;
  }
  const std::string error = launcher ? launcher(uri) : std::string("no system browser");
  if (!error.empty()) log::warning("[Nuvrel] open in browser failed: {}", error);
  // True even when the launcher failed, because the link was handed on.
  return true;
}

}  // namespace ovra::app
