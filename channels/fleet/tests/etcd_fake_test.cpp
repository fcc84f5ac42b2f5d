// The client against a fake gateway that answers badly: every bad answer is
// an error value, an answer (even a bad one) is not retried elsewhere, and a
// keepalive stream that stays open is read up to its first object only.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "channels/fleet/etcd_client.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/support.hpp"
#include "tests/support/test_ca.hpp"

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

// An https gateway whose certificate only a private CA vouches for: trusted
// when the settings name that CA (the renewal stream too), refused otherwise,
// and refused when the settings name another CA.
TEST(EtcdClientTls, TrustsThePrivateCaTheSettingsName) {
  test::TempDir dir;
  const auto ca = test::TestCa::generate();
  const auto ca_path = ca.write_to(dir.path());
  test::TempDir other_dir;
  const auto other_ca_path = test::TestCa::generate("another CA").write_to(other_dir.path());

  httplib::SSLServer server((dir.path() / "server.pem").c_str(), (dir.path() / "server.key").c_str());
  server.Post("/v3/lease/grant", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ID":"5","TTL":"10"})", "application/json");
  });
  server.Post("/v3/lease/keepalive", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"result":{"ID":"5","TTL":"10"}})" "\n", "application/json");
  });
  test::LoopbackHttpServer run(server);

  struct Case {
    const char* name;
    std::string ca_file;
    bool trusted;
  };
  const Case cases[] = {
      {"the server's CA", ca_path.string(), true},
      {"no CA named", "", false},
      {"another CA", other_ca_path.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard env;
    env.set("OVRA_ETCD_ENDPOINTS", run.origin("https"));
    if (c.ca_file.empty()) env.unset("OVRA_ETCD_CA_FILE"); else env.set("OVRA_ETCD_CA_FILE", c.ca_file);
    auto s = etcd_settings_from_env();
    ASSERT_TRUE(s);
    s->connect_timeout = 2s;
    s->total_timeout = 5s;
    EtcdClient client(*s);
    const auto g = client.lease_grant(10);
    const auto k = client.lease_keepalive_once(5);
    if (c.trusted) {
      EXPECT_TRUE(g.ok()) << g.error;
      EXPECT_EQ(g.id, 5);
      EXPECT_TRUE(k.ok()) << k.error;
      EXPECT_EQ(k.ttl, 10);
    } else {
      EXPECT_FALSE(g.ok());
      EXPECT_NE(g.error.find("certificate"), std::string::npos) << g.error;
      EXPECT_FALSE(k.ok());
    }
  }
}

}  // namespace
}  // namespace ovra::fleet
