#include "channels/handled_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <vector>
#include <system_error>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "channels/registry.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace ovra::channels {

namespace {

constexpr std::size_t kMsDigits = 19;  // int64 milliseconds
// The longest part a valid line can hold: every byte escaped.
constexpr std::size_t kMaxPart = 3 * HANDLED_MAX_ID_BYTES;
constexpr std::size_t kMaxLine = kMsDigits + 1 + kMaxPart + 1 + kMaxPart;

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  return hex(md, len);
}

bool plain(unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; }

// One part of a journal key: never empty, never with a space or a line
// break, never longer than kMaxPart.
std::string key_part(std::string_view raw) {
  if (raw.size() > HANDLED_MAX_ID_BYTES) return "sha256:" + sha256_hex(raw);
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (plain(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex(&c, 1);
    }
  }
  return out;
}

std::string make_key(std::string_view bot, std::string_view id) { return key_part(bot) + ' ' + key_part(id); }

bool valid_part(std::string_view p) {
  if (p.empty() || p.size() > kMaxPart) return false;
  for (unsigned char c : p)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

// "<ms> <bot> <id>": the time and the key, or false.
bool parse_line(std::string_view line, std::int64_t& ms, std::string_view& key) {
  const std::size_t sp = line.find(' ');
  if (sp == 0 || sp == std::string_view::npos || sp > kMsDigits) return false;
  std::int64_t v = 0;
  for (char c : line.substr(0, sp)) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  key = line.substr(sp + 1);
  const std::size_t sp2 = key.find(' ');
  if (sp2 == std::string_view::npos) return false;
  if (!valid_part(key.substr(0, sp2)) || !valid_part(key.substr(sp2 + 1))) return false;
  ms = v;
  return true;
}

bool write_all(int fd, std::string_view data) {
  // One write() per line: with O_APPEND a line lands whole or, on a full
  // disk, short (which the caller cuts off again).
  const ssize_t n = ::write(fd, data.data(), data.size());
  return n == static_cast<ssize_t>(data.size());
}

}  // namespace

HandledStore::HandledStore(PathFn path, Options options) : path_fn_(std::move(path)), options_(std::move(options)) {
  if (options_.max_entries == 0) options_.max_entries = 1;
}

HandledStore::HandledStore(std::filesystem::path path, Options options)
    : HandledStore(PathFn([p = std::move(path)] { return p; }), std::move(options)) {}

HandledStore::~HandledStore() {
  std::lock_guard g(mu_);
  close_fd_locked();
}

std::int64_t HandledStore::now_ms() const {
  const auto t = options_.now ? options_.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void HandledStore::close_fd_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

HandledStore::Mark HandledStore::mark(std::string_view bot, std::string_view message_id) {
  if (message_id.empty()) return Mark::no_id;
  std::string key = make_key(bot, message_id);
  std::lock_guard g(mu_);
  open_locked();
  const std::int64_t now = now_ms();
  expire_locked(now);
  if (auto it = index_.find(key); it != index_.end() && it->second->ms + options_.ttl.count() > now)
    return Mark::duplicate;
  insert_locked(std::move(key), now);
  append_locked(order_.back());
  if (compact_due_locked()) compact_locked();
  return Mark::first;
}

bool HandledStore::contains(std::string_view bot, std::string_view message_id) {
  if (message_id.empty()) return false;
  const std::string key = make_key(bot, message_id);
  std::lock_guard g(mu_);
  open_locked();
  const std::int64_t now = now_ms();
  expire_locked(now);
  auto it = index_.find(key);
  return it != index_.end() && it->second->ms + options_.ttl.count() > now;
}

std::size_t HandledStore::size() {
  std::lock_guard g(mu_);
  open_locked();
  expire_locked(now_ms());
  return index_.size();
}

std::size_t HandledStore::journal_lines() {
  std::lock_guard g(mu_);
  open_locked();
  return journal_lines_;
}

void HandledStore::insert_locked(std::string key, std::int64_t ms) {
  if (auto it = index_.find(key); it != index_.end()) {
    // An older record of the same id (an id seen again after it expired,
    // with the clock set back meanwhile): the new one replaces it.
    it->second->live = false;
    index_.erase(it);
  }
  while (order_.size() >= options_.max_entries) {
    if (order_.front().live) index_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Item{ms, std::move(key), true});
  index_.emplace(order_.back().key, &order_.back());
}

void HandledStore::expire_locked(std::int64_t now) {
  const std::int64_t ttl = options_.ttl.count();
  while (!order_.empty() && (!order_.front().live || order_.front().ms + ttl <= now)) {
    if (order_.front().live) index_.erase(order_.front().key);
    order_.pop_front();
  }
}

void HandledStore::open_locked() {
  if (opened_) return;
  opened_ = true;
  try {
    path_ = path_fn_ ? path_fn_() : std::filesystem::path();
  } catch (const std::exception& e) {
    log::error("{} 已处理消息记录不可用，仅保存在内存中: {}", options_.log_tag, e.what());
    path_.clear();
  }
  if (path_.empty()) return;

  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);  // a failure shows at the open
  // A rewrite cut short by a crash leaves its temporary file behind.
  files::remove_leftover_temporaries(path_.parent_path(), {path_.filename().string()});
  const std::uint64_t good_bytes = load_locked(path_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    log::error("{} 无法打开已处理消息记录 {}: {}", options_.log_tag, path_.string(), std::strerror(errno));
    return;
  }
  ::fchmod(fd_, 0600);
  file_size_ = good_bytes;
  // A torn last line goes, so that the next line starts clean.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) != good_bytes &&
      ::ftruncate(fd_, static_cast<off_t>(good_bytes)) != 0) {
    log::error("{} 无法截断已处理消息记录: {}", options_.log_tag, std::strerror(errno));
    close_fd_locked();
    return;
  }
  if (compact_due_locked()) compact_locked();
}

std::uint64_t HandledStore::load_locked(const std::filesystem::path& path) {
  std::FILE* in = std::fopen(path.c_str(), "rbe");
  if (in == nullptr) return 0;  // none yet (or unreadable: the open for writing says why)
  const std::int64_t now = now_ms();
  std::size_t lines = 0;
  std::uint64_t good_bytes = 0;  // the complete lines
  bool damaged = false;
  std::string why;
  // Read in blocks; `pending` holds the start of a line that a block cut,
  // never more than a valid line.
  std::vector<char> block(1 << 16);
  std::string pending;
  auto take_line = [&](std::string_view line) {
    std::int64_t ms = 0;
    std::string_view key;
    if (!parse_line(line, ms, key)) return false;
    ++lines;
    good_bytes += line.size() + 1;
    // Times from the future (a clock set back, a foreign file) count as now,
    // so that they still expire.
    if (ms > now) ms = now;
    if (ms + options_.ttl.count() > now) insert_locked(std::string(key), ms);
    return true;
  };
  while (!damaged) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), in);
    if (n == 0) break;
    std::string_view data(block.data(), n);
    while (!damaged) {
      const std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(data);
        break;
      }
      bool ok;
      if (pending.empty()) {
        ok = take_line(data.substr(0, nl));
      } else {
        pending.append(data.substr(0, nl));
        ok = take_line(pending);
        pending.clear();
      }
      if (!ok) {
        damaged = true;
        why = fmt::format("line {} unreadable", lines + 1);
      }
      data.remove_prefix(nl + 1);
    }
    if (pending.size() > kMaxLine) {
      damaged = true;
      why = fmt::format("line {} too long", lines + 1);
    }
  }
  // What is left in `pending` is an unfinished last line: the last write of
  // a run that crashed, dropped.
  if (std::ferror(in) != 0) {
    damaged = true;
    why = "read error";
  }
  std::fclose(in);
  if (!damaged) {
    journal_lines_ = lines;
    return good_bytes;
  }
  order_.clear();
  index_.clear();
  journal_lines_ = 0;
  std::filesystem::path aside = path;
  aside += ".damaged";
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    std::filesystem::remove(path, ec);
    log::error("{} 已处理消息记录已损坏（{}），已删除 {}", options_.log_tag, why, path.string());
  } else {
    log::error("{} 已处理消息记录已损坏（{}），已移至 {}", options_.log_tag, why, aside.string());
  }
  return 0;
}

void HandledStore::append_locked(const Item& item) {
  ++journal_lines_;
  if (fd_ < 0) return;
  const std::string line = fmt::format("{} {}\n", item.ms, item.key);
  if (write_all(fd_, line)) {
    file_size_ += line.size();
    write_failed_logged_ = false;
    return;
  }
  const int err = errno;
  // Whatever part of the line got out is cut off again, so the next line
  // starts clean.
  if (::ftruncate(fd_, static_cast<off_t>(file_size_)) != 0) {
    close_fd_locked();  // a journal we cannot keep clean is not written to
  }
  if (!write_failed_logged_) {
    log::error("{} 写入已处理消息记录失败: {}", options_.log_tag, std::strerror(err));
    write_failed_logged_ = true;
  }
}

bool HandledStore::compact_due_locked() const {
  return journal_lines_ > std::max(compact_at_, options_.compact_floor) && journal_lines_ > 2 * index_.size();
}

void HandledStore::compact_locked() {
  if (path_.empty()) return;
  expire_locked(now_ms());
  std::string content;
  content.reserve(index_.size() * 64);
  std::size_t lines = 0;
  for (const Item& item : order_) {
    if (!item.live) continue;
    content += fmt::format("{} {}\n", item.ms, item.key);
    ++lines;
  }
  try {
    files::write_atomic(path_, content, 0600);
  } catch (const std::exception& e) {
    // The old journal stays valid; try again once it has grown as much.
    compact_at_ = journal_lines_ * 2;
    log::error("{} 整理已处理消息记录失败: {}", options_.log_tag, e.what());
    return;
  }
  close_fd_locked();
  journal_lines_ = lines;
  compact_at_ = 0;
  file_size_ = content.size();
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) log::error("{} 无法打开已处理消息记录 {}: {}", options_.log_tag, path_.string(), std::strerror(errno));
}

std::string handled_key_of_token(std::string_view bot_token) { return "tok:" + sha256_hex(bot_token).substr(0, 16); }

std::string handled_file_name(std::string_view channel_name) {
  std::string name;
  for (char c : channel_name) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name + "_handled.log";
}

bool accept_message(ConnectionRegistry& registry, std::string_view bot, std::string_view message_id,
                    std::string_view id_key, std::string_view id_value) {
  const std::shared_ptr<HandledStore> store = registry.handled_store();
  if (!store) return true;
  HandledStore::Mark m;
  try {
    m = store->mark(bot, message_id);
  } catch (const std::exception& e) {
    // Answering twice is better than not answering.
    log::error("[{}] 已处理消息记录失败: {}", registry.traits().name, e.what());
    return true;
  }
  if (m != HandledStore::Mark::duplicate) return true;
  Json ev = Json::object();
  ev["type"] = "debug";
  ev["message"] = DUPLICATE_SKIPPED_TEXT;
  ev["messageId"] = text::prefix(message_id, HANDLED_MAX_ID_BYTES);
  if (!id_key.empty()) ev[std::string(id_key)] = std::string(id_value);
  registry._emit(std::move(ev));
  log::info("[{}] {} message_id={}", registry.traits().name, DUPLICATE_SKIPPED_TEXT, key_part(message_id));
  return false;
}

}  // namespace ovra::channels
