// The control interface of ovra-sim, on 127.0.0.1: the console page at "/"
// and a small JSON API that the page (and tests) call.
//
//   GET  /api/info                   demo credentials, chat settings, endpoints
//   POST /api/<channel>/send         {"text": ...}: a platform user writes to the bot
//   GET  /api/<channel>/replies      what the platform saw: user messages, bot replies
//   POST /api/wechat/scan            the simulated phone confirms the login QR code
//
// <channel> is wechat, wecom, feishu or dingtalk. Errors are JSON objects
// with `ok` false and `error`.
#pragma once

#include <memory>
#include <string>

namespace httplib { class Server; }

namespace ovra::test { class LoopbackHttpServer; }

namespace ovra::sim {

class Simulators;

// Largest request body accepted, in bytes.
inline constexpr std::size_t kMaxRequestBody = 16 * 1024;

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
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<test::LoopbackHttpServer> runner_;  // last: stops first
};

}  // namespace ovra::sim
