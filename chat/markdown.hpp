// Reduces a Markdown answer to plain text for channels that send text.
//
// A fixed sequence of pattern replacements whose order decides the output,
// oddities included (underscores inside names act as italic marks, "2 * 3 * 4"
// loses its asterisks). Safe to call from any number of threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ovra::chat {

// The text without Markdown, trimmed; "" for "". Invalid UTF-8 bytes read as
// U+FFFD. Never fails.
std::string strip_markdown(std::string_view md);
std::string strip_markdown(const std::string& md);
std::string strip_markdown(const char* md);
// Any value: one that is not text gives "".
std::string strip_markdown(const Json& md);

// Where a growing Markdown answer may be cut so that both parts read as
// they would whole: the ends of the last whole line, and of the last blank
// line, within the first `limit` bytes that lie outside a fenced code block
// and a table, with text other than white space before them; 0 where there
// is none.
// The line without the up to three spaces of indent Markdown allows before
// a block's mark.
std::string_view without_indent(std::string_view line) noexcept;
// Whether the line opens or closes a fenced code block (``` or ~~~).
bool is_code_fence(std::string_view line) noexcept;

struct CleanCuts {
  std::size_t line_end = 0;
  std::size_t blank_line_end = 0;
};
CleanCuts clean_cuts(std::string_view md, std::size_t limit) noexcept;
inline std::size_t clean_line_end(std::string_view md, std::size_t limit) noexcept {
  return clean_cuts(md, limit).line_end;
}

inline std::string _strip_markdown(std::string_view md) { return strip_markdown(md); }
inline std::string _strip_markdown(const std::string& md) { return strip_markdown(md); }
inline std::string _strip_markdown(const char* md) { return strip_markdown(md); }
inline std::string _strip_markdown(const Json& md) { return strip_markdown(md); }

}  // namespace ovra::chat
