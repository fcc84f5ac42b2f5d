// A page for end-to-end tests through which the test itself calls the bridge,
// one call at a time, as a front end would: the page asks the test's server
// for the next call (a long poll), runs `window.ovra.api[op](...args)` and
// posts back the result or the error the call failed with. Unlike
// ChannelPage, which follows one channel on its own, this lets a test walk
// several channels through a scripted sequence and decide each step from
// what the previous ones answered. Served on 127.0.0.1; point WEBVIEW_URL at
// origin() + "/".
//
// Every load of the page (each start of the program) counts as a new
// session; calls go only to the newest one, so a page of a program that has
// ended can never take a call meant for its successor.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "tests/support/http_server.hpp"

namespace ovra::test {

class BridgePage {
 public:
  struct Result {
    bool ok = false;
    Json value;         // what the call resolved to (ok)
    std::string error;  // the failure's description (not ok)
  };

  BridgePage() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html; charset=utf-8");
    });
    server_.Post("/hello", [this](const httplib::Request&, httplib::Response& res) {
      int session = 0;
      {
        std::lock_guard lock(mu_);
        session = ++session_;
        queue_.clear();  // calls meant for an earlier page are void
      }
      cv_.notify_all();
      res.set_content(std::to_string(session), "text/plain");
    });
    server_.Get(R"(/next/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int session = std::stoi(req.matches[1]);
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(2), [&] { return stopping_ || session != session_ || !queue_.empty(); });
      if (stopping_ || session != session_) {
        res.status = 410;  // a newer page took over: this one stops asking
        return;
      }
      if (queue_.empty()) {
        res.status = 204;
        return;
      }
      res.set_content(json::dump_line(queue_.front()), "application/json");
      queue_.pop_front();
    });
    server_.Post(R"(/result/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const long id = std::stol(req.matches[1]);
      {
        std::lock_guard lock(mu_);
        results_[id] = req.body;
      }
      cv_.notify_all();
      res.set_content("ok", "text/plain");
    });
    runner_ = std::make_unique<LoopbackHttpServer>(server_, "bridge page server");
  }
  ~BridgePage() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    runner_.reset();
  }
  BridgePage(const BridgePage&) = delete;
  BridgePage& operator=(const BridgePage&) = delete;

  std::string origin() const { return runner_->origin(); }

  // Waits until the page has been loaded `n` times in all (once per start of
  // the program) and the newest load asks for calls.
  bool wait_loaded(int n, std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return session_ >= n; });
  }

  // Runs api.<op>(...args) in the newest page. Not ok with an error text when
  // the bridge call failed or no answer came within `limit`.
  Result call(const std::string& op, const Json& args = Json::array(),
              std::chrono::seconds limit = std::chrono::seconds(30)) {
    const std::string body = send(Json::object({{"op", op}, {"args", args}}), limit);
    if (body.empty()) return {false, Json(), "no answer from the page to " + op};
    const auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return {false, Json(), "unreadable answer to " + op + ": " + body};
    if (parsed->value("ok", false)) return {true, parsed->contains("value") ? (*parsed)["value"] : Json(), ""};
    return {false, Json(), parsed->value("error", std::string("?"))};
  }

  // Asks the newest page to close the window, which ends the program.
  void close_window() { send(Json::object({{"op", "__close__"}, {"args", Json::array()}}), std::chrono::seconds(0)); }

 private:
  // Queues `command` under a fresh id and waits up to `limit` for its result
  // (with a zero limit it does not wait); "" when none came.
  std::string send(Json command, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    const long id = ++next_id_;
    command["id"] = id;
    queue_.push_back(std::move(command));
    cv_.notify_all();
    if (limit.count() == 0) return "";
    cv_.wait_for(lock, limit, [&] { return results_.count(id) > 0; });
    auto it = results_.find(id);
    if (it == results_.end()) return "";
    std::string out = std::move(it->second);
    results_.erase(it);
    return out;
  }

  static constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
(async function () {
  const api = window.ovra.api;
  const session = await (await fetch('/hello', { method: 'POST' })).text();
  for (;;) {
    let r;
    try { r = await fetch('/next/' + session); } catch (e) { await new Promise(ok => setTimeout(ok, 200)); continue; }
    if (r.status === 410) return;
    if (r.status !== 200) continue;
    const c = await r.json();
    if (c.op === '__close__') { window.close(); return; }
    let answer;
    try {
      answer = { ok: true, value: await api[c.op](...c.args) };
    } catch (e) {
      answer = { ok: false, error: String(e && e.message !== undefined ? e.message : e) };
    }
    await fetch('/result/' + c.id, { method: 'POST', body: JSON.stringify(answer) });
  }
})();
</script></body></html>)HTML";

  httplib::Server server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int session_ = 0;
  long next_id_ = 0;
  std::deque<Json> queue_;
  std::map<long, std::string> results_;
  std::unique_ptr<LoopbackHttpServer> runner_;  // last: stops before the state its handlers use goes
};

}  // namespace ovra::test
