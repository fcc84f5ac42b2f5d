// Client certificates against an https server on 127.0.0.1 that asks for one
// signed by its own CA: the right certificate is taken; a missing one, one
// of another CA and files that cannot be used all fail as `transport` with a
// description naming the cause and the files, never a key's content.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include <httplib.h>

#include "common/http.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/support.hpp"
#include "tests/support/test_ca.hpp"

namespace ovra::http {
namespace {

using namespace std::chrono_literals;

// The key of `pem` encrypted with a pass phrase.
std::string encrypted(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  char phrase[] = "phrase";
  PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, phrase);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

class ClientCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_.write_to(dir_.path());
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "server.pem").c_str(), (dir_ / "server.key").c_str(),
                                                   (dir_ / "ca.pem").c_str());
    server_->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    run_ = std::make_unique<test::LoopbackHttpServer>(*server_);
  }

  // `fresh`: a handshake of its own, not a connection of an earlier request.
  Response get(const std::string& cert, const std::string& key, bool fresh = true) {
    Request req;
    req.fresh_connection = fresh;
    req.url = run_->origin("https") + "/";
    req.ca_file = (dir_ / "ca.pem").string();
    req.cert_file = cert;
    req.key_file = key;
    req.connect_timeout = 5s;
    req.total_timeout = 10s;
    return perform(std::move(req));
  }

  test::TempDir dir_;
  test::TestCa ca_ = test::TestCa::generate();
  std::unique_ptr<httplib::SSLServer> server_;
  std::unique_ptr<test::LoopbackHttpServer> run_;
};

TEST_F(ClientCertTest, OnlyACertificateOfTheServersCaIsTaken) {
  const std::string good = ca_.issue_client("fleet-1").write_to(dir_.path(), "good").string();
  const std::string good_key = (dir_ / "good.key").string();
  const std::string stranger = test::TestCa::generate("another CA").issue_client("fleet-1").write_to(
                                   dir_.path(), "stranger").string();
  const auto other_key = (dir_ / "other.key").string();
  test::write_file(other_key, ca_.issue_client("fleet-2").key_pem);
  const auto both = (dir_ / "both.pem").string();
  test::write_file(both, test::read_file(good) + test::read_file(good_key));
  const auto garbage = (dir_ / "garbage.key").string();
  test::write_file(garbage, "not-a-key-but-secret-4711\n");
  const auto locked = (dir_ / "locked.key").string();
  test::write_file(locked, encrypted(test::read_file(good_key)));
  const auto missing = (dir_ / "missing.pem").string();

  struct Case {
    const char* name;
    std::string cert, key;
    const char* error_has;  // nullptr: the request works
  };
  const Case cases[] = {
      {"the right certificate", good, good_key, nullptr},
      {"certificate and key in one file", both, "", nullptr},
      {"no certificate", "", "", "it may want a client certificate, and none is set"},
      {"a certificate of another CA", stranger, (dir_ / "stranger.key").string(), "client certificate"},
      {"the certificate file missing", missing, good_key, "missing.pem cannot be read: No such file"},
      {"the key file missing", good, missing, "missing.pem cannot be read: No such file"},
      {"the key of another certificate", good, other_key, "other.key does not belong to the certificate"},
      {"a key file that is not PEM", good, garbage, "garbage.key holds no PEM private key"},
      {"a certificate file that is not PEM", garbage, good_key, "garbage.key holds no PEM certificate"},
      // Without a pass phrase, never a prompt on the terminal.
      {"an encrypted key", good, locked, "locked.key is encrypted; only keys without a pass phrase are taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = get(c.cert, c.key);
    if (c.error_has == nullptr) {
      ASSERT_TRUE(r.result.ok()) << r.result.description;
      EXPECT_EQ(r.body, "hello");
      continue;
    }
    EXPECT_EQ(r.result.outcome, Outcome::transport) << r.result.description;
    EXPECT_NE(r.result.description.find(c.error_has), std::string::npos) << r.result.description;
    if (!c.cert.empty() && c.cert != stranger) {
      EXPECT_EQ(r.result.description.rfind("the client certificate cannot be used: ", 0), 0u) << r.result.description;
    }
    EXPECT_EQ(r.result.description.find("secret-4711"), std::string::npos) << r.result.description;
    EXPECT_EQ(r.result.description.find("PRIVATE KEY-----\n"), std::string::npos) << r.result.description;
  }
}

// The process's connections are shared: one opened with a certificate must
// not carry a request that has none, nor one with another certificate.
TEST_F(ClientCertTest, AConnectionWithACertificateServesOnlyThatCertificate) {
  const std::string good = ca_.issue_client("fleet-1").write_to(dir_.path(), "good").string();
  const std::string stranger = test::TestCa::generate("another CA").issue_client("fleet-1").write_to(
                                   dir_.path(), "stranger").string();
  const auto first = get(good, (dir_ / "good.key").string(), false);
  ASSERT_TRUE(first.result.ok()) << first.result.description;
  EXPECT_FALSE(get("", "", false).result.ok());
  EXPECT_FALSE(get(stranger, (dir_ / "stranger.key").string(), false).result.ok());
  const auto again = get(good, (dir_ / "good.key").string(), false);
  EXPECT_TRUE(again.result.ok()) << again.result.description;
}

}  // namespace
}  // namespace ovra::http
