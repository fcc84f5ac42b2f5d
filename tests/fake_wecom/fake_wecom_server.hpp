// A scriptable stand-in for WeCom's AI-bot WebSocket endpoint on 127.0.0.1
// (plain ws:// or TLS wss://), for tests and benchmarks.
//
// It checks the auth frame, acknowledges every client frame (with scripted
// errcodes, after a delay, or not at all), pushes scripted message and event
// frames (text, binary or anything raw), closes or drops connections on cue,
// refuses connections, and records every frame it receives. It runs on its
// own thread; every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovra::test {

using FakeJson = nlohmann::ordered_json;

// How the server answers one client frame.
struct AckPlan {
  enum class Mode { ack, silent };
  Mode mode = Mode::ack;
  FakeJson errcode = 0;  // null leaves the member out
  std::string errmsg = "ok";
  std::chrono::milliseconds delay{0};

  static AckPlan ok() { return {}; }
  static AckPlan none() { return {Mode::silent, 0, "", {}}; }
  static AckPlan error(FakeJson code, std::string msg) { return {Mode::ack, std::move(code), std::move(msg), {}}; }
  static AckPlan delayed(std::chrono::milliseconds d) { return {Mode::ack, 0, "ok", d}; }
};

// The few members of a client frame that benchmarks read, taken without
// building the frame's JSON value.
struct FrameSummary {
  std::string_view text;  // the frame as received
  std::string cmd;
  std::string req_id;          // headers.req_id
  std::string stream_content;  // body.stream.content
  bool stream_finish = false;  // body.stream.finish
  std::string stream_id;       // body.stream.id
};

// One stream of replies to a message as the fake took it: what the user
// sees of it is `content`, the last update WeCom accepted.
struct FakeWeComStream {
  std::string req_id;
  std::string id;
  std::string content;
  bool finished = false;
  bool expired = false;  // a frame came after the stream's lifetime
  int frames = 0;        // taken
  int refused = 0;       // refused for size or age
};

class FakeWeComServer {
 public:
  struct Options {
    bool tls = false;
    std::string cert_pem;  // server certificate and key, for tls
    std::string key_pem;
    // The credentials a good auth frame must carry; empty accepts any.
    std::string bot_id;
    std::string secret;
    // Non-zero: the receive buffer of accepted sockets, so that a client
    // whose frames are not read stalls after a few kilobytes.
    int receive_buffer = 0;
    // Off: frames() stays empty (long benchmarks would otherwise measure
    // the fake's own record).
    bool record_frames = true;
    // WeCom's limits on stream replies, enforced before any ack plan: an
    // update whose content is above `stream_max_bytes` of UTF-8, and any
    // frame to a stream later than `stream_lifetime` after the stream's
    // first taken frame, are refused with errcode 846608; the stream keeps
    // what it last took, and an expired one takes nothing more. 0 turns a
    // limit off.
    std::size_t stream_max_bytes = 20480;
    std::chrono::milliseconds stream_lifetime{std::chrono::minutes(6)};
  };

  FakeWeComServer();
  explicit FakeWeComServer(Options options);
  ~FakeWeComServer();
  FakeWeComServer(const FakeWeComServer&) = delete;
  FakeWeComServer& operator=(const FakeWeComServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}" or "wss://…"; `host` may name localhost instead.
  std::string url(const std::string& host = "127.0.0.1") const;

  // Answer to the auth frame when its credentials are right (default ok).
  // Wrong credentials always get errcode 40058 "invalid bot_id or secret".
  void set_auth_plan(AckPlan plan);
  // Answer to every other client frame; the default acknowledges at once.
  void set_ack_plan(std::function<AckPlan(const FakeJson& frame)> plan);
  // Changes the stream limits of Options (0 turns one off).
  void set_stream_limits(std::size_t max_bytes, std::chrono::milliseconds lifetime);
  // Accepted TCP connections are closed at once, before the WebSocket
  // handshake, while this is on.
  void refuse_connections(bool on);
  // Accepted TCP connections are kept open but never get an answer to their
  // WebSocket upgrade (or TLS handshake), while this is on.
  void hold_handshakes(bool on);
  // Open connections stop reading the client's frames (and so acknowledge
  // nothing) while this is on; the server still writes.
  void stop_reading(bool on);

  // To the newest open connection (false when there is none).
  bool push_frame(const FakeJson& frame);
  bool push_text(const std::string& raw);
  bool push_binary(const std::string& raw);
  // A message push / event push with a fresh req_id; returns the frame.
  FakeJson push_message(const FakeJson& body);
  FakeJson push_event(const FakeJson& body);
  // A message push to the newest open connection that authenticated as
  // `bot_id` (nothing is sent when there is none); returns the frame.
  FakeJson push_message_to(const std::string& bot_id, const FakeJson& body);

  // Called on the server thread with every frame received, right after it
  // was read (before it is acknowledged). It must not call back into the
  // server. Set it before clients connect.
  void on_frame(std::function<void(const FakeJson& frame)> observer);
  // The same with the summary of every frame that is a JSON object. While
  // nothing needs whole values (no record, no on_frame observer, no ack
  // plan), frames other than auth are then never parsed into one: a
  // benchmark's tens of thousands of frames would otherwise measure the
  // fake's JSON library.
  void on_frame_summary(std::function<void(const FrameSummary& frame)> observer);

  // Closing handshake with code and reason on every open connection.
  void close_connections(int code = 1000, const std::string& reason = "");
  // TCP closed without any close frame.
  void drop_connections();

  // Every text or binary message received, parsed (unparsable ones as a
  // string value), in arrival order, over all connections.
  std::vector<FakeJson> frames() const;
  std::vector<FakeJson> frames_with_cmd(const std::string& cmd) const;
  void clear_frames();
  // The streams of replies (all, or those to one request id), in the order
  // of their first taken frame.
  std::vector<FakeWeComStream> streams(const std::string& req_id = "") const;
  // What a user sees of the answer to one message: the contents of its
  // streams, in order, joined without a separator.
  std::string shown_text(const std::string& req_id) const;
  int accepted_connections() const;  // TCP accepts, refused ones included
  int handshakes() const;            // completed WebSocket handshakes
  int open_connections() const;
  // Open connections that authenticated as `bot_id`.
  int open_connections_of(const std::string& bot_id) const;
  int client_closes() const;  // close frames received from clients
  std::vector<int> client_close_codes() const;

  // Polls `cond` until it holds or `limit` passes.
  bool wait_until(const std::function<bool()>& cond,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovra::test
