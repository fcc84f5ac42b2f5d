#include "channels/reply_pieces.hpp"

#include "common/text.hpp"

namespace ovra::channels {

namespace {

// What one code point at `pos` (advanced past it) counts.
std::size_t cost_of(std::string_view s, std::size_t& pos, TextMeasure measure) noexcept {
  const std::size_t start = pos;
  const char32_t cp = text::decode_one(s, pos);
  if (measure == TextMeasure::characters) return 1;
  switch (cp) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
    default: break;
  }
  if (cp < 0x20) return 6;  // \u00XX
  // A bad byte goes out as U+FFFD.
  if (cp == 0xFFFD && pos - start == 1) return 3;
  return pos - start;
}

// The longest prefix of `s` that counts at most `n`, whole code points only;
// at least one code point of a non-empty `s`, so that cutting always moves on.
std::string_view prefix_of(std::string_view s, std::size_t n, TextMeasure measure) noexcept {
  std::size_t pos = 0, used = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    const std::size_t c = cost_of(s, next, measure);
    if (used + c > n && pos > 0) break;
    used += c;
    pos = next;
    if (used >= n) break;
  }
  return s.substr(0, pos);
}

bool is_fence(std::string_view line) {
  const std::string_view t = text::trim_view(line);
  return text::starts_with(t, "```") || text::starts_with(t, "~~~");
}

// Lines of the answer with their line ends, a fenced block (fences
// included) kept as one unit; `paragraph_end` marks a blank line.
struct Unit {
  std::string_view text;
  bool paragraph_end = false;
};

std::vector<Unit> units_of(std::string_view s) {
  std::vector<Unit> out;
  std::size_t pos = 0;
  std::size_t fence_start = std::string_view::npos;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    const std::string_view line = s.substr(pos, end - pos);
    if (fence_start != std::string_view::npos) {
      if (is_fence(line)) {
        out.push_back({s.substr(fence_start, end - fence_start), false});
        fence_start = std::string_view::npos;
      }
    } else if (is_fence(line)) {
      fence_start = pos;
    } else {
      out.push_back({line, text::trim_view(line).empty()});
    }
    pos = end;
  }
  // An unclosed fence runs to the end of the answer, as Markdown reads it.
  if (fence_start != std::string_view::npos) out.push_back({s.substr(fence_start), false});
  return out;
}

struct Cutter {
  std::size_t max;
  TextMeasure measure;
  std::vector<std::string>& raw;
  std::string piece;
  std::size_t piece_len = 0;

  std::size_t length(std::string_view s) const noexcept { return measured_length(s, measure); }

  void flush() {
    raw.push_back(std::move(piece));
    piece.clear();
    piece_len = 0;
  }

  // Appends `s` to the piece in progress, flushing full pieces: at line ends
  // where possible, at code point boundaries inside a line longer than a
  // piece.
  void append_cut(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
      std::size_t nl = s.find('\n', pos);
      const std::size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
      std::string_view line = s.substr(pos, end - pos);
      pos = end;
      std::size_t len = length(line);
      if (piece_len + len > max && !piece.empty()) flush();
      while (len > max) {
        const std::string_view head = prefix_of(line, max, measure);
        line.remove_prefix(head.size());
        len -= length(head);
        raw.emplace_back(head);
      }
      piece.append(line);
      piece_len += len;
    }
  }
};

}  // namespace

std::size_t measured_length(std::string_view s, TextMeasure measure) noexcept {
  if (measure == TextMeasure::characters) return text::length(s);
  std::size_t pos = 0, n = 0;
  while (pos < s.size()) n += cost_of(s, pos, measure);
  return n;
}

std::vector<std::string> split_reply(std::string_view answer, const StripFn& strip, const PieceLimits& limits) {
  const std::size_t max = limits.max_length > 0 ? limits.max_length : 1;
  const std::size_t max_pieces = limits.max_pieces > 0 ? limits.max_pieces : 1;
  const TextMeasure measure = limits.measure;
  // Packed by the length of the Markdown, which stripping only shortens;
  // a piece that still comes out too long is cut again below.
  std::vector<std::string> raw;
  Cutter cut{max, measure, raw};
  std::size_t paragraph_cut = 0;  // bytes of the piece up to its last blank line
  std::size_t paragraph_len = 0;
  for (const Unit& u : units_of(answer)) {
    const std::size_t len = measured_length(u.text, measure);
    while (cut.piece_len + len > max && !cut.piece.empty()) {
      // Prefer the last paragraph end when it keeps the piece at least half
      // full, else the end of the previous line.
      if (paragraph_cut > 0 && paragraph_len * 2 >= max) {
        raw.push_back(cut.piece.substr(0, paragraph_cut));
        cut.piece.erase(0, paragraph_cut);
        cut.piece_len -= paragraph_len;
      } else {
        cut.flush();
      }
      paragraph_cut = paragraph_len = 0;
    }
    if (len > max) {
      cut.append_cut(u.text);
      paragraph_cut = paragraph_len = 0;
      continue;
    }
    cut.piece.append(u.text);
    cut.piece_len += len;
    if (u.paragraph_end) {
      paragraph_cut = cut.piece.size();
      paragraph_len = cut.piece_len;
    }
  }
  if (!cut.piece.empty()) cut.flush();

  std::vector<std::string> out;
  for (const auto& r : raw) {
    std::string s = text::trim(strip(r));
    if (s.empty()) continue;
    if (measured_length(s, measure) <= max) {
      out.push_back(std::move(s));
      continue;
    }
    std::vector<std::string> again;
    Cutter recut{max, measure, again};
    recut.append_cut(s);
    if (!recut.piece.empty()) recut.flush();
    for (auto& a : again)
      if (std::string t = text::trim(a); !t.empty()) out.push_back(std::move(t));
  }

  if (out.size() > max_pieces) {
    out.resize(max_pieces);
    std::string& last = out.back();
    const std::string note = "\n" + std::string(ANSWER_SHORTENED_NOTE);
    const std::size_t note_len = measured_length(note, measure);
    const std::size_t room = max > note_len ? max - note_len : 0;
    last = std::string(room > 0 ? prefix_of(last, room, measure) : std::string_view()) + note;
  }
  return out;
}

}  // namespace ovra::channels
