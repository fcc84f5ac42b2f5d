#include "chat/tests/markdown_reference.hpp"

#include <array>
#include <memory>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/text.hpp"

namespace ovra::chat::reference {
namespace {

// White space for these patterns: every character that text::is_space
// accepts. PCRE2's own \s differs on U+001C..U+001F and U+180E, and trimming
// elsewhere in the system uses this set, so the patterns spell it out.
#define WS "\\t\\n\\x{0B}\\f\\r\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// Guards against runaway backtracking; far above what the patterns need on
// answers of many megabytes.
constexpr uint32_t kMatchLimit = 100'000'000;

class Pattern {
 public:
  Pattern(const char* pattern, uint32_t options) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    // "^" and "$" in multi-line mode see only LF as a line end.
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE err_off = 0;
    // ALT_CIRCUMFLEX: a multi-line "^" also matches after a final LF.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_CIRCUMFLEX | options, &err, &err_off, cc);
    pcre2_compile_context_free(cc);
    if (code_ != nullptr) jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  const pcre2_code* code() const noexcept { return code_; }
  bool jit() const noexcept { return jit_; }

 private:
  pcre2_code* code_ = nullptr;
  bool jit_ = false;
};

struct Patterns {
  Pattern fence{"```[\\s\\S]*?```", 0};
  Pattern fence_close{"\\n?```$", 0};
  Pattern fence_open{"^```\\w*\\n?", 0};
  Pattern inline_code{"`([^`]+)`", 0};
  Pattern link{"\\[([^\\]]+)\\]\\([^)]+\\)", 0};
  Pattern bold_star{"\\*\\*([^*]+)\\*\\*", 0};
  Pattern bold_under{"__([^_]+)__", 0};
  Pattern italic_star{"\\*([^*]+)\\*", 0};
  Pattern italic_under{"_([^_]+)_", 0};
  Pattern heading{"^#{1,6}[" WS "]+", PCRE2_MULTILINE};
  Pattern quote{"^>[" WS "]*", PCRE2_MULTILINE};
  Pattern bullet{"^[" WS "]*[-*+][" WS "]+", PCRE2_MULTILINE};
  Pattern numbered{"^[" WS "]*\\d+\\.[" WS "]+", PCRE2_MULTILINE};
  Pattern rule{"^[-*_]{2,}[" WS "]*$", PCRE2_MULTILINE};
  Pattern blank_run{"\\n{3,}", 0};
};

// Compiled once per process; construction of a function-local static is
// thread-safe, and compiled patterns are read-only afterwards.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Per-thread matching resources: a JIT stack may not be shared by threads
// matching at once.
struct ThreadMatch {
  pcre2_match_context* ctx = nullptr;
  pcre2_jit_stack* stack = nullptr;
  ThreadMatch() {
    ctx = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(ctx, kMatchLimit);
    stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (stack != nullptr) pcre2_jit_stack_assign(ctx, nullptr, stack);
  }
  ~ThreadMatch() {
    pcre2_match_context_free(ctx);
    if (stack != nullptr) pcre2_jit_stack_free(stack);
  }
};

ThreadMatch& thread_match() {
  thread_local ThreadMatch m;
  return m;
}

struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const Pattern& p) : md(pcre2_match_data_create_from_pattern(p.code(), nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// Subjects are valid UTF-8 (checked once on entry, and every replacement is
// made of whole characters), so the per-call UTF check, which would rescan
// the rest of the text on every match, is skipped.
int match_at(const Pattern& p, std::string_view s, std::size_t offset, pcre2_match_data* md) {
  auto& tm = thread_match();
  const auto subject = reinterpret_cast<PCRE2_SPTR>(s.data());
  int rc = pcre2_match(p.code(), subject, s.size(), offset, PCRE2_NO_UTF_CHECK, md, tm.ctx);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT && p.jit()) {
    rc = pcre2_match(p.code(), subject, s.size(), offset, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, md, tm.ctx);
  }
  return rc;
}

// Replaces matches left to right without rescanning replaced text, like a
// global substitution. `repl(out, subject, ovector)` appends the replacement.
// On a matching error (limit reached) the rest of the text stays as it is.
template <typename Repl>
std::string substitute(const Pattern& p, const std::string& s, Repl&& repl, bool once = false) {
  if (p.code() == nullptr) return s;
  MatchData data(p);
  if (data.md == nullptr) return s;
  std::string out;
  std::size_t copied = 0;
  std::size_t offset = 0;
  bool any = false;
  while (offset <= s.size()) {
    const int rc = match_at(p, s, offset, data.md);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
    if (!any) {
      out.reserve(s.size());
      any = true;
    }
    out.append(s, copied, ov[0] - copied);
    repl(out, s, ov);
    copied = ov[1];
    if (once) break;
    if (ov[1] > ov[0]) {
      offset = ov[1];
    } else {
      // An empty match: step over one character before trying again.
      if (ov[1] >= s.size()) break;
      std::size_t next = ov[1];
      text::decode_one(s, next);
      out.append(s, ov[1], next - ov[1]);
      copied = offset = next;
    }
  }
  if (!any) return s;
  out.append(s, copied, std::string::npos);
  return out;
}

std::string replace_with(const Pattern& p, const std::string& s, std::string_view replacement, bool once = false) {
  return substitute(
      p, s, [&](std::string& out, const std::string&, const PCRE2_SIZE*) { out.append(replacement); }, once);
}

std::string replace_with_group(const Pattern& p, const std::string& s) {
  return substitute(p, s, [](std::string& out, const std::string& subject, const PCRE2_SIZE* ov) {
    if (ov[2] != PCRE2_UNSET) out.append(subject, ov[2], ov[3] - ov[2]);
  });
}

// A fenced block loses its closing fence (with one line feed before it), then
// its opening fence with the language tag and one line feed after it.
std::string unfence(const Patterns& ps, const std::string& block) {
  std::string b = replace_with(ps.fence_close, block, "", true);
  return replace_with(ps.fence_open, b, "", true);
}

}  // namespace

std::string strip_markdown(std::string_view md) {
  if (md.empty()) return "";
  const Patterns& ps = patterns();
  std::string s = text::is_valid_utf8(md) ? std::string(md) : text::sanitize_utf8(md);

  s = substitute(ps.fence, s, [&](std::string& out, const std::string& subject, const PCRE2_SIZE* ov) {
    out.append(unfence(ps, subject.substr(ov[0], ov[1] - ov[0])));
  });
  s = replace_with_group(ps.inline_code, s);
  s = replace_with_group(ps.link, s);
  s = replace_with_group(ps.bold_star, s);
  s = replace_with_group(ps.bold_under, s);
  s = replace_with_group(ps.italic_star, s);
  s = replace_with_group(ps.italic_under, s);
  s = replace_with(ps.heading, s, "");
  s = replace_with(ps.quote, s, "");
  s = replace_with(ps.bullet, s, "");
  s = replace_with(ps.numbered, s, "");
  s = replace_with(ps.rule, s, "");
  s = replace_with(ps.blank_run, s, "\n\n");
  return text::trim(s);
}

}  // namespace ovra::chat::reference
