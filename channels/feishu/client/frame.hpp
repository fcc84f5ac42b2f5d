// The binary frame of the event long connection and the frames we build:
// pings and acknowledgements. Encoding and decoding go through the code that
// protoc generates from pbbp2.proto; nothing else sees protobuf.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::feishu {

inline constexpr std::int32_t kMethodControl = 0;  // ping, pong
inline constexpr std::int32_t kMethodData = 1;     // event, card

struct Frame {
  std::uint64_t seq_id = 0;
  std::uint64_t log_id = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::optional<std::string> payload_encoding;
  std::optional<std::string> payload_type;
  std::optional<std::string> payload;  // raw bytes
  std::optional<std::string> log_id_new;

  // The first header named `key`, or nullopt.
  std::optional<std::string> header(std::string_view key) const;
  bool operator==(const Frame&) const = default;
};

// Fields 1-4 are always written, even when 0.
std::string encode_frame(const Frame& frame);
// nullopt for bytes that are no Frame (truncated, a required field missing).
// Unknown fields are skipped.
std::optional<Frame> decode_frame(std::string_view bytes);

// The client's ping: control frame, header type=ping, the URL's service id.
Frame make_ping(std::int32_t service);

// The acknowledgement of a complete data message, built from the frame of its
// last fragment: the same frame with a `biz_rt` header appended and the
// payload replaced by {"code":<code>}.
Frame make_ack(const Frame& last_fragment, std::chrono::milliseconds biz_rt, int code = 200);

}  // namespace ovra::feishu
