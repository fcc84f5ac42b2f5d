// A long answer as the texts that iLink delivers whole: pieces of at most
// WECHAT_MAX_TEXT_CHARS characters, cut at paragraph or line ends and never
// inside a fenced code block unless that block alone is too long, at most
// WECHAT_MAX_REPLIES of them (the shared splitter, channels/reply_pieces.*,
// counting characters).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "channels/reply_pieces.hpp"

namespace ovra::channels::wechat {

// iLink cuts longer texts silently (above about 2,000 characters) or refuses
// them (ret -2 from about 5,000): reported by users of other clients, not
// documented.
inline constexpr std::size_t WECHAT_MAX_TEXT_CHARS = 2000;
// About 10 replies per user message are delivered, then ret -2 until the
// user writes again (reported).
inline constexpr std::size_t WECHAT_MAX_REPLIES = 10;

// Splits the Markdown `answer` into pieces, strips each with `strip` and
// drops pieces that are blank after stripping. Lengths count characters of
// the stripped text.
std::vector<std::string> reply_pieces(std::string_view answer, const StripFn& strip,
                                      std::size_t max_chars = WECHAT_MAX_TEXT_CHARS,
                                      std::size_t max_pieces = WECHAT_MAX_REPLIES);

}  // namespace ovra::channels::wechat
