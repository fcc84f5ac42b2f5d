/*
 * Turns channel activity into metrics series labelled by channel: event counters, a gauge of bots
 * by status, and answer timings. Events passed to count_event raise counters whose references were
 * looked up at construction, while the bots gauge is recomputed from the registries' bot states
 * whenever the collector runs. An AnswerTimer reports one answer, and its first-update and end
 * records are each made at most once. Code running deep inside an answer reaches its timer through
 * a thread-local pointer, so binding has to happen on the thread that does the work. The readiness
 * checks read the same bot states but touch no metrics.
 */
#include "channels/channel_metrics.hpp"

#include <array>
#include <cctype>

#include "channels/channel.hpp"
#include "channels/handled_store.hpp"
#include "channels/registry.hpp"

namespace ovra::channels {
namespace {

using metrics::Type;

// The static local's initialiser runs once even when several threads arrive together, so each
// entry point that creates series can call this first at little cost.
void describe_once() {
  static const bool done = [] {
    auto& r = metrics::registry();
    r.describe("ovra_bots", Type::gauge, "Registered bots by channel and status");
    r.describe("ovra_messages_received_total", Type::counter, "Messages taken on for an answer");
    r.describe("ovra_duplicates_skipped_total", Type::counter, "Messages delivered again and not answered again");
    r.describe("ovra_channel_errors_total", Type::counter, "Error events of the channel");
    r.describe("ovra_reconnects_total", Type::counter, "Connections connected again after they had been connected");
    r.describe("ovra_answers_completed_total", Type::counter, "Answers delivered whole");
    r.describe("ovra_answers_failed_total", Type::counter,
               "Answers that ended in a failure text, not at all, or were cut short");
    r.describe("ovra_answers_busy_total", Type::counter, "Messages refused because the channel was busy");
    r.describe("ovra_answer_queue_depth", Type::gauge, "Messages waiting for an answer");
    r.describe("ovra_answer_first_update_seconds", Type::histogram,
               "From a message taken on to the first update of its answer the user sees",
               metrics::latency_buckets());
    r.describe("ovra_answer_duration_seconds", Type::histogram, "From a message taken on to the end of its answer",
               metrics::latency_buckets());
    return true;
  }();
  (void)done;
}

// Non-owning, one per thread. A timer clears it on destruction only if it is destroyed on the
// thread it was bound to.
thread_local AnswerTimer* bound_timer = nullptr;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Falls back to the traits' name when channel is empty. The cast to unsigned char is needed
// because std::tolower is undefined for negative char values.
std::string metric_channel(const ChannelTraits& traits) {
  std::string out(traits.channel.empty() ? traits.name : traits.channel);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// messages_ is declared first and so initialised first; the comma expression there makes the
// descriptions exist before any of these series is looked up.
ChannelCounters::ChannelCounters(const std::string& channel)
    : messages_((describe_once(), metrics::counter("ovra_messages_received_total", {{"channel", channel}}))),
      errors_(metrics::counter("ovra_channel_errors_total", {{"channel", channel}})),
      duplicates_(metrics::counter("ovra_duplicates_skipped_total", {{"channel", channel}})),
      reconnects_(metrics::counter("ovra_reconnects_total", {{"channel", channel}})) {
  // Shown from the start, as zeros, rather than from a channel's first answer.
  const metrics::Labels labels{{"channel", channel}};
  metrics::counter("ovra_answers_completed_total", labels);
  metrics::counter("ovra_answers_failed_total", labels);
  metrics::histogram("ovra_answer_first_update_seconds", labels);
  metrics::histogram("ovra_answer_duration_seconds", labels);
}

// Duplicates have no event type of their own: they are recognised by a debug event whose message
// equals DUPLICATE_SKIPPED_TEXT exactly. Events of other types or shapes are ignored.
void ChannelCounters::count_event(const Json& event) noexcept {
  if (!event.is_object()) return;
  const Json* type = json::find(event, "type");
  if (type == nullptr || !type->is_string()) return;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "message") {
    messages_.inc();
  } else if (t == "error") {
    errors_.inc();
  } else if (t == "debug") {
    const Json* message = json::find(event, "message");
    if (message != nullptr && message->is_string() && message->get_ref<const std::string&>() == DUPLICATE_SKIPPED_TEXT)
      duplicates_.inc();
  }
}

// No bots counts as ready. The limit is exclusive: with a grace of 60 s, a bot out for 59 s still
// passes and one out for exactly 60 s does not.
bool bots_ready(const std::vector<BotState>& bots, std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::duration grace) {
  for (const auto& b : bots)
    if (b.status != ChannelStatus::connected && now - b.since >= grace) return false;
  return true;
}

bool channels_ready(const ChannelSet& set, std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::duration grace) {
  for (const Channel* ch : {&set.feishu, &set.wecom, &set.dingtalk, &set.wechat})
    if (!bots_ready(ch->registry->bot_states(), now, grace)) return false;
  return true;
}

void collect_bot_states(ChannelSet& set) {
  describe_once();
  metrics::registry().add_collector([&set](metrics::Registry& r) {
    constexpr std::array kStatuses = {ChannelStatus::idle, ChannelStatus::connecting, ChannelStatus::connected,
                                      ChannelStatus::error};
    for (const Channel* ch : {&set.feishu, &set.wecom, &set.dingtalk, &set.wechat}) {
      std::array<int, kStatuses.size()> n{};
      // The status value itself is the index, so the enumerators must stay numbered from 0 in the
      // order of kStatuses.
      for (const auto& b : ch->registry->bot_states()) ++n[static_cast<std::size_t>(b.status)];
      const std::string channel = metric_channel(ch->traits());
      // Statuses with no bots are set too, so a gauge drops back to 0 once the last bot leaves
      // that status.
      for (std::size_t i = 0; i < kStatuses.size(); ++i)
        r.gauge("ovra_bots", {{"channel", channel}, {"status", std::string(to_string(kStatuses[i]))}}).set(n[i]);
    }
  });
}

AnswerTimer::AnswerTimer(std::string_view channel, Clock::time_point start) : channel_(channel), start_(start) {
  describe_once();
}

// Marking the answer failed before end() selects the failed counter and keeps end() from recording
// a first update the user never saw.
AnswerTimer::~AnswerTimer() {
  if (bound_timer == this) bound_timer = nullptr;
  if (!ended_) {
    failed_ = true;
    end();
  }
}

// Replaces any timer bound to this thread before; the earlier one is not restored afterwards.
void AnswerTimer::bind_to_this_thread() noexcept { bound_timer = this; }

void AnswerTimer::visible_here() noexcept {
  if (bound_timer != nullptr) bound_timer->visible();
}

void AnswerTimer::failed_here() noexcept {
  if (bound_timer != nullptr) bound_timer->failed();
}

// Later calls are ignored, so the histogram gets one sample per answer at most.
void AnswerTimer::visible(Clock::time_point at) noexcept {
  if (seen_ || ended_) return;
  seen_ = true;
  metrics::histogram("ovra_answer_first_update_seconds", {{"channel", channel_}}).observe(seconds(at - start_));
}

// The outcome is fixed here, so failed() must come before it to count. An answer ending after 3 s
// with no earlier update puts 3 s in both histograms; if it failed, only in the duration one.
void AnswerTimer::end(Clock::time_point at) noexcept {
  if (ended_) return;
  // An answer that ends without an update before (a short text) was first
  // seen at its end.
  if (!failed_) visible(at);
  // Set only after the visible() call above, which returns at once when ended_ is true.
  ended_ = true;
  metrics::histogram("ovra_answer_duration_seconds", {{"channel", channel_}}).observe(seconds(at - start_));
  metrics::counter(failed_ ? "ovra_answers_failed_total" : "ovra_answers_completed_total", {{"channel", channel_}}).inc();
}

}  // namespace ovra::channels
