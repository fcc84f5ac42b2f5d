// The real window under an X server: the page served on 127.0.0.1 reaches the
// bridge, and a cross-origin frame does not.
#include <gtest/gtest.h>

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/defaults.hpp"
#include "app/tests/app_process.hpp"
#include "common/json.hpp"

namespace ovra::test {
namespace {

// One cpp-httplib server on 127.0.0.1 and a free port, run on its own thread.
class PageServer {
 public:
  PageServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    poll_until([this] { return server_.is_running(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

constexpr const char* kTopPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  const report = {};
  report.ua = navigator.userAgent;
  report.hasApi = !!(window.ovra && window.ovra.api);
  report.names = report.hasApi ? Object.keys(window.ovra.api) : [];
  report.handlerInPageWorld = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ovraBridge);
  const api = window.ovra.api;
  const settled = await Promise.allSettled([
    api.save_user_data('u-1', 'tok-中文'),
    api.open_external_url('   '),
    api.save_user_data('only-one'),
    api.load_user_data(),
    api.open_external_url(' '),
  ]);
  report.concurrent = settled.map(r => r.status === 'fulfilled'
      ? { value: r.value }
      : { error: String(r.reason && r.reason.message), isError: r.reason instanceof Error });
  report.loaded = await api.load_user_data();
  report.iframe = await new Promise(resolve => {
    window.addEventListener('message', ev => { try { resolve(JSON.parse(ev.data)); } catch (e) { resolve({ bad: String(ev.data) }); } });
    const f = document.createElement('iframe');
    f.src = '__IFRAME_URL__';
    document.body.appendChild(f);
    setTimeout(() => resolve({ timeout: true }), 15000);
  });
  // Give a forged request from the frame time to arrive, if it could.
  await new Promise(r => setTimeout(r, 300));
  report.afterFrame = await api.load_user_data();
  await fetch('/report', { method: 'POST', body: JSON.stringify(report) });
  window.close();
})().catch(e => fetch('/report', { method: 'POST', body: JSON.stringify({ fatal: String(e) }) }));
</script></body></html>)HTML";

constexpr const char* kFramePage = R"HTML(<!doctype html><html><body><script>
(function () {
  const r = {};
  r.hasOvra = typeof window.ovra !== 'undefined';
  r.handler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ovraBridge);
  try { r.parentApi = !!parent.ovra; } catch (e) { r.parentApiError = e.name; }
  try {
    parent.document.dispatchEvent(new CustomEvent('ovra-bridge-request',
        { detail: JSON.stringify({ id: 999, op: 'save_user_data', args: ['evil', 'evil'] }) }));
    r.dispatched = true;
  } catch (e) { r.dispatchError = e.name; }
  parent.postMessage(JSON.stringify(r), '*');
})();
</script></body></html>)HTML";

class WindowTest : public AppProcessTest {};

TEST_F(WindowTest, PageUsesBridgeAndCrossOriginFrameIsRefused) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb installed: window test skipped";

  PageServer frame_server;
  frame_server.server().Get("/frame", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFramePage, "text/html; charset=utf-8");
  });

  PageServer page_server;
  std::mutex mu;
  std::condition_variable cv;
  std::string report;
  std::string page = kTopPage;
  page.replace(page.find("__IFRAME_URL__"), 14, frame_server.origin() + "/frame");
  page_server.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
  });
  page_server.server().Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      report = req.body;
    }
    cv.notify_all();
    res.set_content("ok", "text/plain");
  });

  env_["WEBVIEW_URL"] = page_server.origin() + "/";
  auto p = start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !report.empty(); }))
        << "no report from the page; output:\n"
        << read_file(root_ / "output.txt");
  }
  const Json r = Json::parse(report);
  SCOPED_TRACE(r.dump(2));
  ASSERT_FALSE(r.contains("fatal"));
  EXPECT_EQ(r["ua"], app::defaults::kUserAgent);
  EXPECT_TRUE(r["hasApi"].get<bool>());
  ASSERT_GE(r["names"].size(), 3u);
  EXPECT_EQ(r["names"][0], "load_user_data");
  EXPECT_EQ(r["names"][1], "save_user_data");
  EXPECT_EQ(r["names"][2], "open_external_url");
  EXPECT_FALSE(r["handlerInPageWorld"].get<bool>());

  const Json& c = r["concurrent"];
  EXPECT_EQ(c[0], Json::parse(R"({"value": ""})"));
  EXPECT_EQ(c[1], Json::parse(R"({"value": {"ok": false, "error": "url 为空"}})"));
  EXPECT_TRUE(c[2]["isError"].get<bool>());
  EXPECT_NE(c[2]["error"].get<std::string>().find("missing required arguments"), std::string::npos);
  EXPECT_TRUE(c[3].contains("value") && c[3]["value"].is_object());
  EXPECT_EQ(c[4], Json::parse(R"({"value": {"ok": false, "error": "url 为空"}})"));
  EXPECT_EQ(r["loaded"], Json::parse(R"({"userId": "u-1", "token": "tok-中文"})"));

  const Json& f = r["iframe"];
  EXPECT_FALSE(f.contains("timeout"));
  EXPECT_FALSE(f["hasOvra"].get<bool>());
  EXPECT_FALSE(f["handler"].get<bool>());
  EXPECT_EQ(f["parentApiError"], "SecurityError");
  EXPECT_FALSE(f.contains("dispatched"));
  EXPECT_EQ(r["afterFrame"], r["loaded"]);
  EXPECT_EQ(read_file(data_dir_ / "user_data.json"), R"({"userId": "u-1", "token": "tok-中文"})");

  // The page closed the window: the process ends with status 0.
  EXPECT_EQ(p->wait_exit(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace ovra::test
