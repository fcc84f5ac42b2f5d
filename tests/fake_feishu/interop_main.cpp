// The fake Feishu as a program, for the interop script: it serves until a
// client has discovered, connected and pinged, then pushes one
// im.message.receive_v1 event split into three fragments sent out of order
// (a cut inside a multi-byte character), waits for the acknowledgement and
// prints what it saw, one "key: value" line each. Exit status 0 when the
// client did all of it.
#include <cstdio>
#include <iostream>
#include <thread>

#include "tests/fake_feishu/fake_feishu_server.hpp"

using ovra::test::FakeFeishuServer;
using ovra::test::FeishuOp;
using namespace std::chrono_literals;

int main() {
  FakeFeishuServer fake;
  std::printf("domain: %s\n", fake.domain().c_str());
  std::fflush(stdout);
  auto say = [](const char* key, const std::string& value) {
    std::printf("%s: %s\n", key, value.c_str());
    std::fflush(stdout);
  };
  if (!FakeFeishuServer::wait_until([&] { return !fake.pings().empty(); }, 60s)) {
    say("result", "FAIL: no ping within 60 s");
    return 1;
  }
  const auto discovery = fake.requests(FeishuOp::discovery).at(0);
  say("discovery body", discovery.body);
  say("discovery locale header", discovery.headers.count("locale") ? discovery.headers.at("locale") : "(none)");
  const auto ping = fake.pings().at(0).frame;
  say("ping", "service=" + std::to_string(ping.service) + " SeqID=" + std::to_string(ping.seq_id) +
                  " method=" + std::to_string(ping.method) + " type=" + ping.header("type").value_or("?"));

  const auto event = FakeFeishuServer::message_event("来自假飞书的拆分消息 interop ✓", "oc_interop", "om_interop");
  const std::string message_id = fake.push_event(event, 3, {2, 0, 1});
  say("pushed", "message_id=" + message_id + " in 3 fragments, order 2,0,1");
  if (!FakeFeishuServer::wait_until([&] { return !fake.acks().empty(); }, 20s)) {
    say("result", "FAIL: no ack within 20 s");
    return 1;
  }
  const auto ack = fake.acks().at(0).frame;
  std::string headers;
  for (const auto& [k, v] : ack.headers) headers += k + "=" + v + " ";
  say("ack headers", headers);
  say("ack payload", ack.payload.value_or("(none)"));
  say("ack SeqID/LogID", std::to_string(ack.seq_id) + "/" + std::to_string(ack.log_id));
  std::this_thread::sleep_for(500ms);
  say("acks in total", std::to_string(fake.acks().size()));
  say("result", "OK");
  return 0;
}
