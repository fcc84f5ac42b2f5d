// A throw-away certificate authority for TLS tests, made with OpenSSL at run
// time: a CA certificate and a server certificate for 127.0.0.1 / localhost
// signed by it, and client certificates on demand. Nothing is read from or
// written to disk unless asked.
#pragma once

#include <filesystem>
#include <string>

namespace ovra::test {

struct TestCa {
  std::string ca_cert_pem;
  // subjectAltName IP:127.0.0.1, DNS:localhost; good for serverAuth and
  // clientAuth (etcd's gateway shows its server certificate to its own
  // gRPC side, which checks client certificates too).
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string ca_key_pem;  // for issuing client certificates later

  // A certificate for clientAuth and its key, signed by the CA.
  struct Client {
    std::string cert_pem;
    std::string key_pem;
    // Writes <name>.pem and <name>.key (0600) into `dir`; returns the
    // certificate's path (the key's is the same with ".key").
    std::filesystem::path write_to(const std::filesystem::path& dir, const std::string& name) const;
  };

  // A fresh CA and server certificate (EC P-256, valid for a day).
  static TestCa generate(const std::string& ca_name = "ovra test CA");
  // A client certificate with common name `cn` ("" for a subject without
  // one, only an organisation).
  Client issue_client(const std::string& cn) const;
  // Writes ca.pem, server.pem and server.key into `dir`; returns the CA path.
  std::filesystem::path write_to(const std::filesystem::path& dir) const;
};

}  // namespace ovra::test
