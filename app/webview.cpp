#include "app/webview.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/bridge_dispatch.hpp"
#include "app/links.hpp"

#include "app/error_page.hpp"
#include "app/page_recovery.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/proxy.hpp"
#include "common/url.hpp"

namespace ovra::app {
namespace {

// GNOME's proxy settings, when the desktop has them and they name a proxy.
bool desktop_names_a_proxy() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);
  GSettings* settings = g_settings_new("org.gnome.system.proxy");
  gchar* mode = g_settings_get_string(settings, "mode");
  const bool named = mode != nullptr && std::string(mode) != "none";
  g_free(mode);
  g_object_unref(settings);
  return named;
}

// A proxy address as GIO reads it: SOCKS5 always lets the proxy resolve
// names there, and an address without a scheme is an HTTP proxy.
std::string gio_proxy_uri(const std::string& address) {
  if (address.rfind("socks5h://", 0) == 0) return "socks5://" + address.substr(10);
  if (address.find("://") == std::string::npos) return "http://" + address;
  return address;
}

// The page goes out the way the bots do. WebKit follows the desktop's proxy
// settings, and without a desktop proxy it would ignore the environment's
// (all_proxy and SOCKS in particular), so the window, the one part on the
// desktop's settings, would be the only one that never reaches the front
// end. When the desktop names a proxy of its own, that one stays.
void hand_over_environment_proxy(WebKitWebView* view) {
  if (desktop_names_a_proxy()) return;
  const std::string http_proxy = proxy::proxy_for("http", "");
  const std::string https_proxy = proxy::proxy_for("https", "");
  if (http_proxy.empty() && https_proxy.empty()) return;
  const std::vector<std::string> ignore = proxy::no_proxy_entries();
  std::vector<const char*> ignore_list;
  for (const auto& h : ignore) ignore_list.push_back(h.c_str());
  ignore_list.push_back(nullptr);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(nullptr, ignore_list.data());
  if (!http_proxy.empty())
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http", gio_proxy_uri(http_proxy).c_str());
  if (!https_proxy.empty())
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https", gio_proxy_uri(https_proxy).c_str());
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_view_get_website_data_manager(view),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
  log::info("[Nuvrel] the page uses the environment's proxy: {}",
            proxy::describe_proxy(https_proxy.empty() ? http_proxy : https_proxy));
}

constexpr const char* kHandlerName = "ovraBridge";
constexpr const char* kWorldName = "ovra-bridge";

// Runs in the page's own world, top frame only: the page-facing API. It has no
// access to the native handler; it talks to the relay through DOM events
// whose payloads are JSON strings (strings cross script worlds unchanged).
constexpr const char* kPageScript = R"JS((function () {
  if (window.ovra) return;
  var names = __OVRA_NAMES__;
  var pending = new Map();
  var seq = 0;
  document.addEventListener('ovra-bridge-response', function (ev) {
    var msg;
    try { msg = JSON.parse(ev.detail); } catch (e) { return; }
    var p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (msg.ok) {
      var value = null;
      try { value = JSON.parse(msg.result); } catch (e) { value = null; }
      p.resolve(value);
    } else {
      p.reject(new Error(msg.error));
    }
  });
  function call(op, args) {
    return new Promise(function (resolve, reject) {
      var id = ++seq;
      pending.set(id, { resolve: resolve, reject: reject });
      var list = Array.prototype.slice.call(args).map(function (v) { return v === undefined ? null : v; });
      var detail;
      try { detail = JSON.stringify({ id: id, op: op, args: list }); }
      catch (e) { pending.delete(id); reject(e); return; }
      document.dispatchEvent(new CustomEvent('ovra-bridge-request', { detail: detail }));
    });
  }
  var api = {};
  names.forEach(function (name) { api[name] = function () { return call(name, arguments); }; });
  Object.defineProperty(window, 'ovra', {
    value: Object.freeze({ api: Object.freeze(api) }), writable: false, configurable: false, enumerable: false
  });
})();)JS";

// Runs in an isolated world, top frame only: the only script that can reach
// the native handler. Cross-origin frames cannot dispatch events on the top
// document, and the page's world cannot see this world's handler.
constexpr const char* kRelayScript = R"JS((function () {
  if (window.top !== window) return;
  function respond(m) {
    document.dispatchEvent(new CustomEvent('ovra-bridge-response', { detail: JSON.stringify(m) }));
  }
  document.addEventListener('ovra-bridge-request', function (ev) {
    var req = ev.detail;
    if (typeof req !== 'string') return;
    var id;
    try { id = JSON.parse(req).id; } catch (e) { return; }
    window.webkit.messageHandlers.ovraBridge.postMessage({ request: req, origin: window.location.origin })
      .then(function (result) { respond({ id: id, ok: true, result: result }); },
            function (err) { respond({ id: id, ok: false, error: String(err && err.message !== undefined ? err.message : err) }); });
  });
})();)JS";

struct WindowState {
  const Bridge* bridge = nullptr;
  std::unique_ptr<BridgeDispatcher> dispatcher;
  std::string origin;  // scheme://host:port of the configured page
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string start_url;  // the front end's address, loaded again after a crash
  // Our own page (a failed load, a crashing page) is on screen or about to
  // be: it has the address it stands for as its URI, but never gets the
  // bridge, and tries that address again by itself.
  bool showing_error_page = false;
  bool error_page_commit_pending = false;
  std::string retry_uri;
  guint retry_timer = 0;
  PageRecovery recovery;
  HangWatch hang;
};

void cancel_retry(WindowState* state) {
  if (state->retry_timer != 0) g_source_remove(state->retry_timer);
  state->retry_timer = 0;
}

gboolean on_retry_timer(gpointer user_data) {
  auto* state = static_cast<WindowState*>(user_data);
  state->retry_timer = 0;
  if (state->showing_error_page) {
    log::info("[Nuvrel] trying the page again: {}", url::redact_token(state->retry_uri));
    webkit_web_view_load_uri(state->view, state->retry_uri.c_str());
  }
  return G_SOURCE_REMOVE;
}

// Shows one of our own pages in place of `uri` and tries `uri` again after
// the next pause of the schedule.
void show_own_page(WindowState* state, const std::string& html, const std::string& uri,
                   std::chrono::seconds retry_in) {
  state->showing_error_page = true;
  state->error_page_commit_pending = true;
  state->retry_uri = uri;
  cancel_retry(state);
  state->retry_timer = g_timeout_add_seconds(static_cast<guint>(retry_in.count()), on_retry_timer, state);
  webkit_web_view_load_alternate_html(state->view, html.c_str(), uri.c_str(), nullptr);
}

// GLib's network monitor: our page tries again at once when the system has
// a network again, instead of waiting out its pause.
void on_network_changed(GNetworkMonitor*, gboolean available, gpointer user_data) {
  auto* state = static_cast<WindowState*>(user_data);
  if (!available || !state->showing_error_page || state->error_page_commit_pending) return;
  log::info("[Nuvrel] network available again, trying the page again");
  cancel_retry(state);
  webkit_web_view_load_uri(state->view, state->retry_uri.c_str());
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "ended because it stopped answering";
  }
  return "ended";
}

// Without this the window keeps the last picture of a dead page and every
// bridge call goes unanswered until the program restarts.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer user_data) {
  auto* state = static_cast<WindowState*>(user_data);
  state->hang.reset();
  const char* why = termination_reason(reason);
  if (state->recovery.web_process_ended(PageRecovery::Clock::now()) == PageRecovery::AfterEnd::reload) {
    log::warning("[Nuvrel] web process of the page {}, loading the page again", why);
    cancel_retry(state);
    state->showing_error_page = false;
    state->error_page_commit_pending = false;
    webkit_web_view_load_uri(view, state->start_url.c_str());
    return;
  }
  const auto pause = state->recovery.next_retry_pause();
  log::error("[Nuvrel] web process of the page {}, {} times within {} s: showing the crash page, next try in {} s",
             why, PageRecovery::kMaxEndsInWindow, PageRecovery::kEndsWindow.count(), pause.count());
  show_own_page(state, crashed_page_html(why, pause), state->start_url, pause);
}

struct Ping {
  WindowState* state;
  std::uint64_t id;
};

void on_ping_answer(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Ping> ping(static_cast<Ping*>(data));
  GError* error = nullptr;
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) g_object_unref(v);
  if (error != nullptr) g_error_free(error);  // an error is an answer too: the process is alive
  ping->state->hang.answered(ping->id);
}

// A web process that stops answering (stuck in a loop, stopped) is ended;
// its termination then reloads the page like a crash does.
gboolean on_watch_tick(gpointer user_data) {
  auto* state = static_cast<WindowState*>(user_data);
  const bool responsive = webkit_web_view_get_is_web_process_responsive(state->view);
  switch (state->hang.tick(HangWatch::Clock::now(), responsive)) {
    case HangWatch::Action::none:
      break;
    case HangWatch::Action::ping:
      webkit_web_view_evaluate_javascript(state->view, "1", -1, kWorldName, nullptr, nullptr, on_ping_answer,
                                          new Ping{state, state->hang.current_ping()});
      break;
    case HangWatch::Action::end_process:
      log::warning("[Nuvrel] web process of the page not answering for {} s, ending it",
                   HangWatch::kHangLimit.count());
      webkit_web_view_terminate_web_process(state->view);
      break;
  }
  return G_SOURCE_CONTINUE;
}

// scheme://host:port with the default port filled in; "" when unparsable.
std::string origin_of(const char* uri) {
  if (uri == nullptr) return "";
  WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(uri);
  if (o == nullptr) return "";
  std::string out;
  const char* scheme = webkit_security_origin_get_protocol(o);
  const char* host = webkit_security_origin_get_host(o);
  if (scheme != nullptr && host != nullptr) {
    guint16 port = webkit_security_origin_get_port(o);
    if (port == 0) port = std::string_view(scheme) == "https" ? 443 : std::string_view(scheme) == "http" ? 80 : 0;
    out = std::string(scheme) + "://" + host + ":" + std::to_string(port);
  }
  webkit_security_origin_unref(o);
  return out;
}

struct PendingCall {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  bool ok = false;
  std::string payload;  // result JSON text, or the error's description
};

gboolean deliver_on_main(gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  if (call->ok) {
    JSCValue* v = jsc_value_new_string(call->context, call->payload.c_str());
    webkit_script_message_reply_return_value(call->reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(call->reply, call->payload.c_str());
  }
  webkit_script_message_reply_unref(call->reply);
  g_object_unref(call->context);
  delete call;
  return G_SOURCE_REMOVE;
}

std::string string_property(JSCValue* obj, const char* name) {
  JSCValue* v = jsc_value_object_get_property(obj, name);
  std::string out;
  if (v != nullptr && jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v != nullptr) g_object_unref(v);
  return out;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  auto* state = static_cast<WindowState*>(user_data);
  const std::string origin = string_property(value, "origin");
  const std::string request = string_property(value, "request");
  const std::string current = origin_of(webkit_web_view_get_uri(state->view));
  std::string claimed;
  if (!origin.empty()) claimed = origin_of((origin + "/").c_str());
  if (claimed.empty() || claimed != state->origin || current != state->origin || state->showing_error_page) {
    log::warning("[Nuvrel] bridge call refused from origin {}", url::redact_token(origin));
    webkit_script_message_reply_return_error_message(reply, "bridge not available for this origin");
    return TRUE;
  }
  auto* call = new PendingCall;
  call->reply = webkit_script_message_reply_ref(reply);
  call->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // The reply always goes back on the main thread, also when the call could
  // not be started (then it is queued from here, which is the main thread).
  state->dispatcher->dispatch(request, [call](bool ok, std::string payload) {
    call->ok = ok;
    call->payload = std::move(payload);
    g_idle_add(deliver_on_main, call);
  });
  return TRUE;
}

// Links with target=_blank and window.open go to the system browser when
// they are web or mail addresses; the window itself never opens them.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (uri != nullptr && *uri != '\0') open_link_from_page(uri, launch_in_system_browser);
  return nullptr;
}

// A failed load of the top frame shows our own page instead of WebKit's bare
// error text. Cancelled loads (a new navigation, a download) are no failure.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer user_data) {
  if (error != nullptr && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                           g_error_matches(error, WEBKIT_POLICY_ERROR,
                                           WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)))
    return FALSE;
  auto* state = static_cast<WindowState*>(user_data);
  const std::string address = failing_uri ? failing_uri : "";
  const std::string reason = error ? error->message : "";
  log::warning("[Nuvrel] page load failed: {} ({})", url::redact_token(address), reason);
  // The failed address stays the page's URI, so that Retry reloads it.
  const auto pause = state->recovery.next_retry_pause();
  show_own_page(state, unreachable_page_html(address, reason, pause), address, pause);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
  auto* state = static_cast<WindowState*>(user_data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (state->error_page_commit_pending) {
    state->error_page_commit_pending = false;
  } else {
    state->showing_error_page = false;
    cancel_retry(state);
    state->recovery.page_loaded(PageRecovery::Clock::now());
  }
}

void on_close(WebKitWebView*, gpointer user_data) {
  auto* state = static_cast<WindowState*>(user_data);
  if (state->window != nullptr) gtk_widget_destroy(state->window);
}

std::string names_array(const Bridge& bridge) {
  Json names = Json::array();
  for (const auto& n : bridge.names()) names.push_back(n);
  return json::dump_compact(names);
}

// scheme://host/* : WebKit's allow lists cannot name a port, which the host
// checks itself on every call.
std::string allow_pattern(const std::string& uri) {
  WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(uri.c_str());
  if (o == nullptr) return "";
  std::string out;
  const char* scheme = webkit_security_origin_get_protocol(o);
  const char* host = webkit_security_origin_get_host(o);
  if (scheme && host) out = std::string(scheme) + "://" + host + "/*";
  webkit_security_origin_unref(o);
  return out;
}

}  // namespace

bool init_gui() { return gtk_init_check(nullptr, nullptr) == TRUE; }

std::string launch_in_system_browser(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return "";
  std::string message = error ? error->message : "cannot open the address";
  if (error) g_error_free(error);
  return message;
}

void run_window(const WindowOptions& options, const Bridge& bridge) {
  auto* state = new WindowState;  // lives until the process ends
  state->bridge = &bridge;
  state->dispatcher = std::make_unique<BridgeDispatcher>(bridge);
  state->origin = origin_of(options.url.c_str());
  state->start_url = options.url;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_bridge_message), state);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, kWorldName);

  const std::string pattern = allow_pattern(options.url);
  const char* allow[] = {pattern.c_str(), nullptr};
  const char* const* allow_list = pattern.empty() ? nullptr : allow;
  std::string page_script = kPageScript;
  page_script.replace(page_script.find("__OVRA_NAMES__"), 14, names_array(bridge));
  WebKitUserScript* page = webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, page);
  webkit_user_script_unref(page);
  WebKitUserScript* relay = webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorldName,
                                                             allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, relay);
  webkit_user_script_unref(relay);

  GtkWidget* view_widget = webkit_web_view_new_with_user_content_manager(ucm);
  state->view = WEBKIT_WEB_VIEW(view_widget);
  hand_over_environment_proxy(state->view);
  WebKitSettings* settings = webkit_web_view_get_settings(state->view);
  webkit_settings_set_user_agent(settings, options.user_agent.c_str());
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (const char* c = g_getenv("OVRA_WEBVIEW_CONSOLE"); c && *c == '1')
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view_widget, "create", G_CALLBACK(on_create), state);
  g_signal_connect(view_widget, "close", G_CALLBACK(on_close), state);
  g_signal_connect(view_widget, "load-failed", G_CALLBACK(on_load_failed), state);
  g_signal_connect(view_widget, "load-changed", G_CALLBACK(on_load_changed), state);
  g_signal_connect(view_widget, "web-process-terminated", G_CALLBACK(on_web_process_terminated), state);
  g_signal_connect(g_network_monitor_get_default(), "network-changed", G_CALLBACK(on_network_changed), state);
  g_timeout_add_seconds(static_cast<guint>(HangWatch::kTick.count()), on_watch_tick, state);

  state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(state->window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(state->window), options.width, options.height);
  gtk_container_add(GTK_CONTAINER(state->window), view_widget);
  g_signal_connect(state->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(state->window);

  webkit_web_view_load_uri(state->view, options.url.c_str());
  gtk_main();
}

}  // namespace ovra::app
