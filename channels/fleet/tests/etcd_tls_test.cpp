// The client against a real etcd on https that checks client certificates
// (--client-cert-auth), with certificates of a run-time test CA, set up
// through the OVRA_ETCD_* variables as the program reads them. Without the
// etcd program these tests are skipped.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "channels/fleet/etcd_client.hpp"
#include "channels/fleet/tests/etcd_server.hpp"
#include "common/http.hpp"
#include "tests/support/support.hpp"
#include "tests/support/test_ca.hpp"

namespace ovra::fleet {
namespace {

using namespace std::chrono_literals;
using test_etcd::EtcdServer;
using test_etcd::enable_root_auth;
using test_etcd::EtcdTls;

// The CA of the server and its clients, a client certificate with a common
// name and one without, and a CA the server does not know.
struct Certificates {
  test::TempDir dir;
  test::TestCa ca = test::TestCa::generate();
  std::string ca_file, named, unnamed, stranger;  // key files: the same names with ".key"
  Certificates() {
    ca_file = ca.write_to(dir.path()).string();
    named = ca.issue_client("root").write_to(dir.path(), "named").string();
    unnamed = ca.issue_client("").write_to(dir.path(), "unnamed").string();
    stranger = test::TestCa::generate("another CA").issue_client("root").write_to(dir.path(), "stranger").string();
  }
  EtcdTls server() const {
    return {dir / "server.pem", dir / "server.key", ca_file, named, key_of(named)};
  }
  static std::string key_of(const std::string& cert) { return cert.substr(0, cert.size() - 4) + ".key"; }
};

// Settings as the program reads them, for `endpoint` and client certificate
// `cert` ("" for none).
EtcdSettings from_env(const std::string& endpoint, const Certificates& certs, const std::string& cert,
                      const std::string& user = "", const std::string& password = "") {
  test::EnvGuard env;
  env.set("OVRA_ETCD_ENDPOINTS", endpoint);
  env.set("OVRA_ETCD_PREFIX", "/tls-test/");
  env.set("OVRA_ETCD_CA_FILE", certs.ca_file);
  if (cert.empty()) {
    env.unset("OVRA_ETCD_CERT_FILE");
    env.unset("OVRA_ETCD_KEY_FILE");
  } else {
    env.set("OVRA_ETCD_CERT_FILE", cert);
    env.set("OVRA_ETCD_KEY_FILE", Certificates::key_of(cert));
  }
  if (user.empty()) env.unset("OVRA_ETCD_USER"); else env.set("OVRA_ETCD_USER", user);
  if (password.empty()) env.unset("OVRA_ETCD_PASSWORD"); else env.set("OVRA_ETCD_PASSWORD", password);
  auto s = etcd_settings_from_env();
  EXPECT_TRUE(s);
  EXPECT_TRUE(review_etcd_settings(*s).error.empty());
  return s.value_or(EtcdSettings{});
}

// A lease, a claim bound to it, a renewal and a listing: every kind of call
// the fleet makes. "" when all worked, else the first error.
std::string fleet_calls(EtcdClient& c, const std::string& key) {
  const auto lease = c.lease_grant(30);
  if (!lease.ok()) return lease.error;
  const auto claimed = c.claim(key, "me", lease.id);
  if (!claimed.ok()) return claimed.error;
  if (!claimed.won) return "the claim was not won";
  const auto renewed = c.lease_keepalive_once(lease.id);
  if (!renewed.ok()) return renewed.error;
  const auto listed = c.range_prefix(key);
  if (!listed.ok()) return listed.error;
  if (listed.kvs.size() != 1) return "the listing does not hold the claim";
  const auto revoked = c.lease_revoke(lease.id);
  return revoked.ok() ? "" : revoked.error;
}

TEST(EtcdClientCertificates, OnlyACertificateOfTheTrustedCaIsServed) {
  Certificates certs;
  EtcdServer server;
  const auto tls = certs.server();
  if (const std::string why = server.start({}, &tls); !why.empty()) GTEST_SKIP() << why;

  struct Case {
    const char* name;
    std::string cert;
    const char* error_has;  // nullptr: every call works
  };
  const Case cases[] = {
      {"a certificate of the trusted CA", certs.named, nullptr},
      {"no certificate", "", "it may want a client certificate, and none is set"},
      {"a certificate of another CA", certs.stranger, "it may not trust the client certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EtcdSettings s = from_env(server.endpoint(), certs, c.cert);
    s.total_timeout = 10s;
    EtcdClient client(s);
    const std::string error = fleet_calls(client, std::string("bots/feishu/") + c.name);
    if (c.error_has == nullptr) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_NE(error.find(server.endpoint()), std::string::npos) << error;
    EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
  }
}

// With authentication on, etcd 3.4's JSON gateway never takes a
// certificate's common name as the user: it refuses every request of a
// certificate that has one, the login too. A certificate without a common
// name and a user and password work.
TEST(EtcdClientCertificates, WithAuthenticationOnOnlyACertificateWithoutCommonNameLogsIn) {
  Certificates certs;
  EtcdServer server;
  const auto tls = certs.server();
  if (const std::string why = server.start({}, &tls); !why.empty()) GTEST_SKIP() << why;
  const std::string password = "pw-Secret-0815";
  const std::string enabled = enable_root_auth(server.endpoint(), password, [&](http::Request& req) {
    req.ca_file = certs.ca_file;
    req.cert_file = certs.unnamed;
    req.key_file = Certificates::key_of(certs.unnamed);
  });
  ASSERT_EQ(enabled, "");

  struct Case {
    const char* name;
    std::string cert, user, password;
    const char* error_has;  // nullptr: every call works
  };
  const Case cases[] = {
      {"no common name, user and password", certs.unnamed, "root", password, nullptr},
      {"the user's name as common name, no password", certs.named, "", "",
       "etcd's JSON gateway takes only client certificates without a common name"},
      {"a common name and a password", certs.named, "root", password,
       "etcd's JSON gateway takes only client certificates without a common name"},
      {"no common name and no login", certs.unnamed, "", "", "user name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EtcdSettings s = from_env(server.endpoint(), certs, c.cert, c.user, c.password);
    s.total_timeout = 10s;
    EtcdClient client(s);
    const std::string error = fleet_calls(client, std::string("bots/wecom/") + c.name);
    EXPECT_EQ(error.find(password), std::string::npos) << error;
    if (c.error_has == nullptr) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace ovra::fleet
