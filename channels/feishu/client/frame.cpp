/*
 * Translates between the plain Frame struct and the protobuf bytes on the wire, and builds the two
 * frames the client sends itself. Received bytes pass through decode_frame; the frame that
 * completes an event then becomes the base of make_ack, whose result goes back out through
 * encode_frame. Optional fields stay unset in both directions, so an absent field is never turned
 * into an empty one.
 */
#include "channels/feishu/client/frame.hpp"

#include <string>

#include "pbbp2.pb.h"  // generated next to the build of this folder

namespace ovra::feishu {

// Exact, case-sensitive match; the value is returned as a copy and stays valid after the frame is
// gone.
std::optional<std::string> Frame::header(std::string_view key) const {
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

std::string encode_frame(const Frame& frame) {
  pbbp2::Frame pb;
  pb.set_seqid(frame.seq_id);
  pb.set_logid(frame.log_id);
  pb.set_service(frame.service);
  pb.set_method(frame.method);
  for (const auto& [key, value] : frame.headers) {
    auto* h = pb.add_headers();
    h->set_key(key);
    h->set_value(value);
  }
  if (frame.payload_encoding) pb.set_payload_encoding(*frame.payload_encoding);
  if (frame.payload_type) pb.set_payload_type(*frame.payload_type);
  if (frame.payload) pb.set_payload(*frame.payload);
  if (frame.log_id_new) pb.set_logidnew(*frame.log_id_new);
  return pb.SerializeAsString();
}

std::optional<Frame> decode_frame(std::string_view bytes) {
  pbbp2::Frame pb;
  // Every required field must be there, as the peers' decoders insist.
  if (!pb.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) || !pb.IsInitialized())
    return std::nullopt;
  Frame f;
  f.seq_id = pb.seqid();
  f.log_id = pb.logid();
  f.service = pb.service();
  f.method = pb.method();
  f.headers.reserve(static_cast<std::size_t>(pb.headers_size()));
  for (const auto& h : pb.headers()) f.headers.emplace_back(h.key(), h.value());
  if (pb.has_payload_encoding()) f.payload_encoding = pb.payload_encoding();
  if (pb.has_payload_type()) f.payload_type = pb.payload_type();
  if (pb.has_payload()) f.payload = pb.payload();
  if (pb.has_logidnew()) f.log_id_new = pb.logidnew();
  return f;
}

Frame make_ping(std::int32_t service) {
  Frame f;
  f.service = service;
  f.method = kMethodControl;
  f.headers.emplace_back("type", "ping");
  return f;
}

Frame make_ack(const Frame& last_fragment, std::chrono::milliseconds biz_rt, int code) {
  // Copying keeps the ids and the original headers, so the ack names the same message as the
  // event.
  Frame f = last_fragment;
  f.headers.emplace_back("biz_rt", std::to_string(biz_rt.count()));
  f.payload = "{\"code\":" + std::to_string(code) + "}";
  return f;
}

}  // namespace ovra::feishu
