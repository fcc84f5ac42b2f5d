/*
 * Loads trust anchors into the certificate store of an OpenSSL context, the built-in locations
 * first and the environment's into the same store after them.
 */
#include "common/tls_trust.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace ovra::tls {
namespace {

// An empty variable counts as unset.
const char* set_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

bool environment_names_anchors() { return set_value("SSL_CERT_FILE") != nullptr || set_value("SSL_CERT_DIR") != nullptr; }

void add_environment_anchors(ssl_ctx_st* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (const char* file = set_value("SSL_CERT_FILE")) X509_STORE_load_file(store, file);
  if (const char* dir = set_value("SSL_CERT_DIR")) X509_STORE_load_path(store, dir);
  // A missing file is not an error of the connection being set up.
  ERR_clear_error();
}

void add_default_anchors(ssl_ctx_st* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_STORE_load_file(store, X509_get_default_cert_file());
  X509_STORE_load_path(store, X509_get_default_cert_dir());
  // The error queue belongs to the thread and outlives this call; an entry left by a failed load
  // could be taken for a later TLS operation's error.
  ERR_clear_error();
  add_environment_anchors(ctx);
}

}  // namespace ovra::tls
