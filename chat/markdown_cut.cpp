/*
 * Finds the last places before a limit where a Markdown text can be split, walking its whole lines
 * from the start and remembering the newest fit one.
 */
#include <algorithm>
#include <cctype>

#include "chat/markdown.hpp"

namespace ovra::chat {

std::string_view without_indent(std::string_view line) noexcept {
  std::size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  return line.substr(i);
}

bool is_code_fence(std::string_view line) noexcept {
  const std::string_view l = without_indent(line);
  return l.rfind("```", 0) == 0 || l.rfind("~~~", 0) == 0;
}

namespace {

bool is_blank(std::string_view s) noexcept {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

CleanCuts clean_cuts(std::string_view md, std::size_t limit) noexcept {
  limit = std::min(limit, md.size());
  CleanCuts cuts;
  std::size_t pos = 0;
  bool in_fence = false, text_before = false;
  while (pos < limit) {
    const std::size_t nl = md.find('\n', pos);
    if (nl == std::string_view::npos || nl >= limit) break;
    const std::string_view line = md.substr(pos, nl + 1 - pos);
    if (is_code_fence(line)) in_fence = !in_fence;
    pos = nl + 1;
    const bool blank = is_blank(line);
    text_before = text_before || !blank;
    // The fence flag has already flipped here, so a closing fence line can give a cut and an
    // opening one cannot. For "a\n\nb" with limit 4 both cuts are 3, as "b" has no line feed yet.
    if (in_fence || without_indent(line).rfind('|', 0) == 0 || !text_before) continue;
    cuts.line_end = pos;
    if (blank) cuts.blank_line_end = pos;
  }
  return cuts;
}

}  // namespace ovra::chat
