// The control interface of ovra-sim, on 127.0.0.1: the console page at "/"
// and a small JSON API that the page (and tests) call.
//
//   GET  /api/info                   demo credentials, chat settings, endpoints
//   POST /api/<channel>/send         {"text": ...}: a platform user writes to the bot
//   GET  /api/<channel>/replies      what the platform saw: user messages, bot replies
//   POST /api/wechat/scan            the simulated phone confirms the login QR code
//
// <channel> is wechat, wecom, feishu or dingtalk. Errors are JSON objects
// with `ok` false and `error`. Every call must name the server as
// 127.0.0.1, localhost or [::1] with its port in Host (else 403), and every
// POST must be Content-Type application/json (else 415).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace httplib { class Server; }

namespace ovra::test { class LoopbackHttpServer; }

namespace ovra::sim {

class Simulators;

// Largest request body accepted, in bytes.
inline constexpr std::size_t kMaxRequestBody = 16 * 1024;

// Host values the control server answers: a loopback name with `port`.
bool loopback_host(std::string_view host, int port);
// True for "application/json", parameters (charset) allowed.
bool json_content_type(std::string_view content_type);

class ControlServer {
 public:
  // Listens on `port` (0: a free one). Throws when it cannot.
  ControlServer(Simulators& sims, int port = 0);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>", no trailing "/".
  std::string origin() const;

 private:
  Simulators& sims_;
  std::atomic<int> port_{0};  // known once listening; until then every Host is refused
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<test::LoopbackHttpServer> runner_;  // last: stops first
};

}  // namespace ovra::sim
