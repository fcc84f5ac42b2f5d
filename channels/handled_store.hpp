// The messages a channel has already taken on, so that a message the
// platform delivers again (Feishu and DingTalk deliver at least once, WeCom
// around a reconnect, iLink to a bot that restarted with an empty cursor) is
// answered once.
//
// One store per channel remembers, per bot, the platform's id of every
// message accepted for answering, for HANDLED_TTL and at most
// HANDLED_MAX_ENTRIES ids (the oldest leave first). It lives in memory and in
// an append-only journal in the data directory, so that a restart does not
// answer again:
//
//   <milliseconds since 1970> <bot> <message id>\n
//
// one line per id, written with a single write(). Bytes outside printable
// ASCII, the space and "%" are written as %XX, so a line is always one line;
// a part longer than HANDLED_MAX_ID_BYTES is replaced by "sha256:" and its
// digest. When the journal holds more than twice the live ids it is rewritten
// whole (temporary file, then rename). Loading ignores a torn last line (a
// crash mid-write); any other damage moves the file aside to "<name>.damaged"
// with a log line, and the store starts empty. Failures of the file never
// keep a message from being answered: the store then keeps going in memory.
//
// The file is opened, and read, on first use (the data directory is known by
// then). Thread-safe: one mutex around everything, file writes included.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ovra::channels {

class ConnectionRegistry;

// Long enough for Feishu's last redelivery (about 7 hours after the first).
inline constexpr std::chrono::hours HANDLED_TTL{24};
inline constexpr std::size_t HANDLED_MAX_ENTRIES = 100'000;
// Ids and bot keys are peer input: longer ones are kept as their digest.
inline constexpr std::size_t HANDLED_MAX_ID_BYTES = 256;
// The journal is not rewritten while it has fewer lines than this.
inline constexpr std::size_t HANDLED_COMPACT_FLOOR = 1024;

class HandledStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using PathFn = std::function<std::filesystem::path()>;

  struct Options {
    std::chrono::milliseconds ttl = HANDLED_TTL;
    std::size_t max_entries = HANDLED_MAX_ENTRIES;
    std::size_t compact_floor = HANDLED_COMPACT_FLOOR;
    // Wall-clock time, so that ages survive a restart. Empty: system_clock.
    Clock now;
    // Start of the store's log lines ("[Feishu]", ...).
    std::string log_tag = "[Nuvrel]";
  };

  enum class Mark {
    first,      // new: recorded now, to be answered
    duplicate,  // seen within the last HANDLED_TTL: not to be answered
    no_id,      // the message has no id: answered, nothing recorded
  };

  // `path` is asked once, at first use; an empty path keeps the store in
  // memory only.
  explicit HandledStore(PathFn path, Options options);
  explicit HandledStore(std::filesystem::path path) : HandledStore(std::move(path), Options{}) {}
  HandledStore(std::filesystem::path path, Options options);
  ~HandledStore();
  HandledStore(const HandledStore&) = delete;
  HandledStore& operator=(const HandledStore&) = delete;

  // Records the message of `bot` unless it is recorded already; one step, so
  // of two deliveries racing on different threads exactly one is first.
  Mark mark(std::string_view bot, std::string_view message_id);
  bool contains(std::string_view bot, std::string_view message_id);
  // Live ids (expired ones leave at the next call).
  std::size_t size();
  // Lines in the journal file now (tests of compaction).
  std::size_t journal_lines();

 private:
  struct Item {
    std::int64_t ms;
    std::string key;  // "<bot> <id>", both escaped
    bool live;
  };

  std::int64_t now_ms() const;
  void open_locked();
  // Reads the journal; the size of its complete lines.
  std::uint64_t load_locked(const std::filesystem::path& path);
  bool compact_due_locked() const;
  void insert_locked(std::string key, std::int64_t ms);
  void expire_locked(std::int64_t now);
  void append_locked(const Item& item);
  void compact_locked();
  void close_fd_locked();

  PathFn path_fn_;
  Options options_;

  std::mutex mu_;
  bool opened_ = false;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t file_size_ = 0;  // what we wrote or read, to cut a short write
  std::size_t journal_lines_ = 0;
  std::size_t compact_at_ = 0;  // a failed rewrite waits for more lines
  bool write_failed_logged_ = false;
  // Insertion order; references stay valid on push_back and pop_front.
  std::deque<Item> order_;
  std::unordered_map<std::string_view, Item*> index_;
};

// The key under which a WeChat bot's messages are recorded: the bot token is
// a secret, so the first 16 hex digits of its SHA-256 digest.
std::string handled_key_of_token(std::string_view bot_token);

// What a runner asks for each message it is about to take on: true when it
// is to be answered (a new id, no id at all, or a channel without a store);
// false for a duplicate, after one "debug" event with `messageId` (and
// `id_key`: the connection's id, when given) and a log line.
bool accept_message(ConnectionRegistry& registry, std::string_view bot, std::string_view message_id,
                    std::string_view id_key = "", std::string_view id_value = "");

// The journal's file name in the data directory: "<channel>_handled.log".
std::string handled_file_name(std::string_view channel_name);

inline constexpr std::string_view DUPLICATE_SKIPPED_TEXT = "重复消息，已跳过";

}  // namespace ovra::channels
