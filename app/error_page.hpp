// The page shown in the window when the front end cannot be loaded, instead
// of the web view's bare error text.
#pragma once

#include <string>

namespace ovra::app {

// A self-contained HTML page: the address tried with its token left out, the
// reason, a retry button (reloads the address) and where to go from here.
// Every outside text is HTML-escaped.
std::string unreachable_page_html(const std::string& address, const std::string& reason);

// `s` with &, <, >, " and ' replaced by entities.
std::string html_escape(const std::string& s);

}  // namespace ovra::app
