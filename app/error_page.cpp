/*
 * Builds two standalone HTML pages by joining fixed raw-string pieces with a few variable texts.
 * Both pages share one head with a title placeholder and one optional retry line. Text that comes
 * from outside passes through html_escape before it is joined in, and any new variable text needs
 * the same step.
 */
#include "app/error_page.hpp"

#include "common/url.hpp"

namespace ovra::app {

namespace {

constexpr const char* kHead = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>__TITLE__</title>
<style>
body { font-family: sans-serif; background: #f4f5fa; color: #222; margin: 0; }
main { max-width: 720px; margin: 80px auto; background: #fff; border-radius: 12px; padding: 32px 40px;
       box-shadow: 0 2px 12px rgba(0,0,0,.08); }
h1 { font-size: 22px; margin-top: 0; color: #2f3b8f; }
code { background: #eef0f7; padding: 2px 6px; border-radius: 4px; word-break: break-all; }
button { font-size: 15px; padding: 8px 22px; border: 0; border-radius: 6px; background: #2f3b8f; color: #fff;
         cursor: pointer; }
.hint { color: #555; font-size: 14px; line-height: 1.5; }
</style></head>
)HTML";

std::string head(const std::string& title) {
  std::string out = kHead;
  // The 9 is the length of the placeholder and must change with it. If the placeholder were
  // missing from kHead, find would give npos and replace would throw std::out_of_range. The title
  // goes in unescaped, so callers pass fixed text only.
  out.replace(out.find("__TITLE__"), 9, title);
  return out;
}

// Only announces the retry: the pages contain no timer, so whoever shows them must do the
// reloading. Zero or a negative time gives an empty string and the line disappears; 30 gives "in
// 30 seconds".
std::string retry_line(std::chrono::seconds retry_in) {
  if (retry_in.count() <= 0) return "";
  return "<p class=\"hint\" id=\"auto-retry\">Trying again by itself in " + std::to_string(retry_in.count()) +
         " seconds, and as soon as the network comes back.</p>\n";
}

}  // namespace

std::string html_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // A single pass over the input, so the ampersands written here are not escaped again. Text that
  // already holds entities is escaped a second time, which shows it literally. The bytes of
  // multi-byte UTF-8 characters fall to the default case and stay intact.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unreachable_page_html(const std::string& address, const std::string& reason,
                                  std::chrono::seconds retry_in) {
  // Redaction comes first because it needs the address as it was; escaping would already have
  // rewritten the ampersands between its query parameters.
  const std::string shown = html_escape(url::redact_token(address));
  const std::string why = html_escape(reason.empty() ? std::string("unknown error") : reason);
  return head("Cannot reach the service") + R"HTML(<body><main id="ovra-unreachable">
<h1>The service's front end cannot be reached</h1>
<p>Address tried: <code id="address">)HTML" +
         shown + R"HTML(</code></p>
<p>Reason: <code id="reason">)HTML" +
         why + R"HTML(</code></p>
<p><button id="retry" onclick="location.reload()">Retry</button></p>
)HTML" + retry_line(retry_in) +
         R"HTML(<p class="hint">Your bots keep running in the background while this page is shown.
To point the program at another front end or chat service, see the settings table in the README
(<code>WEBVIEW_URL</code>, <code>API_BASE_URL</code>); what went wrong is also in the log file
<code>~/.nuvrel/client.log</code>.</p>
<p class="hint">No account or no service at hand? The demo runs the program against local simulators of the
chat service and of the four platforms: <code>scripts/run.sh --demo</code> in the source tree.</p>
</main>
<script>console.log("ovra: front end unreachable page shown");</script>
</body></html>
)HTML";
}

std::string crashed_page_html(const std::string& reason, std::chrono::seconds retry_in) {
  // An empty reason gets a fixed text, so the code element on the page is never blank.
  const std::string why = html_escape(reason.empty() ? std::string("unknown reason") : reason);
  return head("The page stopped working") + R"HTML(<body><main id="ovra-crashed">
<h1>The service's page stopped working</h1>
<p>Its web process ended several times within a minute, so it is not reloaded again at once.</p>
<p>Last reason: <code id="reason">)HTML" +
         why + R"HTML(</code></p>
<p><button id="reload" onclick="location.reload()">Reload</button></p>
)HTML" + retry_line(retry_in) +
         R"HTML(<p class="hint">Your bots keep running in the background while this page is shown.
What happened is also in the log file <code>~/.nuvrel/client.log</code>.</p>
</main>
<script>console.log("ovra: page crashed page shown");</script>
</body></html>
)HTML";
}

}  // namespace ovra::app
