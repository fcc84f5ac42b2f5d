// Markdown stripping of any answer text, valid UTF-8 or not.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat/markdown.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view md(reinterpret_cast<const char*>(data), size);
  const std::string out = ovra::chat::strip_markdown(md);
  // The result is text the channels send as is.
  if (!ovra::text::is_valid_utf8(out)) __builtin_trap();
  return 0;
}
