#include "chat/answer_reader.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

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

void AnswerReader::feed_buffer(std::string& bytes) {
  if (!failure_.empty()) {
    bytes.clear();
    return;
  }
  // Everything read so far is consumed: take the chunk over instead of
  // copying it, and hand back the old buffer for the next read to fill.
  if (pos_ == buf_.size()) {
    buf_.swap(bytes);
    bytes.clear();
    pos_ = 0;
    scanned_ = 0;
    return;
  }
  feed(std::string_view(bytes));
  bytes.clear();
}

void AnswerReader::feed(std::string_view bytes) {
  if (!failure_.empty()) return;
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
  const char* const data = buf_.data();
  const std::size_t size = buf_.size();
  const char* const from = data + pos_ + scanned_;
  const std::size_t left = size - pos_ - scanned_;
  // The nearest LF, then a CR before it: both scans stop at the line end, so
  // the buffer is looked at once however long it is.
  const auto* lf = static_cast<const char*>(std::memchr(from, '\n', left));
  const std::size_t before_lf = lf != nullptr ? static_cast<std::size_t>(lf - from) : left;
  const auto* cr = static_cast<const char*>(std::memchr(from, '\r', before_lf));
  if (const char* hit = cr != nullptr ? cr : lf) {
    std::string_view line(data + pos_, static_cast<std::size_t>(hit - (data + pos_)));
    if (line.size() > kMaxLineBytes) return line_too_long();
    // CRLF: the LF after a CR would only make an empty line, which the line
    // rules skip anyway, so treating both as ends gives the same values.
    pos_ = static_cast<std::size_t>(hit - data) + 1;
    scanned_ = 0;
    return line;
  }
  scanned_ = size - pos_;
  // Whatever comes next, this line is already too long: stop holding it.
  if (scanned_ > kMaxLineBytes) return line_too_long();
  if (ended_ && pos_ < size) {
    std::string_view line(data + pos_, size - pos_);
    pos_ = size;
    scanned_ = 0;
    return line;
  }
  return std::nullopt;
}

bool AnswerReader::add_line(std::string_view line) {
  // Most lines are "data:" and text with nothing to replace or skip: their
  // piece is a slice of the line, appended without building a string.
  std::string_view v = text::trim_view(line);
  if (v.empty()) return false;
  if (v.substr(0, kDataPrefix.size()) == kDataPrefix) v = text::trim_view(v.substr(kDataPrefix.size()));
  if (v.find('<') == std::string_view::npos && v.find(kEscapedLineFeed) == std::string_view::npos) {
    append_piece(v);
    return true;
  }
  auto piece = piece_of_line(line);
  if (!piece) return false;
  append_piece(*piece);
  return true;
}

std::nullopt_t AnswerReader::line_too_long() {
  fail(fmt::format("a line of the event stream is longer than {} MiB", kMaxLineBytes >> 20));
  return std::nullopt;
}

void AnswerReader::fail(std::string why) {
  failure_ = std::move(why);
  // The unread bytes are of no further use; the answer so far stays.
  std::string().swap(buf_);
  pos_ = 0;
  scanned_ = 0;
}

bool AnswerReader::next_value() {
  if (!failure_.empty()) return false;
  while (auto line = take_line()) {
    const bool added = text::is_valid_utf8(*line) ? add_line(*line) : add_line(text::sanitize_utf8(*line));
    if (!failure_.empty()) return false;
    if (added) return true;
  }
  return false;
}

void AnswerReader::append_piece(std::string_view piece) {
  if (piece.size() > kMaxAnswerBytes - joined_.size()) {
    fail(fmt::format("the answer is longer than {} MiB", kMaxAnswerBytes >> 20));
    return;
  }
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
