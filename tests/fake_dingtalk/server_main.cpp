// The fake DingTalk as a program, for counterparts outside this code base
// (tests/interop/). Prints {"apiUrl", "wsEndpoint"} as its first line, then
// answers one command per input line with one JSON line:
//   app <clientId> <clientSecret>      accept these credentials
//   wait_connections <n> [ms]          {"ok", "accepted", "open"}
//   ping | disconnect | close | drop   a frame to, or the end of, the newest connection
//   callback <conversation> <text>     a chatbot text message; {"id"}
//   wait_ack <id> [ms]                 {"ack": frame or null}
//   tickets                            {"issued": [...], "used": [...]}
//   quit
#include <iostream>
#include <sstream>
#include <string>

#include "tests/fake_dingtalk/fake_dingtalk.hpp"

int main() {
  using namespace ovra;
  test::FakeDingTalk dt;
  auto out = [](const Json& j) { std::cout << json::dump_compact(j) << std::endl; };
  out(Json::object({{"apiUrl", dt.api_url()}, {"wsEndpoint", dt.ws_endpoint()}}));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "app") {
      std::string id, secret;
      in >> id >> secret;
      dt.add_app(id, secret);
      out(Json::object({{"ok", true}}));
    } else if (cmd == "wait_connections") {
      std::size_t n = 1;
      long ms = 10000;
      in >> n >> ms;
      const bool ok = dt.wait_for_connections(n, std::chrono::milliseconds(ms));
      out(Json::object({{"ok", ok}, {"accepted", dt.accepted_connections()}, {"open", dt.open_connections()}}));
    } else if (cmd == "ping") {
      out(Json::object({{"id", dt.ping()}}));
    } else if (cmd == "disconnect") {
      out(Json::object({{"id", dt.disconnect_notice()}}));
    } else if (cmd == "close") {
      dt.close_connection();
      out(Json::object({{"ok", true}}));
    } else if (cmd == "drop") {
      dt.drop_connection();
      out(Json::object({{"ok", true}}));
    } else if (cmd == "callback") {
      std::string conv, text;
      in >> conv;
      std::getline(in >> std::ws, text);
      out(Json::object({{"id", dt.push_callback(test::FakeDingTalk::text_message(dt, conv, "staff-1", text))}}));
    } else if (cmd == "wait_ack") {
      std::string id;
      long ms = 10000;
      in >> id >> ms;
      const auto ack = dt.wait_for_ack(id, std::chrono::milliseconds(ms));
      out(Json::object({{"ack", ack ? *ack : Json(nullptr)}}));
    } else if (cmd == "tickets") {
      out(Json::object({{"issued", dt.tickets_issued()}, {"used", dt.tickets_used()}}));
    } else {
      out(Json::object({{"error", "unknown command: " + cmd}}));
    }
  }
  return 0;
}
