// The window behind a company proxy named only in the environment (the
// desktop has no proxy of its own): the page must come through that proxy.
// The front end is named by a host only the proxy resolves, so a page that
// loads at all came through it.
#include <gtest/gtest.h>
#include <signal.h>

#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "app/tests/app_process.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/test_proxy.hpp"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;

class ProxiedWindowTest : public AppProcessTest {};

TEST_F(ProxiedWindowTest, ThePageComesThroughTheEnvironmentsProxy) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb installed: window test skipped";
  httplib::Server page;
  std::mutex mu;
  std::condition_variable cv;
  bool reported = false;
  page.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><script>fetch('/loaded', {method: 'POST', body: 'yes'});</script></body></html>",
                    "text/html; charset=utf-8");
  });
  page.Post("/loaded", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      reported = true;
    }
    cv.notify_all();
    res.set_content("ok", "text/plain");
  });
  LoopbackHttpServer runner(page, "page server");
  TestProxy proxy({TestProxy::Kind::socks5, "corp", "window-pass"});
  for (const char* n : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "NO_PROXY"}) env_.erase(n);
  env_["all_proxy"] = proxy.url("corp", "window-pass");
  // No desktop proxy: GNOME's settings, if present, stay at their default.
  env_["GSETTINGS_BACKEND"] = "memory";
  env_["WEBVIEW_URL"] = "http://front.invalid:" + std::to_string(runner.port()) + "/";
  auto p = start();
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return reported; });
  }
  EXPECT_TRUE(reported) << read_file(root_ / "output.txt");
  EXPECT_TRUE(proxy.saw_target_port(runner.port()));
  EXPECT_TRUE(log_has("[Nuvrel] the page uses the environment's proxy: socks5h://127.0.0.1:"));
  EXPECT_FALSE(log_has("window-pass"));
  ::kill(p->pid(), SIGTERM);
  p->wait_exit(30s);
}

}  // namespace
}  // namespace ovra::test
