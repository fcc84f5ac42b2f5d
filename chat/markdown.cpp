#include "chat/markdown.hpp"

#include <cstring>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/text.hpp"

// The steps are the regular-expression substitutions below, applied in this
// order to the whole text, each on the output of the one before:
//
//    1 "```[\s\S]*?```"          the block without its fences (see unfence)
//    2 "`([^`]+)`"               "\1"
//    3 "\[([^\]]+)\]\([^)]+\)"   "\1"
//    4 "\*\*([^*]+)\*\*"         "\1"
//    5 "__([^_]+)__"             "\1"
//    6 "\*([^*]+)\*"             "\1"
//    7 "_([^_]+)_"               "\1"
//    8 "^#{1,6}\s+"              ""     multi-line
//    9 "^>\s*"                   ""     multi-line
//   10 "^[\s]*[-*+]\s+"          ""     multi-line
//   11 "^[\s]*\d+\.\s+"          ""     multi-line
//   12 "^[-*_]{2,}\s*$"          ""     multi-line
//   13 "\n{3,}"                  "\n\n"
//
// then a trim. Running them through a regular-expression engine costs a full
// scan per step; here each step is a small scanner with the same leftmost,
// non-overlapping matches. Every character a pattern starts from is ASCII,
// and ASCII bytes never occur inside a multi-byte UTF-8 sequence, so the
// scanners look for those bytes with memchr and copy the text between
// matches whole. A step that finds nothing leaves the text as it is, without
// a copy. "\s" is text::is_space; the rare "\w" and non-ASCII "\d" go to
// PCRE2 with Unicode properties. chat/tests/markdown_reference.cpp keeps the
// substitutions themselves, and the tests compare the two on many generated
// inputs.

namespace ovra::chat {
namespace {

using Size = std::size_t;
constexpr Size npos = std::string::npos;

// ---- character classes ------------------------------------------------------

// Byte length of the white-space character at `i`, or 0.
Size space_at(const std::string& s, Size i) noexcept {
  if (i >= s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return ((b0 >= 0x09 && b0 <= 0x0D) || (b0 >= 0x1C && b0 <= 0x20)) ? 1 : 0;
  if (b0 != 0xC2 && b0 != 0xE1 && b0 != 0xE2 && b0 != 0xE3) return 0;
  Size pos = i;
  const char32_t cp = text::decode_one(s, pos);
  return text::is_space(cp) ? pos - i : 0;
}

Size skip_spaces(const std::string& s, Size i) noexcept {
  while (Size n = space_at(s, i)) i += n;
  return i;
}

class Pattern {
 public:
  explicit Pattern(const char* pattern) {
    int err = 0;
    PCRE2_SIZE err_off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &err, &err_off, nullptr);
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Length of the match that starts exactly at `at` in s[0, end), or npos.
  Size match_length(const std::string& s, Size at, Size end) const {
    if (code_ == nullptr) return npos;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (md == nullptr) return npos;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), end, at, PCRE2_NO_UTF_CHECK, md, nullptr);
    Size len = npos;
    if (rc >= 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      len = ov[1] - ov[0];
    }
    pcre2_match_data_free(md);
    return len;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const Pattern& word_run() {
  static const Pattern p("\\w*");
  return p;
}

const Pattern& digit_run() {
  static const Pattern p("\\d+");
  return p;
}

bool is_ascii_word(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// End of the run of "\w" characters from `i`, not beyond `end`.
Size skip_word(const std::string& s, Size i, Size end) {
  while (i < end && is_ascii_word(static_cast<unsigned char>(s[i]))) ++i;
  if (i < end && static_cast<unsigned char>(s[i]) >= 0x80) {
    const Size n = word_run().match_length(s, i, end);
    if (n != npos) i += n;
  }
  return i;
}

// End of the run of "\d" characters from `i`; `i` itself when none.
Size skip_digits(const std::string& s, Size i) {
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= '0' && c <= '9') {
      ++i;
    } else if (c >= 0x80) {
      const Size n = digit_run().match_length(s, i, s.size());
      if (n == npos || n == 0) break;
      i += n;
    } else {
      break;
    }
  }
  return i;
}

bool at_line_start(const std::string& s, Size p) noexcept { return p == 0 || s[p - 1] == '\n'; }

// ---- building the output only when something matches -----------------------

// Collects the output of one step: untouched stretches of the input are
// copied whole, and nothing is built when the step matches nowhere.
class Rewriter {
 public:
  Rewriter(const std::string& in, std::string& out) : in_(in), out_(out) {}
  // Replaces in[from, to) with `with`.
  void replace(Size from, Size to, std::string_view with) {
    if (!any_) {
      out_.clear();
      out_.reserve(in_.size());
      any_ = true;
    }
    out_.append(in_, copied_, from - copied_);
    out_.append(with);
    copied_ = to;
  }
  // Replaces in[from, to) with in[keep_from, keep_to).
  void keep(Size from, Size to, Size keep_from, Size keep_to) {
    replace(from, to, std::string_view(in_).substr(keep_from, keep_to - keep_from));
  }
  bool finish() {
    if (any_) out_.append(in_, copied_, npos);
    return any_;
  }

 private:
  const std::string& in_;
  std::string& out_;
  Size copied_ = 0;
  bool any_ = false;
};

// ---- the steps ----------------------------------------------------------------

// 1. A block from three backticks to the nearest following three loses its
// closing fence with one line feed before it ("\n?```$"), then its opening
// fence with the word characters after it and one line feed ("^```\w*\n?").
bool strip_fences(const std::string& s, std::string& out) {
  Rewriter w(s, out);
  for (Size open = s.find("```"); open != npos;) {
    const Size close = s.find("```", open + 3);
    if (close == npos) break;  // no block can close further on either
    const Size body_end = s[close - 1] == '\n' ? close - 1 : close;
    Size body = skip_word(s, open + 3, body_end);
    if (body < body_end && s[body] == '\n') ++body;
    w.keep(open, close + 3, body, body_end);
    open = s.find("```", close + 3);
  }
  return w.finish();
}

// 2, 6, 7. `mark`, one or more other characters, `mark` -> the characters.
bool strip_single(const std::string& s, char mark, std::string& out) {
  Rewriter w(s, out);
  for (Size i = s.find(mark); i != npos;) {
    const Size j = s.find(mark, i + 1);
    if (j == npos) break;
    if (j == i + 1) {  // nothing between: the second mark may open a span
      i = j;
      continue;
    }
    w.keep(i, j + 1, i + 1, j);
    i = s.find(mark, j + 1);
  }
  return w.finish();
}

// 4, 5. Two marks, one or more other characters, two marks -> the characters.
bool strip_double(const std::string& s, char mark, std::string& out) {
  const char pair[2] = {mark, mark};
  const std::string_view two(pair, 2);
  Rewriter w(s, out);
  for (Size i = s.find(two); i != npos;) {
    if (i + 2 >= s.size()) break;
    if (s[i + 2] == mark) {  // a third mark: the span can only start one later
      ++i;
      continue;
    }
    const Size j = s.find(mark, i + 2);
    if (j == npos) break;
    if (j + 1 < s.size() && s[j + 1] == mark) {
      w.keep(i, j + 2, i + 2, j);
      i = s.find(two, j + 2);
    } else {
      // No start before j+1 can close either: every one meets this lone mark.
      i = s.find(two, j + 1);
    }
  }
  return w.finish();
}

// 3. "[text](target)" -> "text".
bool strip_links(const std::string& s, std::string& out) {
  Rewriter w(s, out);
  for (Size i = s.find('['); i != npos;) {
    const Size j = s.find(']', i + 1);
    if (j == npos) break;
    if (j > i + 1 && j + 1 < s.size() && s[j + 1] == '(') {
      const Size k = s.find(')', j + 2);
      if (k == npos) break;
      if (k > j + 2) {
        w.keep(i, k + 1, i + 1, j);
        i = s.find('[', k + 1);
        continue;
      }
    }
    // Every start before j meets the same "]" and fails the same way.
    i = s.find('[', j + 1);
  }
  return w.finish();
}

// 8. "^#{1,6}\s+": one to six "#" at a line start, then white space.
bool strip_headings(const std::string& s, std::string& out) {
  Rewriter w(s, out);
  for (Size p = s.find('#'); p != npos;) {
    Size q = p;
    while (q < s.size() && s[q] == '#') ++q;
    if (at_line_start(s, p) && q - p <= 6 && space_at(s, q) > 0) {
      const Size e = skip_spaces(s, q);
      w.replace(p, e, "");
      p = s.find('#', e);
    } else {
      p = s.find('#', q);
    }
  }
  return w.finish();
}

// 9. "^>\s*": a ">" at a line start and the white space after it.
bool strip_quotes(const std::string& s, std::string& out) {
  Rewriter w(s, out);
  for (Size p = s.find('>'); p != npos;) {
    if (at_line_start(s, p)) {
      const Size e = skip_spaces(s, p + 1);
      w.replace(p, e, "");
      p = s.find('>', e);
    } else {
      p = s.find('>', p + 1);
    }
  }
  return w.finish();
}

// The next line start at or after `from`.
Size line_start_from(const std::string& s, Size from) {
  if (from == 0 || (from <= s.size() && s[from - 1] == '\n')) return from;
  const Size nl = s.find('\n', from);
  return nl == npos ? npos : nl + 1;
}

// 10, 11. White space from a line start (line feeds included), a list mark,
// white space. `mark_end(s, q)` gives the end of the mark at q, or npos.
template <typename MarkEnd>
bool strip_list_marks(const std::string& s, std::string& out, MarkEnd&& mark_end) {
  Rewriter w(s, out);
  for (Size p = 0; p != npos && p < s.size();) {
    const Size q = skip_spaces(s, p);
    const Size m = mark_end(s, q);
    if (m != npos && space_at(s, m) > 0) {
      const Size e = skip_spaces(s, m);
      w.replace(p, e, "");
      p = line_start_from(s, e);
    } else {
      // Line starts up to q skip the same white space to the same q.
      const Size nl = s.find('\n', q);
      p = nl == npos ? npos : nl + 1;
    }
  }
  return w.finish();
}

Size bullet_end(const std::string& s, Size q) {
  if (q < s.size() && (s[q] == '-' || s[q] == '*' || s[q] == '+')) return q + 1;
  return npos;
}

Size number_end(const std::string& s, Size q) {
  const Size d = skip_digits(s, q);
  if (d == q || d >= s.size() || s[d] != '.') return npos;
  return d + 1;
}

bool is_rule_mark(char c) noexcept { return c == '-' || c == '*' || c == '_'; }

// 12. "^[-*_]{2,}\s*$": a line of two or more rule marks and white space.
// The white space may run over line feeds; the match ends at the end of
// the text or just before the last line feed that it reaches.
bool strip_rules(const std::string& s, std::string& out) {
  Rewriter w(s, out);
  for (Size p = 0; p != npos && p < s.size();) {
    Size q = p;
    while (q < s.size() && is_rule_mark(s[q])) ++q;
    Size e = npos;
    if (q - p >= 2) {
      const Size ws_end = skip_spaces(s, q);
      if (ws_end == s.size()) {
        e = ws_end;
      } else if (ws_end > q) {
        const Size nl = s.rfind('\n', ws_end - 1);
        if (nl != npos && nl >= q) e = nl;
      }
    }
    if (e != npos) {
      w.replace(p, e, "");
      p = line_start_from(s, e);
    } else {
      const Size nl = s.find('\n', p);
      p = nl == npos ? npos : nl + 1;
    }
  }
  return w.finish();
}

// 13. Three or more line feeds -> two.
bool squeeze_blank_lines(const std::string& s, std::string& out) {
  Rewriter w(s, out);
  for (Size p = s.find("\n\n\n"); p != npos;) {
    Size e = p + 3;
    while (e < s.size() && s[e] == '\n') ++e;
    w.replace(p, e, "\n\n");
    p = s.find("\n\n\n", e);
  }
  return w.finish();
}

// Whether any of `chars` occurs: one memchr each (find_first_of walks byte
// by byte).
bool has_any(const std::string& s, std::string_view chars) {
  for (const char c : chars)
    if (std::memchr(s.data(), c, s.size()) != nullptr) return true;
  return false;
}

// Working buffers above this size are not kept between calls.
constexpr Size kKeptBuffer = 8 * 1024 * 1024;

}  // namespace

std::string strip_markdown(std::string_view md) {
  if (md.empty()) return "";
  // The steps take turns writing into two buffers that each thread keeps
  // between calls: fresh megabyte buffers per step would cost more in page
  // faults than the steps themselves.
  thread_local std::string s, next;
  if (text::is_valid_utf8(md)) s.assign(md);
  else s = text::sanitize_utf8(md);
  auto step = [&](bool changed) {
    if (changed) s.swap(next);
  };

  // Steps that start by looking for their character cost one memchr when it
  // is absent; the line-start steps are skipped unless a mark can occur.
  step(strip_fences(s, next));
  step(strip_single(s, '`', next));
  step(strip_links(s, next));
  step(strip_double(s, '*', next));
  step(strip_double(s, '_', next));
  step(strip_single(s, '*', next));
  step(strip_single(s, '_', next));
  step(strip_headings(s, next));
  step(strip_quotes(s, next));
  if (has_any(s, "-*+")) step(strip_list_marks(s, next, bullet_end));
  if (s.find('.') != npos) step(strip_list_marks(s, next, number_end));
  if (has_any(s, "-*_")) step(strip_rules(s, next));
  step(squeeze_blank_lines(s, next));
  std::string result = text::trim(s);
  for (std::string* buffer : {&s, &next}) {
    if (buffer->capacity() > kKeptBuffer) std::string().swap(*buffer);
  }
  return result;
}

std::string strip_markdown(const std::string& md) { return strip_markdown(std::string_view(md)); }
std::string strip_markdown(const char* md) { return md == nullptr ? "" : strip_markdown(std::string_view(md)); }

std::string strip_markdown(const Json& md) {
  if (!md.is_string()) return "";
  return strip_markdown(std::string_view(md.get_ref<const std::string&>()));
}

}  // namespace ovra::chat
