// The network edge shared by the WebSocket channels (WeCom, Feishu,
// DingTalk): one WebSocket connection over plain TCP or TLS, and a one-shot
// HTTP GET on the same loop. The only implementation lives in ws_beast.cpp
// so that Beast is compiled once; everything above it sees these interfaces.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/asio.hpp"

namespace ovra::ws {

class WsError : public std::runtime_error {
 public:
  enum class Kind {
    general,
    timeout,    // a deadline of ours ran out
    http,       // an HTTP error status (http_get)
    handshake,  // the server answered the upgrade with something other than 101
  };
  explicit WsError(const std::string& message, Kind kind = Kind::general, unsigned status = 0,
                   std::map<std::string, std::string> headers = {})
      : std::runtime_error(message), kind_(kind), status_(status), headers_(std::move(headers)) {}
  Kind kind() const noexcept { return kind_; }
  // handshake and http: the HTTP status of the answer, and (handshake only)
  // its header fields with lower-case names.
  unsigned status() const noexcept { return status_; }
  const std::map<std::string, std::string>& headers() const noexcept { return headers_; }

 private:
  Kind kind_;
  unsigned status_;
  std::map<std::string, std::string> headers_;
};

struct ReadResult {
  enum class Status {
    message,    // data holds one whole message
    closed,     // the connection has ended (close frame, lost transport, a write past its deadline)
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

struct TransportSettings {
  // Longest wait for the peer's answer to our close frame.
  std::chrono::milliseconds close_timeout{5000};
  // Resolve, TCP connect (or the proxy's tunnel), TLS and the upgrade
  // together.
  std::chrono::milliseconds open_timeout{30000};
  // One resolved address that does not answer is given up after this, and
  // the next is tried; the last one keeps what open_timeout leaves.
  std::chrono::milliseconds address_timeout{5000};
  // One write (or the sending of our close frame). A peer that stops
  // reading makes a write run into it; the connection is then dropped, the
  // pending read ends as `closed` (1006) and the write throws.
  std::chrono::milliseconds write_timeout{30000};
  // Larger incoming messages end the connection.
  std::size_t max_message_size = 16u << 20;
};

// One WebSocket connection. All members are called on the connection's event
// loop; writes and the closing handshake are queued so that only one is in
// flight at a time, while one read may run beside them.
class WsTransport {
 public:
  virtual ~WsTransport() = default;
  // ws:// or wss:// (TLS peer and host name always verified), through the
  // proxy the environment names for the address (see common/proxy.hpp).
  // Throws WsError:
  // kind timeout past open_timeout, kind handshake when the upgrade is
  // refused, general otherwise. cancel() ends a running open.
  virtual net::awaitable<void> open(std::string url) = 0;
  virtual net::awaitable<ReadResult> read() = 0;
  // Throw WsError when the connection is not open or the write fails (kind
  // timeout past write_timeout).
  virtual net::awaitable<void> write_text(std::string text) = 0;
  virtual net::awaitable<void> write_binary(std::string data) = 0;
  // Closing handshake with `code` and `reason`, bounded by write_timeout
  // and close_timeout; failures are swallowed.
  virtual net::awaitable<void> close(int code, std::string reason) = 0;
  virtual bool is_open() const = 0;
  // Aborts the pending operations; the connection is unusable afterwards.
  virtual void cancel() = 0;
};

std::shared_ptr<WsTransport> make_ws_transport(const net::any_io_executor& ex, TransportSettings settings = {});

struct HttpResponse {
  unsigned status = 0;
  std::string body;
  std::string content_disposition;  // "" when the header is absent
};

// Largest body http_get takes by default, the same bound as the HTTP
// client's.
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{16} << 20;

// One GET on the current executor without headers of our own; `timeout`
// bounds the whole exchange, redirects are not followed. Throws WsError
// (kind timeout for the time-out, http for an error status; a body past
// `max_body` is a failure too). Addresses in its errors carry no query.
net::awaitable<HttpResponse> http_get(std::string url, std::chrono::milliseconds timeout,
                                      std::size_t max_body = kMaxDownloadBytes);

// The TLS settings shared by every connection and download: peer and host
// name verification, trust anchors from the system store (OpenSSL's default
// file and folder) and the anchors of SSL_CERT_FILE and SSL_CERT_DIR beside
// them. This adds the certificates of a PEM file to them, for private
// deployments and tests.
void add_trusted_ca_file(const std::string& pem_path);

}  // namespace ovra::ws
