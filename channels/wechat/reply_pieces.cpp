/*
 * Hands the answer and both limits to the shared split_reply, with TextMeasure::characters so
 * max_chars counts characters, not bytes.
 */
#include "channels/wechat/reply_pieces.hpp"

namespace ovra::channels::wechat {

std::vector<std::string> reply_pieces(std::string_view answer, const StripFn& strip, std::size_t max_chars,
                                      std::size_t max_pieces) {
  return split_reply(answer, strip, PieceLimits{max_chars, max_pieces, TextMeasure::characters});
}

}  // namespace ovra::channels::wechat
