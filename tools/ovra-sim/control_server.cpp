#include "tools/ovra-sim/control_server.hpp"

#include <httplib.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "tests/support/http_server.hpp"
#include "tools/ovra-sim/console_assets.hpp"
#include "tools/ovra-sim/simulators.hpp"

namespace ovra::sim {
namespace {

// Workers of the control server: the page polls four channels at once and
// WebKit keeps several connections open per host.
constexpr std::size_t kWorkers = 16;

void send_json(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(json::dump_compact(body), "application/json; charset=utf-8");
}

void send_error(httplib::Response& res, int status, const std::string& error) {
  send_json(res, Json::object({{"ok", false}, {"error", error}}), status);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool loopback_host(std::string_view host, int port) {
  const std::string h = lower(host);
  const std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
    if (h == name + suffix) return true;
  return false;
}

bool json_content_type(std::string_view content_type) {
  const std::string media = text::trim(content_type.substr(0, content_type.find(';')));
  return lower(media) == "application/json";
}

ControlServer::ControlServer(Simulators& sims, int port) : sims_(sims), server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;
  s.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  s.set_payload_max_length(kMaxRequestBody);
  // Idle keep-alive connections hold a worker each; let them go soon.
  s.set_keep_alive_timeout(2);
  s.set_read_timeout(10, 0);
  s.set_write_timeout(10, 0);

  // Every call is refused unless it names this server by a loopback name
  // (DNS rebinding: a web page whose own name was made to resolve to
  // 127.0.0.1 must not read the demo's tokens), and a POST must say it
  // carries JSON, which no plain form or script of another site can send
  // without a CORS preflight that this server never grants.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!loopback_host(req.get_header_value("Host"), port_.load())) {
      send_error(res, 403, "the Host header must name 127.0.0.1, localhost or [::1] with this port");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD" && !json_content_type(req.get_header_value("Content-Type"))) {
      send_error(res, 415, "the request body must be application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.Get("/api/info", [this](const httplib::Request&, httplib::Response& res) { send_json(res, sims_.info()); });
  s.Get(R"(/api/([a-z]+)/replies)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string channel = req.matches[1];
    if (!Simulators::known_channel(channel)) return send_error(res, 404, "unknown channel: " + channel);
    send_json(res, sims_.replies(channel));
  });
  s.Post(R"(/api/([a-z]+)/send)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string channel = req.matches[1];
    if (!Simulators::known_channel(channel)) return send_error(res, 404, "unknown channel: " + channel);
    const auto body = json::parse(req.body);
    const Json* text = body ? json::find(*body, "text") : nullptr;
    if (text == nullptr || !text->is_string()) return send_error(res, 400, "expected a JSON object with a text");
    const SendResult r = sims_.send(channel, text->get<std::string>());
    if (!r.ok) return send_error(res, 409, r.error);
    send_json(res, Json::object({{"ok", true}, {"seq", r.seq}}));
  });
  s.Post("/api/wechat/scan", [this](const httplib::Request&, httplib::Response& res) {
    const Json r = sims_.scan_qr();
    send_json(res, r, r.value("ok", false) ? 200 : 409);
  });
  s.Get(R"(/api/.*)", [](const httplib::Request&, httplib::Response& res) { send_error(res, 404, "no such call"); });
  s.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    const ConsoleAsset* a = find_console_asset(req.path);
    if (a == nullptr) return send_error(res, 404, "not found");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(a->body), std::string(a->content_type).c_str());
  });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413) send_error(res, 413, "the request body is too large");
  });

  runner_ = std::make_unique<test::LoopbackHttpServer>(s, "ovra-sim control", port);
  port_ = runner_->port();
}

ControlServer::~ControlServer() { runner_.reset(); }

int ControlServer::port() const { return runner_->port(); }

std::string ControlServer::origin() const { return runner_->origin(); }

}  // namespace ovra::sim
