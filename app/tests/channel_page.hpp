// A page for end-to-end tests that follows one channel through the bridge as
// the front end does: it polls `<channel>_events` and `<channel>_status` and
// posts what it saw, once when the connection is up ("connected") and once
// when a reply has been sent or 60 s have passed ("done"), then closes the
// window. Served on 127.0.0.1; point WEBVIEW_URL at origin() + "/".
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/http_server.hpp"

namespace ovra::test {

class ChannelPage {
 public:
  ChannelPage(const std::string& channel, const std::string& agent_id) {
    std::string page = kPage;
    replace(page, "__CHANNEL__", channel);
    replace(page, "__AGENT__", agent_id);
    server_.Get("/", [page](const httplib::Request&, httplib::Response& res) {
      res.set_content(page, "text/html; charset=utf-8");
    });
    server_.Post(R"(/report/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        reports_[req.matches[1]] = req.body;
      }
      cv_.notify_all();
      res.set_content("ok", "text/plain");
    });
    runner_ = std::make_unique<LoopbackHttpServer>(server_, "page server");
  }
  std::string origin() const { return runner_->origin(); }
  // The JSON text {events, statuses} the page posted under `kind`, or "".
  std::string wait_report(const std::string& kind, std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return reports_.count(kind) > 0; });
    return reports_.count(kind) ? reports_[kind] : std::string();
  }

 private:
  static void replace(std::string& s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  }

  static constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  const api = window.ovra.api;
  const events = [];
  const statuses = [];
  const report = async (kind) => fetch('/report/' + kind, { method: 'POST',
      body: JSON.stringify({ events: events, statuses: statuses }) });
  const deadline = Date.now() + 60000;
  let connectedReported = false;
  while (Date.now() < deadline) {
    for (const e of await api.__CHANNEL___events()) events.push(e);
    const s = await api.__CHANNEL___status('__AGENT__');
    if (statuses.length === 0 || statuses[statuses.length - 1].status !== s.status) statuses.push(s);
    if (!connectedReported && s.status === 'connected') { connectedReported = true; await report('connected'); }
    if (events.some(e => e.type === 'reply_sent')) break;
    await new Promise(r => setTimeout(r, 100));
  }
  await report('done');
  window.close();
})().catch(e => fetch('/report/done', { method: 'POST', body: JSON.stringify({ fatal: String(e) }) }));
</script></body></html>)HTML";

  httplib::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> reports_;
  std::unique_ptr<LoopbackHttpServer> runner_;  // last: stops before the state its handlers use goes
};

}  // namespace ovra::test
