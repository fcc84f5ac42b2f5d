// A long answer as several texts a platform takes whole: pieces of at most
// `max_length` (characters or bytes, as the platform counts), cut at
// paragraph or line ends and never inside a fenced code block unless that
// block alone is too long, never inside a UTF-8 sequence, at most
// `max_pieces` of them, the last then saying the answer was shortened.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::channels {

// How a platform counts a text's length.
enum class TextMeasure {
  characters,  // code points
  json_bytes,  // bytes it takes as a JSON string value, escapes included
};

// Ends the last piece when the answer needed more pieces than allowed.
inline constexpr std::string_view ANSWER_SHORTENED_NOTE = "（回答过长，后续内容已省略）";

struct PieceLimits {
  std::size_t max_length = 0;  // 0 reads as 1
  std::size_t max_pieces = 0;  // 0 reads as 1
  TextMeasure measure = TextMeasure::characters;
};

using StripFn = std::function<std::string(const std::string&)>;

// `s`'s length as `measure` counts it.
std::size_t measured_length(std::string_view s, TextMeasure measure) noexcept;

// Splits the Markdown `answer` into pieces, strips each with `strip`, trims
// it, and drops pieces that are blank then. Lengths are those of the
// stripped text: a piece that stripping leaves too long is cut again.
std::vector<std::string> split_reply(std::string_view answer, const StripFn& strip, const PieceLimits& limits);

}  // namespace ovra::channels
