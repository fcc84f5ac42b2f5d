// A generic WebSocket server on 127.0.0.1 and a free port (plain ws:// or
// TLS wss://), for the fake platform servers of tests and benchmarks.
//
// It knows no protocol: an upgrade hook accepts or refuses each handshake
// (any HTTP status, extra header fields), callbacks report opened
// connections, received messages and ended connections, and the members send
// text or binary messages, close with a code and reason, drop the TCP
// connection without a close frame, or stop reading (a peer that no longer
// reads). A mode accepts TCP connections and never answers their upgrade.
//
// The server runs on a thread of its own. Every member may be called from
// any thread, callbacks included; callbacks run on the server thread, one at
// a time, and must not block for long. Sends and closes are queued per
// connection and go out in the order they were made.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ovra::test {

// The upgrade request as received.
struct WsRequest {
  std::string target;                          // path and query, e.g. "/ws/v2?service_id=7"
  std::map<std::string, std::string> headers;  // lower-case names
};

// What the upgrade hook decides for one handshake.
struct WsUpgrade {
  bool accept = true;
  unsigned status = 0;  // refusals only: the HTTP status of the answer
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer (101 or refusal)
  std::string body;                                           // refusals only

  static WsUpgrade accepted(std::vector<std::pair<std::string, std::string>> headers = {}) {
    return {true, 0, std::move(headers), {}};
  }
  static WsUpgrade refused(unsigned status, std::vector<std::pair<std::string, std::string>> headers = {},
                           std::string body = {}) {
    return {false, status, std::move(headers), std::move(body)};
  }
};

// How a connection ended.
struct WsCloseInfo {
  bool close_frame = false;  // the peer sent a close frame (code and reason are its)
  int code = 0;
  std::string reason;
  std::string error;  // otherwise: the transport error ("end of stream", ...)
};

class LoopbackWsServer {
 public:
  using ConnId = std::uint64_t;

  enum class AcceptMode {
    normal,        // read the upgrade request and ask the upgrade hook
    close_tcp,     // close every accepted TCP connection at once
    never_answer,  // keep the TCP connection open until the peer leaves, answer nothing
  };

  struct Options {
    bool tls = false;
    std::string cert_pem;  // server certificate chain and key (PEM), for tls
    std::string key_pem;
    // Longest wait for the TLS handshake and the upgrade request.
    std::chrono::milliseconds handshake_timeout{10000};
    std::size_t max_message_size = 64u << 20;
    // SO_RCVBUF / SO_SNDBUF of accepted sockets; 0 keeps the system's. Small
    // buffers make a client's writes stall soon after stop_reading().
    int socket_buffer_size = 0;
  };

  struct Callbacks {
    // Default: accept every upgrade.
    std::function<WsUpgrade(const WsRequest&)> on_upgrade;
    std::function<void(ConnId, const WsRequest&)> on_open;
    std::function<void(ConnId, const std::string& data, bool binary)> on_message;
    // Once per opened connection, however it ended.
    std::function<void(ConnId, const WsCloseInfo&)> on_close;
  };

  LoopbackWsServer();
  explicit LoopbackWsServer(Options options);
  // Stops the thread; no callback runs once the destructor has returned.
  ~LoopbackWsServer();
  LoopbackWsServer(const LoopbackWsServer&) = delete;
  LoopbackWsServer& operator=(const LoopbackWsServer&) = delete;

  // Replaces the callbacks; takes effect for the next event.
  void set_callbacks(Callbacks callbacks);
  void set_accept_mode(AcceptMode mode);

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}" or "wss://..."; `host` may name localhost instead.
  std::string url(const std::string& host = "127.0.0.1") const;

  // Open connections, oldest first.
  std::vector<ConnId> connections() const;
  // Each returns false when the connection is not open (anymore).
  bool send_text(ConnId id, std::string data);
  bool send_binary(ConnId id, std::string data);
  // Closing handshake: our close frame after everything queued before it.
  bool close(ConnId id, int code = 1000, std::string reason = {});
  // TCP closed without a close frame: after the queued sends, or at once
  // (queued and in-flight sends are lost) with `now`.
  bool drop(ConnId id, bool now = false);
  // No further reads (the one in progress may still deliver a message): the
  // peer's data piles up in the socket buffers and its pings go unanswered.
  bool stop_reading(ConnId id);
  bool resume_reading(ConnId id);
  // The same for every open connection; the number affected.
  int close_all(int code = 1000, const std::string& reason = {});
  int drop_all(bool now = false);

  // Counters since construction.
  int tcp_accepts() const;
  int upgrades_accepted() const;
  int upgrades_refused() const;
  int open_connections() const;
  long long messages_received() const;
  int close_frames_received() const;
  int pings_received() const;  // WebSocket-level pings

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovra::test
