// Where the answers of all four channels run: a bounded number at once per
// bot and per process, a bounded wait queue per bot, a short reply for what
// cannot be taken, and a stop that ends what it started.
//
// `AnswerSlots` holds the decisions and nothing else (no threads, no clock):
// which answer may start, which waits, which is refused. `AnswerScheduler`
// runs the answers on small-stack threads of its own as `AnswerSlots`
// allows, and the short replies (busy, not answered) on a second, smaller
// lane, so that a connection thread never waits for one. `BotAnswers` is
// what a runner holds: its connection's key and limits, and the "error"
// event that tells the page a message was refused as busy.
//
// One thread per running answer, and that thread is what the limit counts:
// for WeCom the chat stream reader, for the others the whole answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::channels {

class ConnectionRegistry;
struct RunnerContext;

// Answers running at once for one bot, and for the whole process.
inline constexpr std::size_t ANSWERS_PER_BOT = 16;
inline constexpr std::size_t ANSWERS_PER_PROCESS = 256;
// Messages of one bot waiting for a free answer; past it they are refused.
inline constexpr std::size_t WAITING_PER_BOT = 64;
// Short replies (busy, not answered) sent at once, process-wide, and how
// many may wait; past that a refusal is only logged and reported.
inline constexpr std::size_t NOTICES_PER_PROCESS = 8;
inline constexpr std::size_t NOTICES_WAITING = 4096;
// How long a stop may take to end what its connection started (headless
// mode waits as long at exit). Answers still running ANSWER_CUTOFF after the
// stop are cut off and end with what they have, which leaves the rest of
// the grace for their last messages and the connection's close.
inline constexpr std::chrono::milliseconds STOP_GRACE{5000};
inline constexpr std::chrono::milliseconds ANSWER_CUTOFF{3000};
// An answer's thread runs curl, OpenSSL's handshake and the JSON of the
// chat stream and the platform calls: a chat request over TLS ran in the
// smallest stack the system allows (16 KiB, RelWithDebInfo); the rest is
// room for sanitizer builds and deeper platform code.
inline constexpr std::size_t ANSWER_STACK_BYTES = 256 * 1024;

inline constexpr std::string_view BUSY_REPLY = "当前消息较多，请稍后再发送。";
inline constexpr std::string_view NOT_ANSWERED_REPLY = "连接已停止，这条消息未能回复，请重新发送。";
inline constexpr std::string_view CUT_OFF_NOTE = "连接已停止，以上回复未完成，请重新发送。";

// ---- the decisions ------------------------------------------------------------

class AnswerSlots {
 public:
  struct Limits {
    std::size_t running = ANSWERS_PER_BOT;
    std::size_t waiting = WAITING_PER_BOT;
  };
  enum class Admit { run, wait, busy, stopped };
  using Ticket = std::uint64_t;

  explicit AnswerSlots(std::size_t process_limit = ANSWERS_PER_PROCESS);

  // A new answer of `key`; tickets grow with arrival. `limits` counts from
  // the key's first admission on.
  Admit admit(const std::string& key, Limits limits, Ticket ticket);
  // A running answer of `key` is over: the waiting tickets that start now,
  // oldest first across all keys, each as long as its key and the process
  // have room.
  struct Started {
    std::string key;
    Ticket ticket;
  };
  std::vector<Started> finish(const std::string& key);
  // The key's waiting tickets leave, oldest first; its later admissions
  // answer `stopped`. Running ones stay counted until they finish.
  std::vector<Ticket> stop(const std::string& key);

  std::size_t running(const std::string& key) const;
  std::size_t waiting(const std::string& key) const;
  bool stopped(const std::string& key) const;
  std::size_t running_total() const noexcept { return running_total_; }
  std::size_t waiting_total() const noexcept { return waiting_total_; }

 private:
  struct Key {
    Limits limits;
    std::size_t running = 0;
    std::deque<Ticket> waiting;
    bool stopped = false;
  };
  void start_waiting(std::vector<Started>& out);
  void forget_if_unused(std::map<std::string, Key>::iterator it);

  const std::size_t process_limit_;
  std::map<std::string, Key> keys_;
  std::size_t running_total_ = 0;
  std::size_t waiting_total_ = 0;
};

// ---- the threads ------------------------------------------------------------------

class AnswerScheduler : public std::enable_shared_from_this<AnswerScheduler> {
 public:
  // Set once a stop cuts the answer off; pass it on as chat::ChatOptions::stop.
  using CutFlag = std::shared_ptr<const std::atomic<bool>>;
  enum class Refusal { busy, stopped };
  struct Job {
    // The answer, on a thread of the scheduler.
    std::function<void(const CutFlag& cut)> run;
    // Instead of `run`, on a notice thread: the user's short reply.
    std::function<void(Refusal)> refuse;
  };
  // Runs `body` on a new detached thread; throws when none can be started.
  using Spawn = std::function<void(std::function<void()> body)>;

  struct Options {
    std::size_t answers_per_process = ANSWERS_PER_PROCESS;
    std::size_t notices_at_once = NOTICES_PER_PROCESS;
    std::size_t notices_waiting = NOTICES_WAITING;
    std::chrono::milliseconds cutoff = ANSWER_CUTOFF;
    // Caps on every key's limits, whatever its runner asks (tests make a
    // channel busy with a few messages this way).
    std::size_t max_per_key = std::numeric_limits<std::size_t>::max();
    std::size_t max_waiting_per_key = std::numeric_limits<std::size_t>::max();
    // Empty: a detached thread with ANSWER_STACK_BYTES of stack.
    Spawn spawn;
  };

  static std::shared_ptr<AnswerScheduler> create(Options options);
  // The one of the process, which every registry uses unless told otherwise.
  static const std::shared_ptr<AnswerScheduler>& process();

  // Never waits for the answer. `busy` and `stopped`: `refuse` is queued on
  // the notice lane (or, with that full, dropped with a log line).
  AnswerSlots::Admit submit(const std::string& key, AnswerSlots::Limits limits, Job job);
  // `limits` with the caps of Options applied.
  AnswerSlots::Limits limits_for(AnswerSlots::Limits limits) const;
  // Waiting answers of `key` are refused as stopped, later ones too; those
  // running are cut off after the cutoff. Never waits.
  void stop(const std::string& key);

  // Until nothing of `key` (or of anyone) runs or waits, notices included,
  // or `until`; true when idle.
  bool wait_idle(const std::string& key, std::chrono::steady_clock::time_point until) const;
  bool wait_all_idle(std::chrono::steady_clock::time_point until) const;
  bool idle(const std::string& key) const;
  // stop(key) has been called.
  bool stopped(const std::string& key) const;

  std::size_t running() const;
  std::size_t peak_running() const;
  std::size_t notices_dropped() const;

 private:
  explicit AnswerScheduler(Options options);
  struct Notice {
    std::string key;
    std::function<void()> fn;
  };
  void start_answer(const std::string& key, AnswerSlots::Ticket ticket);
  void answer_thread(std::string key, AnswerSlots::Ticket ticket);
  void queue_notice(const std::string& key, std::function<void()> fn);
  void notice_thread();
  void timer_thread();
  void spawn(std::function<void()> body);
  bool idle_locked(const std::string& key) const;

  const Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  AnswerSlots slots_;
  AnswerSlots::Ticket next_ticket_ = 1;
  struct Pending {
    std::string key;
    Job job;
  };
  std::map<AnswerSlots::Ticket, Pending> waiting_jobs_;
  // From its admission to run (before its thread starts) to its end.
  struct Running {
    std::string key;
    Job job;
    std::shared_ptr<std::atomic<bool>> cut;
  };
  void mark_running_locked(AnswerSlots::Ticket ticket);
  std::map<AnswerSlots::Ticket, Running> running_;
  std::size_t peak_running_ = 0;

  std::deque<Notice> notices_;
  std::map<std::string, std::size_t> notices_of_key_;  // queued or being sent
  std::size_t notice_threads_ = 0;
  std::size_t notices_dropped_ = 0;

  // Keys whose running answers are cut off at the given time.
  std::multimap<std::chrono::steady_clock::time_point, std::string> cutoffs_;
  bool timer_running_ = false;
};

// ---- what a runner holds ---------------------------------------------------------

class BotAnswers {
 public:
  // `limits.running`: answers of this bot at the same time (DingTalk: 1).
  explicit BotAnswers(const RunnerContext& ctx, AnswerSlots::Limits limits = {});
  BotAnswers(std::shared_ptr<ConnectionRegistry> registry, std::shared_ptr<AnswerScheduler> scheduler,
             std::string key, std::string id, AnswerSlots::Limits limits = {});

  // A refusal as busy also emits an "error" event naming the channel (and
  // the connection's id, where the channel's error events carry one).
  AnswerSlots::Admit submit(AnswerScheduler::Job job) const;
  bool wait_idle(std::chrono::steady_clock::time_point until) const;
  bool idle() const;
  bool stopped() const;
  const std::string& key() const noexcept { return key_; }
  const std::shared_ptr<AnswerScheduler>& scheduler() const noexcept { return scheduler_; }

 private:
  std::shared_ptr<ConnectionRegistry> registry_;
  std::shared_ptr<AnswerScheduler> scheduler_;
  std::string key_;
  std::string id_;
  AnswerSlots::Limits limits_;
};

// The "error" event text of a message refused as busy.
std::string busy_event_text(std::string_view channel_name, std::size_t at_once, std::size_t waiting);

}  // namespace ovra::channels
