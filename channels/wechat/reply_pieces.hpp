// A long answer as the texts that iLink delivers whole: pieces of at most
// WECHAT_MAX_TEXT_CHARS characters, cut at paragraph or line ends and never
// inside a fenced code block unless that block alone is too long, at most
// WECHAT_MAX_REPLIES of them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::channels::wechat {

// iLink cuts longer texts silently (above about 2,000 characters) or refuses
// them (ret -2 from about 5,000): reported by users of other clients, not
// documented.
inline constexpr std::size_t WECHAT_MAX_TEXT_CHARS = 2000;
// About 10 replies per user message are delivered, then ret -2 until the
// user writes again (reported).
inline constexpr std::size_t WECHAT_MAX_REPLIES = 10;
// Ends the last piece when the answer needed more pieces than that.
inline constexpr std::string_view ANSWER_SHORTENED_NOTE = "（回答过长，后续内容已省略）";

using StripFn = std::function<std::string(const std::string&)>;

// Splits the Markdown `answer` into pieces, strips each with `strip` and
// drops pieces that are blank after stripping. Lengths count characters of
// the stripped text.
std::vector<std::string> reply_pieces(std::string_view answer, const StripFn& strip,
                                      std::size_t max_chars = WECHAT_MAX_TEXT_CHARS,
                                      std::size_t max_pieces = WECHAT_MAX_REPLIES);

}  // namespace ovra::channels::wechat
