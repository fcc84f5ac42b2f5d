// A text message of the DingTalk stream connection, parsed as the receive
// loop does, with the answers built from it; the same bytes as the open
// call's answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "channels/dingtalk/stream_frames.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovra::channels::dingtalk;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_open_answer(text);
  const auto frame = parse_frame(text);
  if (!frame) return 0;
  (void)frame_data_object(*frame);
  (void)ping_ack(*frame);
  (void)callback_ack(frame->message_id, 200, "OK");
  return 0;
}
