// Unicode-aware text helpers over UTF-8 std::string.
//
// Everything here is total: invalid UTF-8 never throws or crashes; each bad
// byte is read as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ovra::text {

// White space as a Unicode-aware isspace sees it: U+0009..U+000D,
// U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. U+200B (zero-width space) is not.
bool is_space(char32_t cp) noexcept;

// Decodes one code point at `pos`, advancing `pos`. A malformed or truncated
// sequence yields U+FFFD and consumes exactly one byte.
char32_t decode_one(std::string_view s, std::size_t& pos) noexcept;
void append_utf8(std::string& out, char32_t cp);

std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

// Replaces every invalid byte with U+FFFD; valid input comes back unchanged.
std::string sanitize_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s) noexcept;

// Strips Unicode white space at both ends.
std::string trim(std::string_view s);
std::string_view trim_view(std::string_view s) noexcept;

// Length in code points.
std::size_t length(std::string_view s) noexcept;
// The first `n` code points (the whole text when it is shorter).
std::string prefix(std::string_view s, std::size_t n);
// The whole text when it has at most `n` code points, else its first `n`
// code points followed by `ellipsis`.
std::string shorten(std::string_view s, std::size_t n, std::string_view ellipsis = "..");

std::string rstrip_char(std::string_view s, char c);
bool starts_with(std::string_view s, std::string_view p) noexcept;
bool ends_with(std::string_view s, std::string_view p) noexcept;
std::string to_lower_ascii(std::string_view s);

}  // namespace ovra::text
