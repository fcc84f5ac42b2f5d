// Feishu's size and rate limits as plain decisions: where a card's part of
// an answer ends, how a long text is cut into messages, and how long a
// rate-limited call waits.
#include <algorithm>
#include <optional>
#include <thread>

#include "channels/feishu/feishu.hpp"
#include "chat/markdown.hpp"
#include "common/log.hpp"

namespace ovra::channels::feishu {

namespace {

std::size_t escaped_byte(unsigned char c) noexcept {
  switch (c) {
    case '"':
    case '\\':
    case '\n':
    case '\r':
    case '\t':
    case '\b':
    case '\f':
      return 2;
    default:
      return c < 0x20 ? 6 : 1;
  }
}

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// The delimiter row under a table's header: pipes, dashes, colons and
// spaces, with at least one pipe and one dash.
bool is_table_delimiter(std::string_view line) noexcept {
  bool pipe = false, dash = false;
  for (char c : line) {
    if (c == '|') pipe = true;
    else if (c == '-') dash = true;
    else if (c != ':' && c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return pipe && dash;
}

}  // namespace

std::size_t json_escaped_size(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s) n += escaped_byte(c);
  return n;
}

namespace {

// Takes the line s[st.pos, end) into the card; the cut when the card ends
// before or inside it.
std::optional<std::size_t> take_line(CardFit::State& st, std::string_view s, std::size_t end, bool whole,
                                     std::size_t max_bytes, std::size_t max_tables) {
  const std::string_view line = s.substr(st.pos, end - st.pos);
  if (!st.in_fence && is_table_delimiter(line) && st.pos > 0) {
    // The table began on the line before: a card with too many tables
    // ends before that header.
    if (++st.tables > max_tables) return st.prev_start;
  }
  const std::size_t line_size = json_escaped_size(line);
  if (st.size + line_size > max_bytes) {
    if (st.last_clean_end > 0) return st.last_clean_end;
    if (st.last_line_end > 0) return st.last_line_end;
    // One line longer than a card: cut it between characters.
    std::size_t size = st.size;
    std::size_t cut = st.pos;
    while (cut < end && size + escaped_byte(static_cast<unsigned char>(s[cut])) <= max_bytes)
      size += escaped_byte(static_cast<unsigned char>(s[cut++]));
    while (cut > st.pos && cut < s.size() && is_continuation(static_cast<unsigned char>(s[cut]))) --cut;
    return cut;
  }
  st.size += line_size;
  if (chat::is_code_fence(line)) st.in_fence = !st.in_fence;
  st.prev_start = st.pos;
  st.pos = end;
  if (whole) {
    st.last_line_end = end;
    // Not inside a code block or a table, so both halves read as they
    // would whole.
    if (!st.in_fence && chat::without_indent(line).rfind('|', 0) != 0) st.last_clean_end = end;
  }
  return std::nullopt;
}

}  // namespace

std::size_t CardFit::fit(std::string_view s) {
  // A shorter text than seen before is not a continuation: start over.
  if (done_.pos > s.size()) done_ = State{};
  State st = done_;
  while (st.pos < s.size()) {
    const std::size_t nl = s.find('\n', st.pos);
    const bool whole = nl != std::string_view::npos;
    if (const auto cut = take_line(st, s, whole ? nl + 1 : s.size(), whole, max_bytes_, max_tables_)) return *cut;
    // Whole lines stay as they are in every later text.
    if (whole) done_ = st;
  }
  return s.size();
}

std::size_t card_fit(std::string_view s, std::size_t max_bytes, std::size_t max_tables) {
  return CardFit(max_bytes, max_tables).fit(s);
}

std::size_t card_cut(std::string_view s, std::size_t max_bytes, std::size_t max_tables) {
  const std::size_t fit = card_fit(s, max_bytes, max_tables);
  if (fit == 0) return 0;
  // Outside code blocks and tables where possible: this card and the next
  // then each read as they would whole.
  if (const std::size_t clean = chat::clean_line_end(s, fit); clean > 0) return clean;
  const std::size_t nl = s.rfind('\n', fit - 1);
  return nl == std::string_view::npos ? fit : nl + 1;
}

std::vector<std::string> split_text(std::string_view s, std::size_t max_bytes) {
  // {"text":"..."} around the escaped text.
  constexpr std::size_t kEnvelope = 11;
  const std::size_t budget = max_bytes > kEnvelope + 6 ? max_bytes - kEnvelope : 6;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t size = 0, pos = start, last_nl = std::string_view::npos;
    while (pos < s.size()) {
      const std::size_t b = escaped_byte(static_cast<unsigned char>(s[pos]));
      if (size + b > budget) break;
      size += b;
      if (s[pos] == '\n') last_nl = pos;
      ++pos;
    }
    if (pos < s.size()) {
      if (last_nl != std::string_view::npos && last_nl + 1 - start >= (pos - start) / 2) pos = last_nl + 1;
      while (pos > start + 1 && is_continuation(static_cast<unsigned char>(s[pos]))) --pos;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos;
  }
  return parts;
}

bool is_rate_limited(const ApiResult& r) noexcept {
  return !r.success &&
         (r.http_status == 429 || r.code == FEISHU_CODE_RATE_LIMITED || r.code == FEISHU_CODE_CHAT_RATE_LIMITED);
}

std::chrono::milliseconds rate_wait(const ApiResult& r, const FeishuOptions& options) noexcept {
  const auto wait = r.retry_after.value_or(options.rate_wait_default);
  return std::clamp(wait, std::chrono::milliseconds(0), options.rate_wait_max);
}

ApiResult with_rate_retry(const FeishuOptions& options, const std::function<ApiResult()>& call) {
  ApiResult r = call();
  for (int n = 0; n < options.rate_retries && is_rate_limited(r); ++n) {
    const auto wait = rate_wait(r, options);
    log::info("[Feishu] rate limited (code={} HTTP {}), trying again in {} ms", r.code, r.http_status, wait.count());
    if (options.sleep) options.sleep(wait);
    else std::this_thread::sleep_for(wait);
    r = call();
  }
  return r;
}

}  // namespace ovra::channels::feishu
