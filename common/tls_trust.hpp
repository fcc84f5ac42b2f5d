// Trust anchors shared by every TLS connection (libcurl's and the
// WebSocket transport's): the system store, plus the certificates named by
// OpenSSL's own variables SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR (a
// folder hashed by `openssl rehash`, or several separated by ':'), for
// networks that inspect TLS with a private root. They add to the system
// store instead of replacing it, as OpenSSL's defaults would. Peer
// verification is never turned off.
#pragma once

struct ssl_ctx_st;

namespace ovra::tls {

// The anchors of SSL_CERT_FILE and SSL_CERT_DIR (when set) added to `ctx`.
// Files that cannot be read are left out.
void add_environment_anchors(ssl_ctx_st* ctx);

// The system store (OpenSSL's built-in default file and folder, whatever
// the environment says), then the environment's anchors.
void add_default_anchors(ssl_ctx_st* ctx);

// True when SSL_CERT_FILE or SSL_CERT_DIR is set.
bool environment_names_anchors();

}  // namespace ovra::tls
