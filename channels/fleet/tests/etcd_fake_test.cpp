// The client against a fake gateway that answers badly: every bad answer is
// an error value, an answer (even a bad one) is not retried elsewhere, and a
// keepalive stream that stays open is read up to its first object only.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "channels/fleet/etcd_client.hpp"
#include "tests/support/http_server.hpp"

namespace ovra::fleet {
namespace {

using namespace std::chrono_literals;

struct FakeGateway {
  httplib::Server server;
  std::atomic<int> hits{0};
  std::atomic<bool> stop{false};
};

TEST(EtcdClientBadAnswers, AreErrorsAndNotRetriedElsewhere) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* error_has;
  };
  const Case cases[] = {
      {"not JSON", 200, "<html>proxy</html>", "not a JSON object"},
      {"a JSON array", 200, "[1,2]", "not a JSON object"},
      {"too large", 200, std::string(4096, ' ') + "{}", "response body larger than"},
      {"refused with etcd's message", 500, R"({"error":"etcdserver: request timed out","code":14})",
       "HTTP 500: etcdserver: request timed out"},
      {"grant without an ID", 200, R"({"TTL":"10"})", "no lease ID"},
      {"grant of no time", 200, R"({"ID":"5"})", "grants no lease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway bad, spare;
    bad.server.Post("/v3/lease/grant", [&](const httplib::Request&, httplib::Response& res) {
      ++bad.hits;
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    spare.server.Post("/v3/lease/grant", [&](const httplib::Request&, httplib::Response& res) {
      ++spare.hits;
      res.set_content(R"({"ID":"1","TTL":"10"})", "application/json");
    });
    test::LoopbackHttpServer bad_run(bad.server), spare_run(spare.server);
    EtcdSettings s;
    s.endpoints = {bad_run.origin(), spare_run.origin()};
    s.max_answer_bytes = 1024;
    EtcdClient client(s);
    const auto l = client.lease_grant(10);
    EXPECT_FALSE(l.ok());
    EXPECT_NE(l.error.find(c.error_has), std::string::npos) << l.error;
    EXPECT_EQ(bad.hits, 1);
    EXPECT_EQ(spare.hits, 0);
  }
}

TEST(EtcdClientBadAnswers, KeepaliveTakesTheFirstObjectOfAStreamThatStaysOpen) {
  FakeGateway gw;
  gw.server.Post("/v3/lease/keepalive", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      const std::string first = R"({"result":{"header":{},"ID":"77","TTL":"9"}})";
      sink.write(first.data(), first.size());  // no new line: the object alone ends it
      while (!gw.stop && sink.is_writable()) std::this_thread::sleep_for(10ms);
      sink.done();
      return true;
    });
  });
  test::LoopbackHttpServer run(gw.server);
  EtcdSettings s;
  s.endpoints = {run.origin()};
  s.total_timeout = 60s;  // a read waiting for the stream's end would hang the test
  EtcdClient client(s);
  const auto k = client.lease_keepalive_once(77);
  gw.stop = true;
  ASSERT_TRUE(k.ok()) << k.error;
  EXPECT_EQ(k.id, 77);
  EXPECT_EQ(k.ttl, 9);

  // A stream about another lease is not a renewal of ours.
  const auto other = client.lease_keepalive_once(78);
  EXPECT_FALSE(other.ok());
  EXPECT_NE(other.error.find("another lease"), std::string::npos) << other.error;
}

}  // namespace
}  // namespace ovra::fleet
