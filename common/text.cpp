/*
 * Decodes, encodes and checks UTF-8 held in byte strings, and builds trimming, counting and
 * cutting on top of that. The forward walks share one pattern: decode_one reads at an index and
 * moves it on by at least one byte, so the loops end on malformed input too. Repair is a round
 * trip through decode_one and append_utf8, taken only when is_valid_utf8 says no. The validator
 * and the decoder must accept the same sequences, so a change to one needs the matching change in
 * the other.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstring>

namespace ovra::text {

bool is_space(char32_t c) noexcept {
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The caller must ensure pos < s.size(), since the lead byte is read without a check. The lead
// byte fixes the length and the smallest code point allowed for it; each later byte then adds six
// bits. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
char32_t decode_one(std::string_view s, std::size_t& pos) noexcept {
  const auto n = s.size();
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) { ++pos; return b0; }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms of ASCII, and F5 upward would exceed U+10FFFF, so
  // neither range has a branch here.
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { ++pos; return 0xFFFD; }
  if (pos + len > n) { ++pos; return 0xFFFD; }
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    // Skipping only the lead byte lets the next call start at the byte that broke the sequence: E2
    // 41 gives U+FFFD and then 'A'.
    if ((b & 0xC0) != 0x80) { ++pos; return 0xFFFD; }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms pass the bit checks and are caught here: E0 80 80 yields 0, below the 0x800
  // minimum for three bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++pos; return 0xFFFD; }
  pos += len;
  return cp;
}

// Surrogates and values past U+10FFFF have no UTF-8 form, so they are written as U+FFFD, the bytes
// EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(decode_one(s, i));
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_valid_utf8(std::string_view s) noexcept {
  // Runs over whole answers and every stream line: ASCII goes eight bytes at
  // a time, and the byte ranges below are exactly what decode_one accepts.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
      // memcpy reads the word without needing p to be aligned, and the mask tests the top bit of
      // each byte, so byte order does not matter.
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char b0 = *p;
    if (b0 < 0x80) {
      ++p;
      continue;
    }
    int len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // Must come before p[1] is read, as the sequence may be cut off by the end of the text.
    if (end - p < len) return false;
    // The narrowed bounds do the work of decode_one's range check: E0 80 fails because 0x80 is
    // below 0xA0, while E0 A0 80 is U+0800, the first three-byte value.
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // A bad byte grows from one byte to three, so the slack covers four of them before the string
  // has to grow.
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) append_utf8(out, decode_one(s, i));
  return out;
}

// The result points into the caller's text and must not outlive it. Text of white space alone
// moves begin to the end and gives an empty view.
std::string_view trim_view(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_space(decode_one(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // The backward guess counts only if decoding from start ends exactly at end. For 61 E3 80 80,
    // start steps back to the E3 and U+3000 is removed whole; for 61 80 it lands on 'a', decoding
    // stops one byte short, and the last byte is judged alone.
    std::size_t probe = start;
    const char32_t c = decode_one(s, probe);
    if (probe != end) {
      // Not a well-formed final sequence: the last byte stands alone.
      start = end - 1;
      probe = start;
      if (!is_space(decode_one(s, probe))) break;
    } else if (!is_space(c)) {
      break;
    }
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

// Each malformed byte counts as one, which matches the number of code points sanitize_utf8 would
// produce.
std::size_t length(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) decode_one(s, i);
  return n;
}

// The cut falls where decode_one stopped, so a well-formed sequence is never split.
std::string prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) decode_one(s, i);
  return sanitize_utf8(s.substr(0, i));
}

// The ellipsis comes on top of the limit: "abcdef" with n = 3 and ".." gives "abc..", five
// characters.
std::string shorten(std::string_view s, std::size_t n, std::string_view ellipsis) {
  if (length(s) <= n) return sanitize_utf8(s);
  std::string out = prefix(s, n);
  out.append(ellipsis);
  return out;
}

std::string rstrip_char(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

bool starts_with(std::string_view s, std::string_view p) noexcept { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) noexcept {
  // The size test must come first: without it the subtraction would wrap and substr would throw
  // inside a noexcept function.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Bytes from 0x80 up are left alone, so multi-byte sequences survive and the locale plays no part.
std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

}  // namespace ovra::text
