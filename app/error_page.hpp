// The pages shown in the window instead of the front end when it cannot be
// loaded or its web process keeps dying. They never get the bridge.
#pragma once

#include <chrono>
#include <string>

namespace ovra::app {

// A self-contained HTML page: the address tried with its token left out, the
// reason, a retry button (reloads the address), when it tries again by
// itself (`retry_in`, none when 0) and where to go from here. Every outside
// text is HTML-escaped.
std::string unreachable_page_html(const std::string& address, const std::string& reason,
                                  std::chrono::seconds retry_in = std::chrono::seconds(0));

// The page shown after the front end's web process ended several times in a
// short while: what happened, a Reload button, when it tries again by
// itself, and where the log is.
std::string crashed_page_html(const std::string& reason, std::chrono::seconds retry_in);

// `s` with &, <, >, " and ' replaced by entities.
std::string html_escape(const std::string& s);

}  // namespace ovra::app
