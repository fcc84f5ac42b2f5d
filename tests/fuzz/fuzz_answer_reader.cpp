// The chat service's event stream, in pieces cut where the input says.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat/answer_reader.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces the body arrives in.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  ovra::chat::AnswerReader reader;
  std::size_t answers = 0;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    reader.feed(body.substr(at, piece));
    while (reader.next_value()) answers += reader.answer().size();
  }
  reader.end_of_body();
  while (reader.next_value()) answers += reader.answer().size();
  // One line on its own, as the reader hands it over (valid UTF-8, no line end).
  if (ovra::text::is_valid_utf8(body) && body.find_first_of("\r\n") == std::string_view::npos)
    (void)ovra::chat::piece_of_line(body);
  return answers == static_cast<std::size_t>(-1);
}
