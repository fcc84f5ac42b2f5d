// Private certificate authorities named by OpenSSL's variables, for both
// kinds of connection: a CA named only in SSL_CERT_FILE, another only in
// SSL_CERT_DIR (a hashed folder), and a third named nowhere, whose server
// must stay refused. The variables are set before anything in this program
// uses TLS, as they are for the real program from its start.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <httplib.h>

#include "common/http.hpp"
#include "common/ws.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/support.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/ws_server.hpp"

namespace ovra {
namespace {

using namespace std::chrono_literals;

// The name OpenSSL looks for in a hashed folder ("<subject hash>.0").
std::string hashed_name(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

struct Authority {
  test::TestCa ca;
  std::filesystem::path dir;  // ca.pem, server.pem, server.key
};

struct Setup {
  test::TempDir root;
  Authority in_file, in_dir, nowhere;
  Setup() {
    const auto make = [&](const std::string& name) {
      Authority a{test::TestCa::generate(name), root / name};
      std::filesystem::create_directories(a.dir);
      a.ca.write_to(a.dir);
      return a;
    };
    in_file = make("file-ca");
    in_dir = make("dir-ca");
    nowhere = make("unnamed-ca");
    const auto hashed = root / "hashed";
    std::filesystem::create_directories(hashed);
    test::write_file(hashed / hashed_name(in_dir.ca.ca_cert_pem), in_dir.ca.ca_cert_pem);
    ::setenv("SSL_CERT_FILE", (in_file.dir / "ca.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", hashed.c_str(), 1);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}
// Before main(): no connection may be set up before the variables are.
[[maybe_unused]] const bool kSetUp = (setup(), true);

std::optional<std::string> ws_open_error(const test::TestCa& ca) {
  test::LoopbackWsServer::Options o;
  o.tls = true;
  o.cert_pem = ca.server_cert_pem;
  o.key_pem = ca.server_key_pem;
  test::LoopbackWsServer server(o);
  net::io_context io;
  ws::TransportSettings settings;
  settings.open_timeout = 20s;
  auto transport = ws::make_ws_transport(io.get_executor(), settings);
  std::optional<std::string> error;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    try {
      co_await transport->open(server.url() + "/ws");
      co_await transport->close(1000, "");
    } catch (const ws::WsError& e) {
      error = e.what();
    }
  }, net::detached);
  io.run();
  return error;
}

http::Result https_get(const Authority& a) {
  httplib::SSLServer server((a.dir / "server.pem").c_str(), (a.dir / "server.key").c_str());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  test::LoopbackHttpServer runner(server);
  http::Request req;
  req.url = runner.origin("https") + "/";
  return http::perform(req).result;
}

TEST(PrivateCa, NamedInTheEnvironmentIsTrustedByEveryConnection) {
  for (const Authority* a : {&setup().in_file, &setup().in_dir}) {
    const auto error = ws_open_error(a->ca);
    EXPECT_FALSE(error) << a->dir.filename() << ": " << *error;
    const auto res = https_get(*a);
    EXPECT_TRUE(res.ok()) << a->dir.filename() << ": " << res.description;
  }
}

TEST(PrivateCa, AnUnnamedOneStaysRefused) {
  const auto error = ws_open_error(setup().nowhere.ca);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("certificate verify failed"), std::string::npos) << *error;
  const auto res = https_get(setup().nowhere);
  EXPECT_EQ(res.outcome, http::Outcome::transport);
  EXPECT_NE(res.description.find("certificate"), std::string::npos) << res.description;
}

}  // namespace
}  // namespace ovra
