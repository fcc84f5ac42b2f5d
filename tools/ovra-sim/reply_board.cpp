/*
 * Keeps a bounded, ordered list of chat messages and serves it as JSON. Public calls take the
 * mutex and then use the private helpers, which expect it to be held. Whole messages are appended
 * as final, while growing replies are found again through a map from key to sequence number. When
 * the list is full, the oldest item leaves together with its key.
 */
#include "tools/ovra-sim/reply_board.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace ovra::sim {

// At least 1, since with 0 the loop in push would call front() on an empty deque.
ReplyBoard::ReplyBoard(std::size_t max_items, std::size_t max_text)
    : max_items_(std::max<std::size_t>(max_items, 1)), max_text_(max_text) {}

// The limit applies to the sanitized text, and text of exactly max_text_ is kept whole. `cut` is
// set afresh each time, so a shorter update clears it.
void ReplyBoard::set_text(BoardItem& item, std::string_view text) const {
  const std::string clean = text::sanitize_utf8(text);
  item.cut = text::length(clean) > max_text_;
  item.text = item.cut ? text::prefix(clean, max_text_) : clean;
}

BoardItem& ReplyBoard::push(std::string_view role, std::string_view kind, std::string_view text) {
  while (items_.size() >= max_items_) {
    const std::uint64_t gone = items_.front().seq;
    // Without this, keys of evicted items would pile up. A later update for such a key starts a
    // new item with a new seq.
    std::erase_if(keys_, [&](const auto& kv) { return kv.second == gone; });
    items_.pop_front();
  }
  BoardItem& item = items_.emplace_back();
  item.seq = next_seq_++;
  item.role = role;
  item.kind = kind;
  set_text(item, text);
  return item;
}

BoardItem* ReplyBoard::find(const std::string& key) {
  const auto k = keys_.find(key);
  if (k == keys_.end()) return nullptr;
  for (auto& item : items_)
    if (item.seq == k->second) return &item;
  return nullptr;
}

std::uint64_t ReplyBoard::add_user(std::string_view text) {
  std::lock_guard lock(mu_);
  BoardItem& item = push("user", "text", text);
  item.final = true;
  return item.seq;
}

void ReplyBoard::add_reply(std::string_view kind, std::string_view text) {
  std::lock_guard lock(mu_);
  BoardItem& item = push("bot", kind, text);
  item.final = true;
  item.updates = 1;
}

void ReplyBoard::update(const std::string& key, std::string_view kind, std::string_view text, bool final) {
  std::lock_guard lock(mu_);
  BoardItem* item = find(key);
  if (item == nullptr) {
    item = &push("bot", kind, "");
    // Recorded only after push, which assigns the seq.
    keys_[key] = item->seq;
  }
  set_text(*item, text);
  item->final = item->final || final;
  ++item->updates;
}

void ReplyBoard::finish(const std::string& key, std::string_view kind) {
  std::lock_guard lock(mu_);
  BoardItem* item = find(key);
  if (item == nullptr) {
    // An unknown key yields a final item with empty text, which the final reply counts skip.
    item = &push("bot", kind, "");
    keys_[key] = item->seq;
  }
  item->final = true;
}

std::size_t ReplyBoard::final_replies() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), [](const BoardItem& i) {
    return i.role == "bot" && i.final && i.kind != "ack" && !i.text.empty();
  }));
}

Json ReplyBoard::to_json() const {
  Json items = Json::array();
  std::lock_guard lock(mu_);
  std::size_t finals = 0;
  for (const auto& i : items_) {
    items.push_back(Json::object({{"seq", i.seq},
                                  {"role", i.role},
                                  {"kind", i.kind},
                                  {"text", i.text},
                                  {"final", i.final},
                                  {"updates", i.updates},
                                  {"cut", i.cut}}));
    // Repeats the test in final_replies, so change both together; calling that method here would
    // lock the non-recursive mu_ twice.
    finals += i.role == "bot" && i.final && i.kind != "ack" && !i.text.empty();
  }
  return Json::object({{"items", std::move(items)}, {"finalReplies", finals}});
}

}  // namespace ovra::sim
