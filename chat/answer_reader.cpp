#include "chat/answer_reader.hpp"

#include <array>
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
    if (text::is_valid_utf8(*line)) {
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
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::size_t at = pos;
    const char32_t cp = text::decode_one(piece, pos);
    if (!text::is_space(cp)) {
      if (begin_ == std::string::npos) begin_ = offset + at;
      end_ = offset + pos;
    }
  }
}

std::string_view AnswerReader::answer() const noexcept {
  if (begin_ == std::string::npos) return {};
  return std::string_view(joined_).substr(begin_, end_ - begin_);
}

}  // namespace ovra::chat
