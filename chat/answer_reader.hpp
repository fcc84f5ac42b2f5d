// Turns the body of the chat service's event stream into the growing answer.
//
// No I/O here: bytes go in as they arrive, in pieces of any size, and each
// complete line yields at most one value. The work per line is proportional
// to the line: the answer grows by appending, and its trimmed form is kept as
// a range of the buffer rather than recomputed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::chat {

// The service sends an answer as many short lines; these bound what a
// stream that never ends a line, or never ends, can make us hold.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;    // one stream line
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{4} << 20;  // the answer text

// The piece that one stream line adds to the answer, or nullopt when the line
// is skipped (blank, or a whole <think>...</think>-style line). Applies, in
// order: trim; drop a "data:" prefix and trim again; "\x0A" (upper-case A)
// becomes a line feed; skip lines that hold a whole tag pair; remove every
// "<data>" and "</data>". `line` must be valid UTF-8 and hold no line end.
std::optional<std::string> piece_of_line(std::string_view line);

class AnswerReader {
 public:
  // Appends body bytes. Lines end at LF, CR or CRLF, wherever the bytes were
  // split.
  void feed(std::string_view bytes);
  // The same; takes the bytes over when everything before is consumed, and
  // leaves `bytes` empty (with a buffer to reuse) in every case.
  void feed_buffer(std::string& bytes);
  // The body is over: a last line without a line end counts as a line.
  void end_of_body();

  // Consumes complete lines until one adds a piece; true when that happened
  // (answer() is then the new value), false when no complete line is left
  // or the stream has failed.
  bool next_value();

  // Why the stream cannot be read further, "" while it can: a line longer
  // than kMaxLineBytes (with or without its line end) or an answer that
  // would grow past kMaxAnswerBytes. Values produced before stay valid;
  // bytes fed afterwards are dropped.
  const std::string& failure() const noexcept { return failure_; }

  // The concatenation of all pieces so far, trimmed. Valid until the next
  // call of next_value().
  std::string_view answer() const noexcept;

 private:
  std::optional<std::string_view> take_line();
  std::nullopt_t line_too_long();
  void fail(std::string why);
  bool add_line(std::string_view line);
  void append_piece(std::string_view piece);

  std::string buf_;         // raw bytes not yet consumed (from pos_)
  std::size_t pos_ = 0;     // start of the first unconsumed line
  std::size_t scanned_ = 0; // bytes from pos_ known to hold no line end
  bool ended_ = false;

  std::string joined_;          // every piece, back to back
  std::size_t begin_ = std::string::npos;  // first non-space byte, npos if none
  std::size_t end_ = 0;         // one past the last non-space character

  std::string failure_;
};

}  // namespace ovra::chat
