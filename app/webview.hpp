// The desktop window: a GTK 3 window holding one WebKitGTK web view, with the
// bridge exposed to the page as `window.ovra.api`.
#pragma once

#include <string>

#include "app/bridge.hpp"

namespace ovra::app {

struct WindowOptions {
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  std::string user_agent;
};

// Initialises GTK; false when there is no display to open a window on.
bool init_gui();

// Shows the window and runs its loop on the calling thread, which must be
// the main thread. Returns when the window has been closed. Bridge calls are
// answered only for the top frame of the page's own origin (scheme, host and
// port of `options.url`); each runs on a worker thread of its own and its
// result is handed back on the main thread.
void run_window(const WindowOptions& options, const Bridge& bridge);

// Opens `url` with the desktop's default handler (no shell involved).
// Returns "" on success, else the error's description.
std::string launch_in_system_browser(const std::string& url);

}  // namespace ovra::app
