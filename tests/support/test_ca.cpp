/*
 * Creates a certificate authority, a server certificate for localhost and client certificates with
 * OpenSSL, holds them as PEM strings and writes them to files on request. generate() makes the CA
 * first, because its name and key identifier go into the server certificate and its key signs it.
 * issue_client() later reads the CA back from its PEM strings to sign more. Each certificate is
 * filled in, given its issuer and extensions, and signed last, since the signature covers
 * everything set before.
 */
#include "tests/support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace ovra::test {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

// `issuer` supplies the authority key identifier and `cert` the key that the subject identifier
// hashes; for the self-signed CA both are the same certificate. The public key must already be
// set.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext() stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

CertPtr new_cert(EVP_PKEY* subject_key, const std::string& cn, long serial, const char* org = nullptr) {
  CertPtr cert(X509_new(), &X509_free);
  check(cert != nullptr, "certificate allocation");
  // The field counts from zero: 2 means X.509 version 3, the one that has extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until 24 hours from now, so certificates kept longer than a day stop
  // verifying.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  // The name belongs to the certificate and is edited in place; it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (org != nullptr)
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org), -1, -1, 0);
  if (!cn.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied before the BIO is freed on
  // return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::unique_ptr<BIO, decltype(&BIO_free)> bio_of(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string must outlive the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  check(bio != nullptr, "PEM buffer");
  return bio;
}

void put_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  check(static_cast<bool>(f), "writing a PEM file");
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCa TestCa::generate(const std::string& ca_name) {
  KeyPtr ca_key = new_key();
  CertPtr ca = new_cert(ca_key.get(), ca_name, 1);
  // The issuer is the CA's own subject, and its own key signs below: a self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be present before the server certificate is built, whose "keyid:always" copies this
  // identifier and fails without it.
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  KeyPtr server_key = new_key();
  CertPtr server = new_cert(server_key.get(), "localhost", 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  // Clients match the host they dialled against this list; an address needs an IP entry, as a DNS
  // one does not cover it.
  add_ext(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, not the server's. X509_sign() returns the signature's size, or 0 on
  // failure.
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

  // The CA's key is kept as well, because issue_client() needs it to sign.
  return TestCa{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get()), pem_of(ca_key.get())};
}

TestCa::Client TestCa::issue_client(const std::string& cn) const {
  CertPtr ca(PEM_read_bio_X509(bio_of(ca_cert_pem).get(), nullptr, nullptr, nullptr), &X509_free);
  KeyPtr ca_key(PEM_read_bio_PrivateKey(bio_of(ca_key_pem).get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  check(ca != nullptr && ca_key != nullptr, "reading the CA");
  // Shared by all TestCa objects; the first client gets 101, clear of the 1 and 2 used in
  // generate(). Being atomic, it gives parallel calls different numbers.
  static std::atomic<long> serial{100};
  KeyPtr key = new_key();
  CertPtr cert = new_cert(key.get(), cn, ++serial, "ovra fleet");
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(cert.get(), ca.get(), NID_ext_key_usage, "clientAuth");
  add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "client signature");
  return Client{pem_of(cert.get()), pem_of(key.get())};
}

// The name "a" gives a.pem and a.key. Only the certificate's path is returned; the key lies beside
// it, limited to its owner.
std::filesystem::path TestCa::Client::write_to(const std::filesystem::path& dir, const std::string& name) const {
  const auto cert = dir / (name + ".pem");
  const auto key = dir / (name + ".key");
  put_file(cert, cert_pem);
  put_file(key, key_pem);
  std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return cert;
}

// The CA's private key is not written out. The returned path is the CA certificate, the file a
// peer needs to verify the server.
std::filesystem::path TestCa::write_to(const std::filesystem::path& dir) const {
  put_file(dir / "ca.pem", ca_cert_pem);
  put_file(dir / "server.pem", server_cert_pem);
  put_file(dir / "server.key", server_key_pem);
  return dir / "ca.pem";
}

}  // namespace ovra::test
