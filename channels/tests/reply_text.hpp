// Texts the channels' reply tests build answers from and compare replies
// with: the splitters cut at line ends and trim, so what must survive a cut
// is everything but line ends and spaces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ovra::test {

// A text transform that leaves the text as it is.
inline std::string same(const std::string& s) { return s; }

// `n` lines of `width` characters and a line end each: the prefix and the
// line's number, a space, then 'x' up to the width.
inline std::string lines(int n, std::size_t width, const std::string& prefix = "line") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string l = prefix + std::to_string(i) + " ";
    l += std::string(width > l.size() ? width - l.size() : 0, 'x');
    out += l + "\n";
  }
  return out;
}

// The text without its line ends and spaces.
inline std::string without_space(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\n' && c != ' ') out += c;
  return out;
}

}  // namespace ovra::test
