// What one simulated platform saw of a conversation: the messages its user
// wrote and the bot's replies as the platform received them. A reply that
// grows (a WeCom stream, a Feishu or DingTalk card) is one item, keyed by the
// platform's own id for it, updated in place until it is final.
//
// Bounded: at most `max_items` items (the oldest go first) and at most
// `max_text` code points of text per item. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ovra::sim {

struct BoardItem {
  std::uint64_t seq = 0;
  std::string role;  // "user" or "bot"
  std::string kind;  // "text", "stream", "card", "ack"
  std::string text;
  bool final = false;
  int updates = 0;  // how many times the platform received this reply
  bool cut = false; // text was longer than the board keeps
};

class ReplyBoard {
 public:
  explicit ReplyBoard(std::size_t max_items = 60, std::size_t max_text = 20000);

  // A message written by the platform's user; returns its seq.
  std::uint64_t add_user(std::string_view text);
  // A reply that arrives whole.
  void add_reply(std::string_view kind, std::string_view text);
  // A growing reply: creates the item for `key` on its first sight, replaces
  // its text, and marks it final when `final` (a final item stays final).
  void update(const std::string& key, std::string_view kind, std::string_view text, bool final);
  // Marks the reply for `key` final, keeping its text.
  void finish(const std::string& key, std::string_view kind);

  // {"items": [...], "finalReplies": n}: items oldest first.
  Json to_json() const;
  std::size_t final_replies() const;

 private:
  BoardItem& push(std::string_view role, std::string_view kind, std::string_view text);
  BoardItem* find(const std::string& key);
  void set_text(BoardItem& item, std::string_view text) const;

  const std::size_t max_items_;
  const std::size_t max_text_;
  mutable std::mutex mu_;
  std::deque<BoardItem> items_;
  std::map<std::string, std::uint64_t> keys_;  // growing replies still on the board
  std::uint64_t next_seq_ = 1;
};

}  // namespace ovra::sim
