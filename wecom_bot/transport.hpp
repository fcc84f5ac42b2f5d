// The network edge of the bot client: a WebSocket connection and a one-shot
// HTTP GET. The only implementation lives in beast_net.cpp so that Beast is
// compiled once; everything above it sees these plain interfaces.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/asio.hpp"

namespace ovra::wecom {

struct ReadResult {
  enum class Status {
    message,    // data holds one whole message
    closed,     // the connection has ended (close frame or lost transport)
    cancelled,  // cancel() was called
    failed,     // anything else; error holds the text
  };
  Status status = Status::failed;
  std::string data;
  bool binary = false;
  int close_code = 0;
  std::string reason;  // description of a closed connection, may be empty
  std::string error;
};

// One WebSocket connection. All members are called on the connection's event
// loop; writes and the closing handshake are queued so that only one is in
// flight at a time, while one read may run beside them.
class WsTransport {
 public:
  virtual ~WsTransport() = default;
  // ws:// or wss:// (TLS peer and host name always verified). Throws
  // WeComError with the failure text.
  virtual net::awaitable<void> open(std::string url) = 0;
  virtual net::awaitable<ReadResult> read() = 0;
  // Throws WeComError when the connection is not open or the write fails.
  virtual net::awaitable<void> write_text(std::string text) = 0;
  // Closing handshake with `code` and `reason`; failures are swallowed.
  virtual net::awaitable<void> close(int code, std::string reason) = 0;
  virtual bool is_open() const = 0;
  // Aborts the pending operations; the connection is unusable afterwards.
  virtual void cancel() = 0;
};

struct TransportSettings {
  // Longest wait for the peer's answer to our close frame.
  std::chrono::milliseconds close_timeout{5000};
};

std::shared_ptr<WsTransport> make_ws_transport(const net::any_io_executor& ex, TransportSettings settings = {});

struct HttpResponse {
  unsigned status = 0;
  std::string body;
  std::string content_disposition;  // "" when the header is absent
};

// One GET on the current executor without headers of our own; `timeout`
// bounds the whole exchange, redirects are not followed. Throws WeComError
// (kind timeout for the time-out, http for an error status).
net::awaitable<HttpResponse> http_get(std::string url, std::chrono::milliseconds timeout);

// The TLS settings shared by every connection and download: peer and host
// name verification, trust anchors from the system store (OpenSSL's default
// paths, which SSL_CERT_FILE may redirect). This adds the certificates of a
// PEM file to them, for private deployments and tests.
void add_trusted_ca_file(const std::string& pem_path);

}  // namespace ovra::wecom
