#include "channels/wechat/reply_pieces.hpp"

#include "common/text.hpp"

namespace ovra::channels::wechat {

namespace {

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

// Appends `s` to the piece in progress, flushing full pieces to `raw`: at
// line ends where possible, by characters inside a line longer than a piece.
void append_cut(std::string_view s, std::size_t max_chars, std::vector<std::string>& raw, std::string& piece,
                std::size_t& piece_len) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    std::string_view line = s.substr(pos, end - pos);
    pos = end;
    std::size_t len = text::length(line);
    if (piece_len + len > max_chars && !piece.empty()) {
      raw.push_back(std::move(piece));
      piece.clear();
      piece_len = 0;
    }
    while (len > max_chars) {
      std::string head = text::prefix(line, max_chars);
      line.remove_prefix(head.size());
      len -= max_chars;
      raw.push_back(std::move(head));
    }
    piece.append(line);
    piece_len += len;
  }
}

}  // namespace

std::vector<std::string> reply_pieces(std::string_view answer, const StripFn& strip, std::size_t max_chars,
                                      std::size_t max_pieces) {
  if (max_chars == 0) max_chars = 1;
  if (max_pieces == 0) max_pieces = 1;
  // Packed by the length of the Markdown, which stripping only shortens;
  // a piece that still comes out too long is cut again below.
  std::vector<std::string> raw;
  std::string piece;
  std::size_t piece_len = 0;
  std::size_t paragraph_cut = 0;  // bytes of `piece` up to its last blank line
  std::size_t paragraph_len = 0;
  for (const Unit& u : units_of(answer)) {
    const std::size_t len = text::length(u.text);
    while (piece_len + len > max_chars && !piece.empty()) {
      // Prefer the last paragraph end when it keeps the piece at least half
      // full, else the end of the previous line.
      if (paragraph_cut > 0 && paragraph_len * 2 >= max_chars) {
        raw.push_back(piece.substr(0, paragraph_cut));
        piece.erase(0, paragraph_cut);
        piece_len -= paragraph_len;
      } else {
        raw.push_back(std::move(piece));
        piece.clear();
        piece_len = 0;
      }
      paragraph_cut = paragraph_len = 0;
    }
    if (len > max_chars) {
      append_cut(u.text, max_chars, raw, piece, piece_len);
      paragraph_cut = paragraph_len = 0;
      continue;
    }
    piece.append(u.text);
    piece_len += len;
    if (u.paragraph_end) {
      paragraph_cut = piece.size();
      paragraph_len = piece_len;
    }
  }
  if (!piece.empty()) raw.push_back(std::move(piece));

  std::vector<std::string> out;
  for (const auto& r : raw) {
    std::string s = text::trim(strip(r));
    if (s.empty()) continue;
    if (text::length(s) <= max_chars) {
      out.push_back(std::move(s));
      continue;
    }
    std::vector<std::string> again;
    std::string rest;
    std::size_t rest_len = 0;
    append_cut(s, max_chars, again, rest, rest_len);
    if (!rest.empty()) again.push_back(std::move(rest));
    for (auto& a : again)
      if (std::string t = text::trim(a); !t.empty()) out.push_back(std::move(t));
  }

  if (out.size() > max_pieces) {
    out.resize(max_pieces);
    std::string& last = out.back();
    const std::string note = "\n" + std::string(ANSWER_SHORTENED_NOTE);
    const std::size_t room = max_chars > text::length(note) ? max_chars - text::length(note) : 0;
    last = text::prefix(last, room) + note;
  }
  return out;
}

}  // namespace ovra::channels::wechat
