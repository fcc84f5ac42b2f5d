// The client against a real etcd started here on loopback ports it picks.
// Without the etcd program (Debian's etcd-server) these tests are skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channels/fleet/etcd_client.hpp"
#include "channels/fleet/tests/etcd_server.hpp"
#include "common/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace ovra::fleet {
namespace {

using namespace std::chrono_literals;
using test_etcd::EtcdServer;
using test_etcd::enable_root_auth;
using test_etcd::unused_port;

class EtcdClientTest : public test_etcd::EtcdSuite {
 protected:
  // Each test under its own prefix, so they share the server without meeting.
  EtcdSettings settings() const {
    EtcdSettings s;
    s.endpoints = {server_->endpoint()};
    s.prefix = std::string("/ovra-test/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    return s;
  }
};

TEST_F(EtcdClientTest, LeaseGrantKeepaliveRevoke) {
  EtcdClient c(settings());
  const auto lease = c.lease_grant(10);
  ASSERT_TRUE(lease.ok()) << lease.error;
  EXPECT_NE(lease.id, 0);
  EXPECT_GE(lease.ttl, 10);

  const auto renewed = c.lease_keepalive_once(lease.id);
  ASSERT_TRUE(renewed.ok()) << renewed.error;
  EXPECT_EQ(renewed.id, lease.id);
  EXPECT_GT(renewed.ttl, 0);

  ASSERT_TRUE(c.lease_revoke(lease.id).ok());
  // The lease is gone: a renewal says so with a TTL of 0, a second revoke is no error.
  const auto after = c.lease_keepalive_once(lease.id);
  ASSERT_TRUE(after.ok()) << after.error;
  EXPECT_EQ(after.ttl, 0);
  EXPECT_TRUE(c.lease_revoke(lease.id).ok());
}

TEST_F(EtcdClientTest, OfOwnersRacingForAKeyExactlyOneWins) {
  constexpr int kOwners = 8;
  std::vector<std::unique_ptr<EtcdClient>> clients;
  std::vector<std::int64_t> leases;
  for (int i = 0; i < kOwners; ++i) {
    clients.push_back(std::make_unique<EtcdClient>(settings()));
    const auto l = clients.back()->lease_grant(30);
    ASSERT_TRUE(l.ok()) << l.error;
    leases.push_back(l.id);
  }
  std::vector<ClaimAnswer> answers(kOwners);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kOwners; ++i)
      threads.emplace_back(
          [&, i] { answers[i] = clients[i]->claim("bots/feishu/cli_1", "owner-" + std::to_string(i), leases[i]); });
  }
  int winner = -1;
  for (int i = 0; i < kOwners; ++i) {
    ASSERT_TRUE(answers[i].ok()) << answers[i].error;
    if (answers[i].won) {
      EXPECT_EQ(winner, -1) << "two owners won";
      winner = i;
    }
  }
  ASSERT_NE(winner, -1);
  for (int i = 0; i < kOwners; ++i) {
    if (i == winner) continue;
    EXPECT_EQ(answers[i].holder, "owner-" + std::to_string(winner));
    EXPECT_EQ(answers[i].holder_lease, leases[winner]);
  }
  // Claiming again is harmless: the winner is told it holds the key.
  const auto again = clients[winner]->claim("bots/feishu/cli_1", "owner-" + std::to_string(winner), leases[winner]);
  EXPECT_TRUE(again.won);
  for (int i = 0; i < kOwners; ++i) clients[i]->lease_revoke(leases[i]);
}

TEST_F(EtcdClientTest, AClaimEndsWithItsLease) {
  EtcdClient c(settings());
  const auto revoked = c.lease_grant(30);
  const auto expiring = c.lease_grant(1);  // etcd may grant a little more
  ASSERT_TRUE(revoked.ok() && expiring.ok()) << revoked.error << expiring.error;
  ASSERT_TRUE(c.claim("bots/wecom/a", "me", revoked.id).won);
  ASSERT_TRUE(c.claim("bots/wecom/b", "me", expiring.id).won);
  const auto listed = c.range_prefix("bots/");
  ASSERT_TRUE(listed.ok()) << listed.error;
  EXPECT_EQ(listed.kvs, (std::vector<KeyValue>{{"bots/wecom/a", "me", revoked.id}, {"bots/wecom/b", "me", expiring.id}}));

  ASSERT_TRUE(c.lease_revoke(revoked.id).ok());
  auto keys = c.range_prefix("bots/");
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys.kvs.size(), 1u);
  EXPECT_EQ(keys.kvs[0].key, "bots/wecom/b");

  // Never renewed: the other lease expires and its key goes with it.
  EXPECT_TRUE(test::poll_until([&] {
    const auto r = c.range_prefix("bots/");
    return r.ok() && r.kvs.empty();
  }));
  // Free again: someone else may claim it.
  const auto next = c.lease_grant(30);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(c.claim("bots/wecom/b", "other", next.id).won);
  c.lease_revoke(next.id);
}

TEST_F(EtcdClientTest, OnlyTheOwnerReleases) {
  EtcdClient c(settings());
  const auto lease = c.lease_grant(30);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(c.claim("bots/dingtalk/d1", "me", lease.id).won);

  const auto foreign = c.release("bots/dingtalk/d1", "someone-else");
  ASSERT_TRUE(foreign.ok()) << foreign.error;
  EXPECT_FALSE(foreign.released);
  ASSERT_EQ(c.range_prefix("bots/").kvs.size(), 1u);

  const auto mine = c.release("bots/dingtalk/d1", "me");
  ASSERT_TRUE(mine.ok()) << mine.error;
  EXPECT_TRUE(mine.released);
  EXPECT_TRUE(c.range_prefix("bots/").kvs.empty());
  // Released already: nothing more to do, and no error.
  const auto twice = c.release("bots/dingtalk/d1", "me");
  EXPECT_TRUE(twice.ok() && !twice.released);
  c.lease_revoke(lease.id);
}

TEST_F(EtcdClientTest, FallsOverToTheNextEndpoint) {
  EtcdSettings s = settings();
  s.endpoints = {"http://127.0.0.1:" + std::to_string(unused_port()), server_->endpoint()};
  EtcdClient c(s);
  const auto lease = c.lease_grant(10);
  ASSERT_TRUE(lease.ok()) << lease.error;
  EXPECT_TRUE(c.claim("bots/feishu/x", "me", lease.id).won);
  c.lease_revoke(lease.id);

  // The first endpoint takes the connection and never answers (a member cut
  // off from the others): its time-out moves on to the second.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  EtcdSettings hung = settings();
  hung.endpoints = {"http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), server_->endpoint()};
  hung.total_timeout = 300ms;
  EtcdClient h(hung);
  const auto via_second = h.lease_grant(10);
  ::close(silent);
  ASSERT_TRUE(via_second.ok()) << via_second.error;
  // The endpoint that answered stays the first one asked.
  EXPECT_TRUE(h.lease_revoke(via_second.id).ok());

  // Nothing answers at all: an error naming each endpoint, no hang.
  s.endpoints = {"http://127.0.0.1:" + std::to_string(unused_port()),
                 "http://127.0.0.1:" + std::to_string(unused_port())};
  EtcdClient dead(s);
  const auto none = dead.lease_grant(10);
  EXPECT_FALSE(none.ok());
  EXPECT_NE(none.error.find(s.endpoints[0]), std::string::npos) << none.error;
  EXPECT_NE(none.error.find(s.endpoints[1]), std::string::npos) << none.error;
}

TEST_F(EtcdClientTest, AWeChatBotsKeyHoldsNoToken) {
  const std::string token = "wx-secret-bot-token@im.bot";
  EtcdClient c(settings());
  const auto lease = c.lease_grant(30);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(c.claim(bot_key("wechat", token), "me", lease.id).won);
  const auto listed = c.range_prefix("");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.kvs.size(), 1u);
  EXPECT_EQ(listed.kvs[0].key.find(token), std::string::npos);
  EXPECT_EQ(listed.kvs[0].value.find(token), std::string::npos);
  EXPECT_TRUE(listed.kvs[0].key.starts_with("bots/wechat/tok:")) << listed.kvs[0].key;
  EXPECT_EQ(listed.kvs[0].key.size(), std::string("bots/wechat/tok:").size() + 16);
  c.lease_revoke(lease.id);
}

// A user and password: the client logs in, sends its token, logs in again
// once the token has expired, and never shows the password.
TEST(EtcdAuth, LogsInAndKeepsThePasswordOut) {
  EtcdServer server;
  const std::string why = server.start({"--auth-token", "simple", "--auth-token-ttl", "1"});
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string password = "pw-Secret-4711";
  ASSERT_EQ(enable_root_auth(server.endpoint(), password), "");

  EtcdSettings s;
  s.endpoints = {server.endpoint()};
  s.prefix = "/auth-test/";
  s.user = "root";
  s.password = password;
  EtcdClient c(s);
  const auto lease = c.lease_grant(30);
  ASSERT_TRUE(lease.ok()) << lease.error;
  ASSERT_TRUE(c.claim("bots/feishu/a", "me", lease.id).won);
  // Past the token's time-to-live: the next call is refused once, logs in again and works.
  std::this_thread::sleep_for(2500ms);
  const auto listed = c.range_prefix("bots/");
  ASSERT_TRUE(listed.ok()) << listed.error;
  EXPECT_EQ(listed.kvs.size(), 1u);

  struct Case {
    const char* name;
    std::string user, password;
  };
  const Case refused[] = {
      {"wrong password", "root", password + "x"},
      {"no login", "", ""},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EtcdSettings bad = s;
    bad.user = r.user;
    bad.password = r.password;
    EtcdClient b(bad);
    // (etcd grants leases without a login; reading keys needs one.)
    const auto l = b.range_prefix("bots/");
    EXPECT_FALSE(l.ok());
    EXPECT_EQ(l.error.find(password), std::string::npos) << l.error;
  }
}

TEST(EtcdSettingsFromEnv, ReadsTheVariables) {
  struct Case {
    const char* name;
    std::optional<std::string> endpoints, prefix, ca_file;
    std::vector<std::string> want_endpoints;  // empty: fleet mode off
    std::string want_prefix;
    std::string want_ca_file;
  };
  const Case cases[] = {
      {"unset: off", std::nullopt, std::nullopt, std::nullopt, {}, "", ""},
      {"only blanks and commas: off", " , ,", std::nullopt, std::nullopt, {}, "", ""},
      {"a CA file without endpoints: still off", std::nullopt, std::nullopt, "/etc/ovra/etcd-ca.pem", {}, "", ""},
      {"a list with blanks, a bare host and a trailing slash", " http://a:2379/ ,,b:2379", std::nullopt,
       std::nullopt, {"http://a:2379", "http://b:2379"}, "/ovra/", ""},
      {"a prefix without its slash", "https://e:2379", "/team", std::nullopt, {"https://e:2379"}, "/team/", ""},
      {"an empty prefix keeps the default", "http://e:1", "", std::nullopt, {"http://e:1"}, "/ovra/", ""},
      {"a CA file", "https://e:2379", std::nullopt, "/etc/ovra/etcd-ca.pem", {"https://e:2379"}, "/ovra/",
       "/etc/ovra/etcd-ca.pem"},
      {"an empty CA file: the system's anchors only", "https://e:2379", std::nullopt, "", {"https://e:2379"},
       "/ovra/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard env;
    if (c.endpoints) env.set("OVRA_ETCD_ENDPOINTS", *c.endpoints); else env.unset("OVRA_ETCD_ENDPOINTS");
    if (c.prefix) env.set("OVRA_ETCD_PREFIX", *c.prefix); else env.unset("OVRA_ETCD_PREFIX");
    if (c.ca_file) env.set("OVRA_ETCD_CA_FILE", *c.ca_file); else env.unset("OVRA_ETCD_CA_FILE");
    env.set("OVRA_ETCD_USER", "u");
    env.set("OVRA_ETCD_PASSWORD", "p");
    const auto s = etcd_settings_from_env();
    if (c.want_endpoints.empty()) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(s->endpoints, c.want_endpoints);
    EXPECT_EQ(s->prefix, c.want_prefix);
    EXPECT_EQ(s->user, "u");
    EXPECT_EQ(s->password, "p");
    EXPECT_EQ(s->ca_file, c.want_ca_file);
  }
}

TEST(EtcdSettingsFromEnv, AClientCertificateComesWithItsKey) {
  test::TempDir dir;
  const auto key = [&](const char* name, std::filesystem::perms mode) {
    const auto p = dir / name;
    test::write_file(p, "-----BEGIN PRIVATE KEY-----\nkey-material-0042\n");
    std::filesystem::permissions(p, mode);
    return p.string();
  };
  using P = std::filesystem::perms;
  const std::string owner_only = key("owner.key", P::owner_read | P::owner_write);
  const std::string group_readable = key("group.key", P::owner_read | P::owner_write | P::group_read);
  const std::string world_readable = key("world.key", P::owner_read | P::owner_write | P::others_read);
  const std::string missing = (dir / "missing.key").string();
  struct Case {
    const char* name;
    std::optional<std::string> cert, key;
    const char* error;    // "" when taken
    const char* warning;  // "" when none
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, "", ""},
      {"both empty", "", "", "", ""},
      {"both, the key its owner's only", "/etc/ovra/client.pem", owner_only, "", ""},
      {"a certificate without its key", "/etc/ovra/client.pem", std::nullopt,
       "OVRA_ETCD_CERT_FILE is set without OVRA_ETCD_KEY_FILE; give both or neither", ""},
      {"a certificate and an empty key", "/etc/ovra/client.pem", "",
       "OVRA_ETCD_CERT_FILE is set without OVRA_ETCD_KEY_FILE; give both or neither", ""},
      {"a key without its certificate", std::nullopt, owner_only,
       "OVRA_ETCD_KEY_FILE is set without OVRA_ETCD_CERT_FILE; give both or neither", ""},
      {"a key the group may read", "/etc/ovra/client.pem", group_readable, "", "(mode 0640)"},
      {"a key anyone may read", "/etc/ovra/client.pem", world_readable, "", "(mode 0604)"},
      {"a key that is not there (yet)", "/etc/ovra/client.pem", missing, "", "cannot be looked at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EnvGuard env;
    env.set("OVRA_ETCD_ENDPOINTS", "https://e:2379");
    if (c.cert) env.set("OVRA_ETCD_CERT_FILE", *c.cert); else env.unset("OVRA_ETCD_CERT_FILE");
    if (c.key) env.set("OVRA_ETCD_KEY_FILE", *c.key); else env.unset("OVRA_ETCD_KEY_FILE");
    const auto s = etcd_settings_from_env();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cert_file, c.cert.value_or(""));
    EXPECT_EQ(s->key_file, c.key.value_or(""));
    const auto review = review_etcd_settings(*s);
    EXPECT_EQ(review.error, c.error);
    if (*c.warning == '\0') {
      EXPECT_TRUE(review.warnings.empty()) << review.warnings.front();
      continue;
    }
    ASSERT_EQ(review.warnings.size(), 1u);
    EXPECT_EQ(review.warnings[0].rfind("OVRA_ETCD_KEY_FILE " + *c.key + " ", 0), 0u) << review.warnings[0];
    EXPECT_NE(review.warnings[0].find(c.warning), std::string::npos) << review.warnings[0];
    EXPECT_EQ(review.warnings[0].find("key-material"), std::string::npos) << review.warnings[0];
  }
}

}  // namespace
}  // namespace ovra::fleet
