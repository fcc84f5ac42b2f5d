// The real window under an X server: the page served on 127.0.0.1 reaches the
// bridge, and a cross-origin frame does not.
#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

#include "app/defaults.hpp"
#include "app/tests/app_process.hpp"
#include "common/json.hpp"
#include "tests/support/http_server.hpp"

namespace ovra::test {
namespace {

// A page server that collects the one report the page posts when it is done.
class PageServer {
 public:
  PageServer() {
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Released before notify_all, so the woken thread can take the mutex at once. Handlers run
        // on threads of the server, hence the lock.
        std::lock_guard lock(mu_);
        report_ = req.body;
      }
      cv_.notify_all();
      res.set_content("ok", "text/plain");
    });
  }
  httplib::Server& server() { return server_; }
  // Starts serving; routes must be set before.
  void start() { runner_ = std::make_unique<LoopbackHttpServer>(server_, "page server"); }
  // Valid only after start(): runner_ is null until then.
  std::string origin() const { return runner_->origin(); }
  void serve_page(std::string html) {
    server_.Get("/", [html = std::move(html)](const httplib::Request&, httplib::Response& res) {
      res.set_content(html, "text/html; charset=utf-8");
    });
  }
  // The page's report, or "" when none came within the limit.
  std::string wait_report(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    // The predicate also catches a report that came before the wait began, and it ignores false
    // wake-ups.
    cv_.wait_for(lock, limit, [&] { return !report_.empty(); });
    return report_;
  }

 private:
  httplib::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string report_;
  std::unique_ptr<LoopbackHttpServer> runner_;  // last: stops before the state its handlers use goes
};

// The page calls the bridge five times without waiting in between, so the answers must find their
// own calls; allSettled keeps them in call order and lets the rejected one-argument save be
// recorded like the rest. Then it loads the record, embeds the frame, waits up to 15 s for its
// message, and loads the record again to see whether the frame changed it. The report is posted
// before window.close(), because closing ends the program. An exception is posted as "fatal"
// instead, so the test fails with a reason rather than by timeout.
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

// Runs inside the top page but from another origin. It notes whether the bridge is visible to it,
// tries to reach the parent's api, and tries to fire a forged ovra-bridge-request event that would
// store 'evil' as the login. r.dispatched is set only if that event went out. The findings leave
// by postMessage, which works across origins where direct access throws.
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

// A port on 127.0.0.1 that nothing listens on: bound once, then released.
int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // addr is zeroed and its port left at 0, which asks the kernel to choose a free port;
  // getsockname then tells which one it was.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    // 0 stands for failure; callers assert that they got another value.
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The page of the recovery tests: every load asks the bridge for the stored
// login and reports that it got an answer, so each report is a page that
// loaded and a bridge that works.
class CountingPage {
 public:
  // A given port lets the page appear at an address the program has already tried in vain. Serving
  // starts at the end of the constructor, after both routes are set.
  explicit CountingPage(int port = 0) {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"HTML(<!doctype html><html><body><script>
window.ovra.api.load_user_data().then(v => fetch('/loaded', { method: 'POST', body: JSON.stringify(v) }));
</script></body></html>)HTML", "text/html; charset=utf-8");
    });
    server_.Post("/loaded", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        ++loads_;
      }
      cv_.notify_all();
      res.set_content("ok", "text/plain");
    });
    runner_ = std::make_unique<LoopbackHttpServer>(server_, "counting page server", port);
  }
  std::string url() const { return runner_->origin() + "/"; }
  // Counts the loads since construction, not new ones: wait_loads(2) returns at once if two have
  // already happened.
  bool wait_loads(int n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return loads_ >= n; });
  }
  int loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }

 private:
  httplib::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; raised when the page posts the bridge's answer, not when the page is fetched.
  int loads_ = 0;
  std::unique_ptr<LoopbackHttpServer> runner_;  // last: stops before the state its handlers use goes
};

// The web content processes below `root` (directly or through a sandbox).
std::vector<pid_t> web_processes_of(pid_t root) {
  // First takes a snapshot of /proc as two maps, pid to parent and pid to name, then climbs from
  // each web process towards the root.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string dir = e.path().filename().string();
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is left out.
    if (!std::getline(stat, line)) continue;
    // The name stands in parentheses and may itself hold blanks or parentheses, so its end is
    // found from the right. For "123 (a b) S 45" the text from close + 2 is "S 45", which gives
    // state S and parent 45.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const pid_t pid = std::stoi(dir);
    name[pid] = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  std::vector<pid_t> out;
  for (const auto& [pid, n] : name) {
    // The kernel cuts this name to 15 characters, so WebKitWebProcess appears without its last
    // letter.
    if (n.rfind("WebKitWebProces", 0) != 0) continue;
    // Climbs parent by parent, so a sandbox process in between does not matter. The walk ends at
    // root, at pid 1, or at 0 when a parent is not in the snapshot.
    for (pid_t up = parent[pid]; up > 1; up = parent.count(up) ? parent[up] : 0)
      if (up == root) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

// Sends `sig` to the page's web processes; the ones it hit.
std::vector<pid_t> signal_web_processes(pid_t program, int sig) {
  std::vector<pid_t> hit;
  // A process that ended since the snapshot makes kill fail and is not listed, so an empty result
  // means that no signal was delivered.
  for (pid_t pid : web_processes_of(program))
    if (::kill(pid, sig) == 0) hit.push_back(pid);
  return hit;
}

TEST_F(WindowTest, PageUsesBridgeAndCrossOriginFrameIsRefused) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb installed: window test skipped";

  // A second server on its own port: a different port makes a different origin, and that is what
  // makes the frame a foreign one.
  PageServer frame_server;
  frame_server.server().Get("/frame", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFramePage, "text/html; charset=utf-8");
  });
  frame_server.start();

  PageServer page_server;
  std::string page = kTopPage;
  // 14 is the length of __IFRAME_URL__. The frame server must be running by now, since its origin
  // is known only after start().
  page.replace(page.find("__IFRAME_URL__"), 14, frame_server.origin() + "/frame");
  page_server.serve_page(page);
  page_server.start();

  env_["WEBVIEW_URL"] = page_server.origin() + "/";
  auto p = start();
  const std::string report = page_server.wait_report();
  ASSERT_FALSE(report.empty()) << "no report from the page; output:\n" << read_file(root_ / "output.txt");
  const Json r = Json::parse(report);
  SCOPED_TRACE(r.dump(2));
  ASSERT_FALSE(r.contains("fatal"));
  EXPECT_EQ(r["ua"], app::defaults::kUserAgent);
  EXPECT_TRUE(r["hasApi"].get<bool>());
  ASSERT_GE(r["names"].size(), 3u);
  EXPECT_EQ(r["names"][0], "load_user_data");
  EXPECT_EQ(r["names"][1], "save_user_data");
  EXPECT_EQ(r["names"][2], "open_external_url");
  // Page scripts see window.ovra but not the native message handler behind it.
  EXPECT_FALSE(r["handlerInPageWorld"].get<bool>());

  const Json& c = r["concurrent"];
  EXPECT_EQ(c[0], Json::parse(R"({"value": ""})"));
  EXPECT_EQ(c[1], Json::parse(R"({"value": {"ok": false, "error": "url 为空"}})"));
  EXPECT_TRUE(c[2]["isError"].get<bool>());
  EXPECT_NE(c[2]["error"].get<std::string>().find("missing required arguments"), std::string::npos);
  // This load was issued in the same batch as the saves, so only its type is checked, not which
  // state of the record it saw.
  EXPECT_TRUE(c[3].contains("value") && c[3]["value"].is_object());
  EXPECT_EQ(c[4], Json::parse(R"({"value": {"ok": false, "error": "url 为空"}})"));
  EXPECT_EQ(r["loaded"], Json::parse(R"({"userId": "u-1", "token": "tok-中文"})"));

  const Json& f = r["iframe"];
  EXPECT_FALSE(f.contains("timeout"));
  EXPECT_FALSE(f["hasOvra"].get<bool>());
  EXPECT_FALSE(f["handler"].get<bool>());
  EXPECT_EQ(f["parentApiError"], "SecurityError");
  // The flag is set after dispatchEvent returns; its absence means the attempt threw on the way.
  EXPECT_FALSE(f.contains("dispatched"));
  // If the forged save had got through, the record would now hold 'evil'.
  EXPECT_EQ(r["afterFrame"], r["loaded"]);
  EXPECT_EQ(read_file(data_dir_ / "user_data.json"), R"({"userId": "u-1", "token": "tok-中文"})");

  // The page closed the window: the process ends with status 0.
  EXPECT_EQ(p->wait_exit(std::chrono::seconds(30)), 0);
}


// One page drives an operation of every kind through the bridge: credential
// saves in both argument forms and reads, connect (refused and accepted),
// disconnect, status, events, chat settings and the WeChat QR-code calls.
constexpr const char* kChannelPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  const api = window.ovra.api;
  const ilink = location.origin + '//';
  const steps = [
    ['save_feishu_credentials', ['A', 'app', null]],
    ['save_wecom_credentials', ['agent-1', 'bot-1', 'sec-1']],
    ['get_wecom_credentials', ['agent-1']],
    ['save_wechat_credentials', ['tok-only']],
    ['get_feishu_credentials', []],
    ['wecom_connect', ['  ', 'x']],
    ['feishu_connect', ['a']],
    ['dingtalk_connect', ['cid', 'csec', '', '', 42.9, '']],
    ['dingtalk_status', ['42']],
    ['dingtalk_disconnect', []],
    ['dingtalk_events', []],
    ['dingtalk_events', []],
    ['wechat_status', []],
    ['feishu_set_chat_config', []],
    ['wechat_get_bot_qrcode', [ilink + '  ']],
    ['wechat_get_qrcode_status', ['  qr-1 ', ilink]],
    ['wechat_get_qrcode_status', ['missing', ilink]],
  ];
  const results = [];
  for (const [op, args] of steps) {
    try { results.push({ op: op, value: await api[op](...args) }); }
    catch (e) { results.push({ op: op, error: String(e && e.message), isError: e instanceof Error }); }
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify({ names: Object.keys(api), results: results }) });
  window.close();
})().catch(e => fetch('/report', { method: 'POST', body: JSON.stringify({ fatal: String(e) }) }));
</script></body></html>)HTML";

// The page awaits each step before the next, so result i belongs to step i, and later steps can
// rely on earlier ones: 2 reads what 1 saved, and 9 disconnects what 7 connected.
TEST_F(WindowTest, ChannelOperationsOfEveryKindThroughThePage) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb installed: window test skipped";

  // Before the server: its handlers write these until it has stopped.
  std::mutex mu;
  std::vector<std::string> ilink_queries;
  PageServer server;
  server.serve_page(kChannelPage);
  // The page passes its origin followed by "//" and blanks as the base address, so this route is
  // reached only if both are stripped before the path is added.
  server.server().Get("/ilink/bot/get_bot_qrcode", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      ilink_queries.push_back("bot_type=" + req.get_param_value("bot_type"));
    }
    res.set_content(R"({"qrcode":"qr-1","qrcode_img_content":"https://img"})", "application/json");
  });
  server.server().Get("/ilink/bot/get_qrcode_status", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string qr = req.get_param_value("qrcode");
    {
      std::lock_guard lock(mu);
      ilink_queries.push_back("qrcode=" + qr);
    }
    // Only the code handed out by the route above is known; the 404 for others is what makes the
    // last step fail.
    if (qr == "qr-1") {
      res.set_content(R"({"status":"wait"})", "application/json");
    } else {
      res.status = 404;
    }
  });
  server.start();

  env_["WEBVIEW_URL"] = server.origin() + "/";
  // The DingTalk connect below opens a real connection: keep it on loopback
  // (the page server refuses the open call).
  env_["DINGTALK_API_URL"] = server.origin();
  auto p = start();
  const std::string report = server.wait_report();
  ASSERT_FALSE(report.empty()) << "no report from the page; output:\n" << read_file(root_ / "output.txt");
  const Json r = Json::parse(report);
  SCOPED_TRACE(r.dump(2));
  ASSERT_FALSE(r.contains("fatal"));
  // The full count of bridge operations: adding or removing one means changing this number.
  EXPECT_EQ(r["names"].size(), 33u);
  const Json& res = r["results"];
  // A rejected step has no "value" member; the default text then shows up in the failed comparison
  // instead of an exception.
  auto value = [&](std::size_t i) { return res.at(i).value("value", Json("<no value>")); };

  EXPECT_EQ(value(0), "");  // three-argument form chosen by the null: nothing stored under "A"
  EXPECT_EQ(value(1), "");
  EXPECT_EQ(value(2), Json::parse(R"({"botId":"bot-1","secret":"sec-1","defaultAgentId":"agent-1"})"));
  EXPECT_EQ(value(3), "");
  EXPECT_TRUE(value(4).is_object());
  EXPECT_EQ(value(5), Json::parse(R"({"ok":false,"error":"请填写 Bot ID 和 Secret"})"));
  EXPECT_TRUE(res[6]["isError"].get<bool>()) << "feishu_connect with one argument must be rejected";
  EXPECT_EQ(value(7)["ok"], true);
  // The connect passed 42.9 as its fifth argument; asking for the status of '42' finds it, so the
  // fraction was dropped. The credentials file shows the same id below.
  EXPECT_EQ(value(8)["clientId"], "cid");
  EXPECT_EQ(value(9), Json::parse(R"({"ok":true})"));
  EXPECT_TRUE(value(10).is_array());
  EXPECT_FALSE(value(10).empty());
  EXPECT_EQ(value(11), Json::array());  // each event is delivered once
  EXPECT_EQ(value(12)["status"], "idle");
  EXPECT_EQ(value(13), "");
  EXPECT_EQ(value(14), Json::parse(R"({"qrcode":"qr-1","qrcode_img_content":"https://img"})"));
  EXPECT_EQ(value(15), Json::parse(R"({"status":"wait"})"));
  EXPECT_TRUE(res[16]["isError"].get<bool>());
  {
    std::lock_guard lock(mu);
    // The exact order holds because the steps run one by one. The code arrives trimmed, "  qr-1 "
    // as "qr-1", and the refused one is still recorded.
    EXPECT_EQ(ilink_queries, (std::vector<std::string>{"bot_type=3", "qrcode=qr-1", "qrcode=missing"}));
  }

  const Json wecom = Json::parse(read_file(data_dir_ / "wecom_credentials.json"));
  EXPECT_EQ(wecom["byAgent"]["agent-1"]["botId"], "bot-1");
  const Json feishu = Json::parse(read_file(data_dir_ / "feishu_credentials.json"));
  EXPECT_FALSE(feishu.contains("byAgent") && feishu["byAgent"].contains("A"));
  const Json dingtalk = Json::parse(read_file(data_dir_ / "dingtalk_credentials.json"));
  EXPECT_EQ(dingtalk["activeAgentId"], "42");
  EXPECT_EQ(p->wait_exit(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace ovra::test

namespace ovra::test {
namespace {

// A front end that cannot be reached shows our own page, never the login
// token, and the page gets no bridge.
TEST_F(WindowTest, UnreachableFrontEndShowsOurOwnPageWithoutTheToken) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb installed: window test skipped";
  const int port = unused_port();
  ASSERT_NE(port, 0);
  // The token sits in the address itself, so it would leak through any message that prints the
  // address uncut.
  env_["WEBVIEW_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/?token=very-secret-login";
  env_["OVRA_WEBVIEW_CONSOLE"] = "1";
  auto p = start();
  ASSERT_TRUE(poll_until([&] { return read_file(root_ / "output.txt").find("front end unreachable page shown") !=
                                      std::string::npos; },
                         std::chrono::seconds(60)))
      << read_file(root_ / "output.txt");
  EXPECT_TRUE(wait_for_log("[Nuvrel] page load failed: http://127.0.0.1:" + std::to_string(port) + "/?token= ("));
  p->kill();
  EXPECT_EQ(read_file(root_ / "output.txt").find("very-secret-login"), std::string::npos);
  for (const auto& line : log_lines()) EXPECT_EQ(line.find("very-secret-login"), std::string::npos) << line;
}

TEST_F(WindowTest, AKilledOrHungWebProcessIsReplacedAndTheBridgeAnswersAgain) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb installed: window test skipped";
  // SIGKILL ends the web process; SIGSTOP leaves it alive but silent, so it can be found only by
  // its missing answers. The expected log text for that case stops at "for ", before the duration.
  struct Case {
    const char* name;
    int signal;
    const char* log;
  } cases[] = {
      {"killed", SIGKILL, "[Nuvrel] web process of the page crashed, loading the page again"},
      {"stopped", SIGSTOP, "[Nuvrel] web process of the page not answering for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingPage page;
    env_["WEBVIEW_URL"] = page.url();
    auto p = start();
    // Signals are sent only after a full load: before that there may be no web process to hit.
    ASSERT_TRUE(page.wait_loads(1)) << read_file(root_ / "output.txt");
    const auto hit = signal_web_processes(p->pid(), c.signal);
    ASSERT_FALSE(hit.empty()) << "no web process found below the program";
    // The count comes from a bridge answer, so 2 proves both the reload and a working bridge; a
    // stopped process could not have produced it.
    EXPECT_TRUE(page.wait_loads(2)) << "the page did not come back with a working bridge";
    EXPECT_TRUE(wait_for_log(c.log));
    EXPECT_TRUE(p->running());
    for (pid_t pid : hit) ::kill(pid, SIGKILL);  // a stopped one that was somehow left behind
    p->kill();
  }
}

TEST_F(WindowTest, APageThatKeepsCrashingGetsOurPageWhichTriesAgainLater) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb installed: window test skipped";
  CountingPage page;
  env_["WEBVIEW_URL"] = page.url();
  env_["OVRA_WEBVIEW_CONSOLE"] = "1";
  auto p = start();
  // Each crash waits for the load before it. Crashes 1 and 2 are followed by a reload; the third
  // within the 60 s brings the crash page instead.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(page.wait_loads(i)) << "load " << i << read_file(root_ / "output.txt");
    ASSERT_FALSE(signal_web_processes(p->pid(), SIGKILL).empty()) << "crash " << i;
  }
  ASSERT_TRUE(poll_until([&] { return read_file(root_ / "output.txt").find("page crashed page shown") !=
                                      std::string::npos; },
                         std::chrono::seconds(30)))
      << read_file(root_ / "output.txt");
  EXPECT_TRUE(wait_for_log("3 times within 60 s: showing the crash page, next try in 5 s"));
  // Must be checked right after the page is shown and before the wait below, because the automatic
  // retry comes 5 s later and raises the count to 4.
  EXPECT_EQ(page.loads(), 3) << "the third crash is not reloaded at once";
  EXPECT_TRUE(page.wait_loads(4)) << "our page tries the front end again by itself";
  p->kill();
}

TEST_F(WindowTest, TheUnreachablePageLoadsTheFrontEndByItselfOnceItAnswers) {
  if (!ensure_display()) GTEST_SKIP() << "no X display and no Xvfb installed: window test skipped";
  // The port is chosen before the program starts, so the server made later can appear at the very
  // address that failed.
  const int port = unused_port();
  ASSERT_NE(port, 0);
  env_["WEBVIEW_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/";
  env_["OVRA_WEBVIEW_CONSOLE"] = "1";
  auto p = start();
  ASSERT_TRUE(poll_until([&] { return read_file(root_ / "output.txt").find("front end unreachable page shown") !=
                                      std::string::npos; },
                         std::chrono::seconds(60)))
      << read_file(root_ / "output.txt");
  CountingPage page(port);
  EXPECT_TRUE(page.wait_loads(1, std::chrono::seconds(45))) << read_file(root_ / "output.txt");
  EXPECT_TRUE(log_has("[Nuvrel] trying the page again: http://127.0.0.1:" + std::to_string(port) + "/"));
  p->kill();
}

}  // namespace
}  // namespace ovra::test
