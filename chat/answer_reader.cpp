#include "chat/answer_reader.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/text.hpp"

namespace ovra::chat {
namespace {

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kEscapedLineFeed = "\\x0A";

struct TagPair {
  std::string_view open;
  std::string_view close;
};

// Lines that carry one of these pairs whole are the service's side channels
// (reasoning, cards, references, usage...), not answer text.
constexpr std::array<TagPair, 8> kSkippedPairs{{
    {"<think>", "</think>"},
    {"<card>", "</card>"},
    {"<refer>", "</refer>"},
    {"<suggest>", "</suggest>"},
    {"<log>", "</log>"},
    {"<table>", "</table>"},
    {"<id>", "</id>"},
    {"<token_consume>", "</token_consume>"},
}};

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t last = 0;
  for (; pos != std::string::npos; pos = s.find(from, last)) {
    out.append(s, last, pos - last);
    out.append(to);
    last = pos + from.size();
  }
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

// Whether `s` is well-formed UTF-8, with a fast path over ASCII runs: this
// runs on every stream line.
bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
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
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end - p < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

}  // namespace

std::optional<std::string> piece_of_line(std::string_view line) {
  std::string_view v = text::trim_view(line);
  if (v.empty()) return std::nullopt;
  if (v.substr(0, kDataPrefix.size()) == kDataPrefix) v = text::trim_view(v.substr(kDataPrefix.size()));
  std::string piece(v);
  replace_all(piece, kEscapedLineFeed, "\n");
  for (const auto& [open, close] : kSkippedPairs) {
    if (text::starts_with(piece, open) && text::ends_with(piece, close)) return std::nullopt;
  }
  replace_all(piece, "<data>", "");
  replace_all(piece, "</data>", "");
  return piece;
}

void AnswerReader::feed(std::string_view bytes) {
  // Drop consumed lines once they make up most of the buffer, so the buffer
  // stays about as large as the unread data.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

void AnswerReader::end_of_body() { ended_ = true; }

std::optional<std::string_view> AnswerReader::take_line() {
  const char* data = buf_.data();
  const std::size_t size = buf_.size();
  for (std::size_t i = pos_ + scanned_; i < size; ++i) {
    const char c = data[i];
    if (c == '\n' || c == '\r') {
      std::string_view line(data + pos_, i - pos_);
      // CRLF: the LF after a CR would only make an empty line, which the line
      // rules skip anyway, so treating both as ends gives the same values.
      pos_ = i + 1;
      scanned_ = 0;
      return line;
    }
  }
  scanned_ = size - pos_;
  if (ended_ && pos_ < size) {
    std::string_view line(data + pos_, size - pos_);
    pos_ = size;
    scanned_ = 0;
    return line;
  }
  return std::nullopt;
}

bool AnswerReader::next_value() {
  while (auto line = take_line()) {
    std::optional<std::string> piece;
    if (valid_utf8(*line)) {
      piece = piece_of_line(*line);
    } else {
      piece = piece_of_line(text::sanitize_utf8(*line));
    }
    if (piece) {
      append_piece(*piece);
      return true;
    }
  }
  return false;
}

void AnswerReader::append_piece(std::string_view piece) {
  const std::size_t offset = joined_.size();
  joined_.append(piece);
  // Only the piece's own ends are looked at: what lies between its first and
  // last non-space characters cannot move the trimmed range.
  const std::string_view content = text::trim_view(piece);
  if (content.empty()) return;
  const std::size_t first = offset + static_cast<std::size_t>(content.data() - piece.data());
  if (begin_ == std::string::npos) begin_ = first;
  end_ = first + content.size();
}

std::string_view AnswerReader::answer() const noexcept {
  if (begin_ == std::string::npos) return {};
  return std::string_view(joined_).substr(begin_, end_ - begin_);
}

}  // namespace ovra::chat
