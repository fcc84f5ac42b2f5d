// A throw-away certificate authority for TLS tests, made with OpenSSL at run
// time: a CA certificate and a server certificate for 127.0.0.1 / localhost
// signed by it. Nothing is read from or written to disk unless asked.
#pragma once

#include <filesystem>
#include <string>

namespace ovra::test {

struct TestCa {
  std::string ca_cert_pem;
  std::string server_cert_pem;  // subjectAltName IP:127.0.0.1, DNS:localhost
  std::string server_key_pem;

  // A fresh CA and server certificate (EC P-256, valid for a day).
  static TestCa generate(const std::string& ca_name = "ovra test CA");
  // Writes ca.pem, server.pem and server.key into `dir`; returns the CA path.
  std::filesystem::path write_to(const std::filesystem::path& dir) const;
};

}  // namespace ovra::test
