// A binary frame of the Feishu event long connection: what decodes must
// encode and decode back to the same frame, and an acknowledgement can be
// built from it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "channels/feishu/client/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovra::feishu;
  const auto frame = decode_frame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame) return 0;
  const auto again = decode_frame(encode_frame(*frame));
  if (!again || !(*again == *frame)) std::abort();
  (void)frame->header("type");
  if (!decode_frame(encode_frame(make_ack(*frame, std::chrono::milliseconds(3))))) std::abort();
  return 0;
}
