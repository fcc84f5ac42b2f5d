/*
 * Admits, queues, runs and cuts off answers under a per-key and a process-wide limit. A submission
 * gets its ticket and verdict from the slot bookkeeping under the scheduler's mutex; its job then
 * goes to a detached thread, waits in a map, or is turned into a short reply on the notice
 * threads. Whoever ends an answer gives the slot back, learns which tickets start next and moves
 * their jobs to the running map under that same lock. Threads are spawned and callbacks run with
 * the mutex released, because both can lead back into code that takes it. The per-bot wrapper at
 * the end adds metrics and the busy event.
 */
#include "channels/answer_scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "channels/channel_metrics.hpp"
#include "channels/registry.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/threads.hpp"

namespace ovra::channels {

// ---- AnswerSlots ------------------------------------------------------------------

AnswerSlots::AnswerSlots(std::size_t process_limit) : process_limit_(process_limit == 0 ? 1 : process_limit) {}

// Limits are stored when the key's entry is created and ignored while it exists. With running 2
// and waiting 1, and room in the process, tickets 1 and 2 run, 3 waits and 4 is busy.
AnswerSlots::Admit AnswerSlots::admit(const std::string& key, Limits limits, Ticket ticket) {
  auto [it, fresh] = keys_.try_emplace(key);
  Key& k = it->second;
  if (fresh) {
    k.limits = limits;
    // A running limit of 0 would leave the key's queue with nothing that could ever start it, so
    // it counts as 1. A waiting limit of 0 is kept and means no queue at all.
    if (k.limits.running == 0) k.limits.running = 1;
  }
  if (k.stopped) return Admit::stopped;
  // Nobody overtakes a waiting answer of the same bot.
  if (k.waiting.empty() && k.running < k.limits.running && running_total_ < process_limit_) {
    ++k.running;
    ++running_total_;
    return Admit::run;
  }
  if (k.waiting.size() >= k.limits.waiting) {
    // The entry may have been created by this very call, when the process is full and the key may
    // not queue; a refused message must not leave it behind.
    forget_if_unused(it);
    return Admit::busy;
  }
  k.waiting.push_back(ticket);
  ++waiting_total_;
  return Admit::wait;
}

std::vector<AnswerSlots::Started> AnswerSlots::finish(const std::string& key) {
  std::vector<Started> out;
  auto it = keys_.find(key);
  // An unknown key or one with nothing running is ignored; otherwise the unsigned counters would
  // wrap around.
  if (it == keys_.end() || it->second.running == 0) return out;
  --it->second.running;
  --running_total_;
  // Waiting tickets start before the entry is considered for removal, since the freed slot may go
  // to this same key.
  start_waiting(out);
  forget_if_unused(keys_.find(key));
  return out;
}

// Fills free process slots one at a time and searches again after each, because a start changes
// which keys have room. If A is at its limit with ticket 5 waiting and B has room with ticket 7
// waiting, 7 starts and 5 stays queued.
void AnswerSlots::start_waiting(std::vector<Started>& out) {
  while (running_total_ < process_limit_) {
    // The oldest waiting answer whose bot has room.
    auto best = keys_.end();
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
      const Key& k = it->second;
      if (k.waiting.empty() || k.running >= k.limits.running) continue;
      // Each queue is in ticket order, so comparing the fronts is enough to find the oldest
      // eligible ticket.
      if (best == keys_.end() || k.waiting.front() < best->second.waiting.front()) best = it;
    }
    if (best == keys_.end()) return;
    Key& k = best->second;
    out.push_back(Started{best->first, k.waiting.front()});
    k.waiting.pop_front();
    --waiting_total_;
    ++k.running;
    ++running_total_;
  }
}

std::vector<AnswerSlots::Ticket> AnswerSlots::stop(const std::string& key) {
  // Creates the entry if the key is unknown, so a stop that comes before the first message still
  // refuses that message.
  Key& k = keys_[key];
  k.stopped = true;
  std::vector<Ticket> out(k.waiting.begin(), k.waiting.end());
  // The total must drop before the queue is cleared, as it is reduced by the queue's size.
  waiting_total_ -= k.waiting.size();
  k.waiting.clear();
  return out;
}

// Once an idle key is erased, its next admission creates a new entry and so takes the limits
// passed then.
void AnswerSlots::forget_if_unused(std::map<std::string, Key>::iterator it) {
  // A stopped key stays, so that a late message of its connection is
  // refused instead of answered.
  if (it != keys_.end() && it->second.running == 0 && it->second.waiting.empty() && !it->second.stopped)
    keys_.erase(it);
}

std::size_t AnswerSlots::running(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.running;
}

bool AnswerSlots::stopped(const std::string& key) const {
  auto it = keys_.find(key);
  return it != keys_.end() && it->second.stopped;
}

std::size_t AnswerSlots::waiting(const std::string& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.waiting.size();
}

// ---- AnswerScheduler --------------------------------------------------------------

std::shared_ptr<AnswerScheduler> AnswerScheduler::create(Options options) {
  // The constructor is private, so make_shared cannot reach it. Ownership by a shared_ptr is
  // required because the threads are started with shared_from_this().
  return std::shared_ptr<AnswerScheduler>(new AnswerScheduler(std::move(options)));
}

const std::shared_ptr<AnswerScheduler>& AnswerScheduler::process() {
  static const std::shared_ptr<AnswerScheduler> one = create(Options{});
  return one;
}

AnswerScheduler::AnswerScheduler(Options options)
    : options_(std::move(options)), slots_(options_.answers_per_process) {}

void AnswerScheduler::spawn(std::function<void()> body) {
  if (options_.spawn) options_.spawn(std::move(body));
  else start_detached(std::move(body), ANSWER_STACK_BYTES);
}

AnswerSlots::Admit AnswerScheduler::submit(const std::string& key, AnswerSlots::Limits limits, Job job) {
  limits = limits_for(limits);
  AnswerSlots::Admit admit;
  AnswerSlots::Ticket ticket;
  {
    // Ticket, verdict and job record are settled under one lock. Ticket order is thus admission
    // order, and a finish or stop on another thread cannot meet a ticket whose job is not yet
    // stored.
    std::lock_guard g(mu_);
    ticket = next_ticket_++;
    admit = slots_.admit(key, limits, ticket);
    if (admit == AnswerSlots::Admit::run || admit == AnswerSlots::Admit::wait)
      waiting_jobs_.emplace(ticket, Pending{key, std::move(job)});
    // The answer counts as running before its thread exists, so a stop in between can already set
    // its cut flag.
    if (admit == AnswerSlots::Admit::run) mark_running_locked(ticket);
  }
  switch (admit) {
    case AnswerSlots::Admit::run: start_answer(key, ticket); break;
    case AnswerSlots::Admit::wait: break;
    case AnswerSlots::Admit::busy:
    case AnswerSlots::Admit::stopped: {
      const Refusal why = admit == AnswerSlots::Admit::busy ? Refusal::busy : Refusal::stopped;
      // The job was moved away only for run and wait, so its refuse callback is still intact here.
      if (job.refuse) queue_notice(key, [refuse = std::move(job.refuse), why] { refuse(why); });
      break;
    }
  }
  return admit;
}

AnswerSlots::Limits AnswerScheduler::limits_for(AnswerSlots::Limits limits) const {
  // Lowers what the caller asks but never raises it: a request for 16 with a cap of 2 gives 2.
  return AnswerSlots::Limits{std::min(limits.running, options_.max_per_key),
                             std::min(limits.waiting, options_.max_waiting_per_key)};
}

// Needs mu_ held. Moves a job from waiting to running and gives it a fresh cut flag; a ticket
// without a waiting job is ignored.
void AnswerScheduler::mark_running_locked(AnswerSlots::Ticket ticket) {
  auto it = waiting_jobs_.find(ticket);
  if (it == waiting_jobs_.end()) return;
  running_.emplace(ticket, Running{it->second.key, std::move(it->second.job), std::make_shared<std::atomic<bool>>(false)});
  waiting_jobs_.erase(it);
  if (running_.size() > peak_running_) peak_running_ = running_.size();
}

void AnswerScheduler::start_answer(const std::string& key, AnswerSlots::Ticket ticket) {
  try {
    // The captured shared_ptr keeps the scheduler alive for as long as the detached thread runs.
    spawn([self = shared_from_this(), key, ticket] { self->answer_thread(key, ticket); });
  } catch (const std::exception& e) {
    // No thread: the answer is refused as busy, and its slot goes to the
    // next one (whose start may fail the same way and is refused too).
    log::error("[Nuvrel] cannot start an answer thread: {}", e.what());
    std::vector<AnswerSlots::Started> next;
    Job job;
    {
      std::lock_guard g(mu_);
      auto it = running_.find(ticket);
      if (it != running_.end()) {
        job = std::move(it->second.job);
        running_.erase(it);
      }
      // The slot was taken at admission, so it has to be returned even though the answer did not
      // start.
      next = slots_.finish(key);
      for (const auto& st : next) mark_running_locked(st.ticket);
    }
    changed_.notify_all();
    if (job.refuse) queue_notice(key, [refuse = std::move(job.refuse)] { refuse(Refusal::busy); });
    for (const auto& s : next) start_answer(s.key, s.ticket);
  }
}

// Serves one ticket after another, possibly of different keys, which is why the key is a copy that
// can be reassigned. The thread ends when giving back its slot lets nothing else start.
void AnswerScheduler::answer_thread(std::string key, AnswerSlots::Ticket ticket) {
  set_thread_name("answer");
  for (;;) {
    Job job;
    AnswerScheduler::CutFlag cut;
    {
      std::lock_guard g(mu_);
      auto it = running_.find(ticket);
      if (it != running_.end()) {
        // Only the job is moved out. The record stays in the running map until the answer ends, so
        // that a stop can find its key and flip the flag shared with this thread.
        job = std::move(it->second.job);
        cut = it->second.cut;
      }
    }
    try {
      if (job.run) job.run(cut);
    } catch (...) {
      // Jobs report their own failures; one that escapes must not keep its
      // slot or take the thread down.
    }
    job = Job{};  // its captures go before the slot is given back
    std::vector<AnswerSlots::Started> next;
    {
      std::lock_guard g(mu_);
      // Removing the record, freeing the slot and marking the successors happen under one lock, so
      // no idle check can see the gap between two answers.
      running_.erase(ticket);
      next = slots_.finish(key);
      for (const auto& st : next) mark_running_locked(st.ticket);
    }
    changed_.notify_all();
    if (next.empty()) return;
    // This thread takes the first answer that may start; the others get
    // threads of their own.
    for (std::size_t i = 1; i < next.size(); ++i) start_answer(next[i].key, next[i].ticket);
    key = next[0].key;
    ticket = next[0].ticket;
  }
}

// Empties the key's queue at once, but gives running answers the cutoff time to end by themselves.
// Refusals are collected under the lock and queued after it, since queue_notice takes the same
// mutex.
void AnswerScheduler::stop(const std::string& key) {
  std::vector<Job> refused;
  bool start_timer = false;
  {
    std::lock_guard g(mu_);
    for (AnswerSlots::Ticket t : slots_.stop(key)) {
      auto it = waiting_jobs_.find(t);
      if (it == waiting_jobs_.end()) continue;
      refused.push_back(std::move(it->second.job));
      waiting_jobs_.erase(it);
    }
    bool any_running = false;
    for (const auto& [t, r] : running_) any_running = any_running || r.key == key;
    if (any_running) {
      // A cutoff of zero or less sets the flags right here and needs no timer.
      if (options_.cutoff.count() <= 0) {
        for (auto& [t, r] : running_)
          if (r.key == key) r.cut->store(true);
      } else {
        cutoffs_.emplace(std::chrono::steady_clock::now() + options_.cutoff, key);
        // One timer thread serves the deadlines of all keys. Setting the flag under the lock keeps
        // two stops from both starting one.
        start_timer = !timer_running_;
        timer_running_ = true;
      }
    }
  }
  changed_.notify_all();
  for (auto& job : refused)
    if (job.refuse) queue_notice(key, [refuse = std::move(job.refuse)] { refuse(Refusal::stopped); });
  if (start_timer) {
    try {
      spawn([self = shared_from_this()] { self->timer_thread(); });
    } catch (const std::exception& e) {
      // The answers are then cut off at once rather than never.
      log::error("[Nuvrel] cannot start the answer cut-off timer: {}", e.what());
      std::lock_guard g(mu_);
      timer_running_ = false;
      cutoffs_.clear();
      for (auto& [t, r] : running_)
        if (r.key == key) r.cut->store(true);
    }
  }
}

// Holds mu_ except while waiting. With a cutoff of 3000 ms, a stop at second 10 sets the flags of
// that key's answers still running at about second 13.
void AnswerScheduler::timer_thread() {
  set_thread_name("answer cutoff");
  std::unique_lock g(mu_);
  while (!cutoffs_.empty()) {
    const auto when = cutoffs_.begin()->first;
    if (std::chrono::steady_clock::now() < when) {
      // The condition variable is shared with the idle waiters and is notified often, so each
      // wake-up reads the earliest deadline again.
      changed_.wait_until(g, when);
      continue;
    }
    // Copied because the erase below destroys the stored string.
    const std::string key = cutoffs_.begin()->second;
    cutoffs_.erase(cutoffs_.begin());
    for (auto& [t, r] : running_)
      if (r.key == key) r.cut->store(true);
  }
  // Cleared under the same lock that saw the list empty, so a stop that adds a deadline afterwards
  // starts a new timer.
  timer_running_ = false;
}

// Must be called without mu_. When the queue is full the notice is dropped, counted and logged,
// and its callback is not called.
void AnswerScheduler::queue_notice(const std::string& key, std::function<void()> fn) {
  bool start = false;
  {
    std::lock_guard g(mu_);
    if (notices_.size() >= options_.notices_waiting) {
      ++notices_dropped_;
      log::error("[Nuvrel] too many short replies waiting ({}); one was not sent", notices_.size());
      return;
    }
    notices_.push_back(Notice{key, std::move(fn)});
    // Counts the notice from queueing until it has been sent, which keeps its key from looking
    // idle meanwhile.
    ++notices_of_key_[key];
    // A thread is added only while there are fewer of them than queued notices. With one thread
    // busy, one queued notice waits for it, while a second queued notice brings a second thread if
    // the limit allows.
    if (notice_threads_ < std::max<std::size_t>(1, options_.notices_at_once) && notice_threads_ < notices_.size()) {
      ++notice_threads_;
      start = true;
    }
  }
  if (!start) return;
  try {
    spawn([self = shared_from_this()] { self->notice_thread(); });
  } catch (const std::exception& e) {
    // The notice stays queued for the notice threads that run, or for the
    // next one that starts.
    log::error("[Nuvrel] cannot start a reply thread: {}", e.what());
    std::lock_guard g(mu_);
    --notice_threads_;
  }
}

void AnswerScheduler::notice_thread() {
  set_thread_name("answer notice");
  for (;;) {
    Notice n;
    {
      std::lock_guard g(mu_);
      if (notices_.empty()) {
        // The check for an empty queue and this decrement share one lock, so a notice queued later
        // sees the lower count and can start a thread.
        --notice_threads_;
        return;
      }
      n = std::move(notices_.front());
      notices_.pop_front();
    }
    try {
      if (n.fn) n.fn();
    } catch (...) {
      // A reply that fails is reported by its channel.
    }
    // Releases the callback's captures before the key can be reported idle.
    n.fn = nullptr;
    {
      std::lock_guard g(mu_);
      // The entry must go at zero, because idle_locked tests for its presence and not for its
      // count.
      if (auto it = notices_of_key_.find(n.key); it != notices_of_key_.end() && --it->second == 0)
        notices_of_key_.erase(it);
    }
    changed_.notify_all();
  }
}

bool AnswerScheduler::idle_locked(const std::string& key) const {
  return slots_.running(key) == 0 && slots_.waiting(key) == 0 && notices_of_key_.count(key) == 0;
}

bool AnswerScheduler::idle(const std::string& key) const {
  std::lock_guard g(mu_);
  return idle_locked(key);
}

bool AnswerScheduler::stopped(const std::string& key) const {
  std::lock_guard g(mu_);
  return slots_.stopped(key);
}

bool AnswerScheduler::wait_idle(const std::string& key, std::chrono::steady_clock::time_point until) const {
  std::unique_lock g(mu_);
  // Returns at once if the key is already idle; at the deadline it returns whatever the condition
  // then says.
  return changed_.wait_until(g, until, [&] { return idle_locked(key); });
}

bool AnswerScheduler::wait_all_idle(std::chrono::steady_clock::time_point until) const {
  std::unique_lock g(mu_);
  return changed_.wait_until(g, until, [&] {
    return slots_.running_total() == 0 && slots_.waiting_total() == 0 && notices_of_key_.empty();
  });
}

std::size_t AnswerScheduler::running() const {
  std::lock_guard g(mu_);
  return running_.size();
}

std::size_t AnswerScheduler::peak_running() const {
  std::lock_guard g(mu_);
  return peak_running_;
}

std::size_t AnswerScheduler::notices_dropped() const {
  std::lock_guard g(mu_);
  return notices_dropped_;
}

// ---- BotAnswers ---------------------------------------------------------------------

std::string busy_event_text(std::string_view channel_name, std::size_t at_once, std::size_t waiting) {
  return fmt::format("{}: 当前消息较多，已请用户稍后再发送（同时回复 {} 条，排队 {} 条已满）", channel_name, at_once,
                     waiting);
}

BotAnswers::BotAnswers(const RunnerContext& ctx, AnswerSlots::Limits limits)
    : registry_(ctx.registry),
      scheduler_(ctx.answers ? ctx.answers : AnswerScheduler::process()),
      key_(ctx.answer_key.empty() ? ctx.entry.id : ctx.answer_key),
      id_(ctx.entry.id),
      limits_(limits) {}

BotAnswers::BotAnswers(std::shared_ptr<ConnectionRegistry> registry, std::shared_ptr<AnswerScheduler> scheduler,
                       std::string key, std::string id, AnswerSlots::Limits limits)
    : registry_(std::move(registry)),
      scheduler_(scheduler ? std::move(scheduler) : AnswerScheduler::process()),
      key_(std::move(key)),
      id_(std::move(id)),
      limits_(limits) {}

AnswerSlots::Admit BotAnswers::submit(AnswerScheduler::Job job) const {
  // Operators see how many messages wait: the gauge goes up for an answer
  // that had to wait and down when it starts or is refused. The answer may
  // start before submit() returns, so whichever of the two comes second
  // settles the count.
  metrics::Gauge* depth = nullptr;
  // Starts at 0, meaning neither side has acted. An answer that runs at once moves it from 0 to 2
  // and leaves the gauge alone.
  auto state = std::make_shared<std::atomic<int>>(0);  // 1: counted as waiting, 2: left the queue
  if (registry_) {
    depth = &metrics::gauge("ovra_answer_queue_depth", {{"channel", metric_channel(registry_->traits())}});
    auto leave = [state, depth] {
      if (state->exchange(2) == 1) depth->add(-1);
    };
    if (job.run)
      job.run = [leave, run = std::move(job.run)](const AnswerScheduler::CutFlag& cut) {
        leave();
        run(cut);
      };
    if (job.refuse)
      job.refuse = [leave, refuse = std::move(job.refuse)](AnswerScheduler::Refusal why) {
        leave();
        refuse(why);
      };
  }
  const auto admit = scheduler_->submit(key_, limits_, std::move(job));
  if (admit == AnswerSlots::Admit::wait && depth != nullptr) {
    depth->add(1);
    // If the answer left first, leave() saw 0 and did not decrement, so the increment above is
    // undone here. Otherwise the state is now 1 and leave() will take the 1 off later.
    if (state->exchange(1) == 2) depth->add(-1);
  }
  if (admit == AnswerSlots::Admit::busy && registry_) {
    const auto& traits = registry_->traits();
    metrics::counter("ovra_answers_busy_total", {{"channel", metric_channel(traits)}}).inc();
    // Reports the limits after the scheduler's caps, not the ones this bot asked for.
    const auto limits = scheduler_->limits_for(limits_);
    const std::string text = busy_event_text(traits.name, limits.running, limits.waiting);
    log::warning("[{}] {}", traits.name, text);
    Json ev = Json::object({{"type", "error"}, {"message", text}});
    // Feishu and WeChat error events carry no id.
    if (traits.id_key == "clientId" || traits.id_key == "botId") ev[std::string(traits.id_key)] = id_;
    registry_->_emit(std::move(ev));
  }
  return admit;
}

bool BotAnswers::wait_idle(std::chrono::steady_clock::time_point until) const {
  return scheduler_->wait_idle(key_, until);
}

bool BotAnswers::idle() const { return scheduler_->idle(key_); }

bool BotAnswers::stopped() const { return scheduler_->stopped(key_); }

}  // namespace ovra::channels
