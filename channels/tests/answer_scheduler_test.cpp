/*
 * Checks the answer limits twice: first as plain decisions of AnswerSlots, step by step and
 * without threads, then through an AnswerScheduler that runs jobs on threads. In most threaded
 * tests the answers block on a Hold, so that which ones run, wait or are refused is settled before
 * the release. Each outcome becomes a line in a Record. A test waits for the scheduler to be idle
 * before it compares those lines, and compares them sorted, since threads finish in no fixed
 * order.
 */
#include "channels/answer_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels/registry.hpp"
#include "chat/chat_client.hpp"
#include "common/metrics.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/support/support.hpp"
#include "tests/support/test_ca.hpp"

namespace ovra::channels {
namespace {

using Admit = AnswerSlots::Admit;

// One step of a table: admit a ticket of a key, or finish one of a key's
// running answers (then `started` lists the tickets that start), or stop a
// key (then `started` lists the tickets refused).
struct Step {
  // Decides which other fields are read: `ticket` and `expect` for 'a', `started` for 'f' and 's'.
  // The 0 and Admit::run in finish and stop rows just fill the places before `started`.
  char op;  // 'a' admit, 'f' finish, 's' stop
  std::string key;
  AnswerSlots::Ticket ticket = 0;
  Admit expect = Admit::run;
  // Compared as a whole vector, so the order of the tickets counts too.
  std::vector<AnswerSlots::Ticket> started = {};
};

// One run of steps against an AnswerSlots of its own, so keys and tickets may repeat from case to
// case.
struct Case {
  const char* name;
  std::size_t process_limit;
  // Passed with every admission of the case, whatever the key. The first number bounds a key's
  // running answers, the second its waiting ones: with {2, 2}, tickets 1 and 2 of A run, 3 and 4
  // wait, and 5 is busy.
  AnswerSlots::Limits limits;
  std::vector<Step> steps;
};

// Tickets rise in order of arrival, so a `started` list shows who was let go next. With a process
// limit of 2, A runs 1 and B runs 2 while 3 (B), 4 (A) and 5 (C) wait. A's finish then starts B's
// 3, not A's own 4, because the process slot was what they all lacked.
TEST(AnswerSlots, DecisionsFollowTheLimitsAndTheArrivalOrder) {
  // An answer needs a slot under both limits. In the fourth case B's finish frees a process slot,
  // but the oldest waiting ticket, 3, belongs to A, which already runs its one answer; so C's 4
  // starts, and 3 has to wait for A's own finish.
  const std::vector<Case> cases = {
      {"per bot limit, then the queue, then busy",
       10,
       {2, 2},
       {{'a', "A", 1, Admit::run},
        {'a', "A", 2, Admit::run},
        {'a', "A", 3, Admit::wait},
        {'a', "A", 4, Admit::wait},
        {'a', "A", 5, Admit::busy},
        {'a', "B", 6, Admit::run},
        {'f', "A", 0, Admit::run, {3}},
        {'a', "A", 7, Admit::wait},
        {'f', "A", 0, Admit::run, {4}},
        {'f', "A", 0, Admit::run, {7}},
        {'f', "A", 0, Admit::run, {}}}},
      {"one at a time (DingTalk), in arrival order",
       10,
       {1, 3},
       {{'a', "D", 1, Admit::run},
        {'a', "D", 2, Admit::wait},
        {'a', "D", 3, Admit::wait},
        {'f', "D", 0, Admit::run, {2}},
        {'f', "D", 0, Admit::run, {3}},
        {'f', "D", 0, Admit::run, {}},
        {'a', "D", 4, Admit::run}}},
      {"the process limit: a freed slot goes to the oldest waiting answer of any bot",
       2,
       {4, 4},
       {{'a', "A", 1, Admit::run},
        {'a', "B", 2, Admit::run},
        {'a', "B", 3, Admit::wait},
        {'a', "A", 4, Admit::wait},
        {'a', "C", 5, Admit::wait},
        {'f', "A", 0, Admit::run, {3}},
        {'f', "B", 0, Admit::run, {4}},
        {'f', "B", 0, Admit::run, {5}}}},
      {"a freed bot slot waits for a process slot; a process slot skips a full bot",
       2,
       {1, 4},
       {{'a', "A", 1, Admit::run},
        {'a', "B", 2, Admit::run},
        {'a', "A", 3, Admit::wait},
        {'a', "C", 4, Admit::wait},
        {'f', "B", 0, Admit::run, {4}},  // A's 3 is older, but A is at its limit
        {'f', "A", 0, Admit::run, {3}}}},
      {"a new answer does not overtake its bot's waiting ones",
       1,
       {4, 4},
       {{'a', "A", 1, Admit::run},
        {'a', "A", 2, Admit::wait},
        {'f', "A", 0, Admit::run, {2}},
        {'a', "B", 3, Admit::wait},
        {'a', "A", 4, Admit::wait},
        {'f', "A", 0, Admit::run, {3}},
        {'f', "B", 0, Admit::run, {4}}}},
      {"stop refuses the waiting ones in order and every later one; others go on",
       10,
       {1, 4},
       {{'a', "A", 1, Admit::run},
        {'a', "A", 2, Admit::wait},
        {'a', "A", 3, Admit::wait},
        {'a', "B", 4, Admit::run},
        {'s', "A", 0, Admit::run, {2, 3}},
        {'a', "A", 5, Admit::stopped},
        {'f', "A", 0, Admit::run, {}},
        {'a', "A", 6, Admit::stopped},
        {'a', "B", 7, Admit::wait},
        {'f', "B", 0, Admit::run, {7}}}},
      {"a zero queue refuses at once when the bot is busy",
       10,
       {1, 0},
       {{'a', "A", 1, Admit::run}, {'a', "A", 2, Admit::busy}, {'f', "A", 0, Admit::run, {}},
        {'a', "A", 3, Admit::run}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The process limit belongs to the object, while the limits of a key come with each admission.
    AnswerSlots slots(c.process_limit);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      if (s.op == 'a') {
        EXPECT_EQ(slots.admit(s.key, c.limits, s.ticket), s.expect);
      } else if (s.op == 'f') {
        // An empty list means that the freed slot went to nobody.
        std::vector<AnswerSlots::Ticket> got;
        for (const auto& st : slots.finish(s.key)) got.push_back(st.ticket);
        EXPECT_EQ(got, s.started);
      } else {
        // Lists the refused waiting tickets, not the running ones: after A's stop, ticket 1 still
        // holds its slot until its own finish, which then starts nothing.
        EXPECT_EQ(slots.stop(s.key), s.started);
      }
      // Checked after every step, since a finish both frees a slot and may fill it again at once.
      EXPECT_LE(slots.running_total(), c.process_limit);
    }
  }
}

// With room for three in the process and two for A, ticket 3 waits because of A's own limit, not
// the process's.
TEST(AnswerSlots, CountsFollowAdmissionsAndEnds) {
  AnswerSlots slots(3);
  const AnswerSlots::Limits l{2, 1};
  EXPECT_EQ(slots.admit("A", l, 1), Admit::run);
  EXPECT_EQ(slots.admit("A", l, 2), Admit::run);
  EXPECT_EQ(slots.admit("A", l, 3), Admit::wait);
  EXPECT_EQ(slots.running("A"), 2u);
  EXPECT_EQ(slots.waiting("A"), 1u);
  EXPECT_EQ(slots.waiting_total(), 1u);
  // Finishing a key that runs nothing changes nothing.
  EXPECT_TRUE(slots.finish("nobody").empty());
  // Three finishes for three tickets: the first ends one answer and starts ticket 3, so two still
  // run; the second leaves one and the third none.
  slots.finish("A");
  slots.finish("A");
  slots.finish("A");
  EXPECT_EQ(slots.running_total(), 0u);
  EXPECT_EQ(slots.waiting_total(), 0u);
  EXPECT_EQ(slots.running("A"), 0u);
}

// ---- the threads --------------------------------------------------------------------

// A hold the test releases: answers block on it.
struct Hold {
  // Guards `open`.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      // Set under the mutex, so that a waiter cannot miss the change between its check of `open`
      // and its wait.
      std::lock_guard g(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Waits for the release, or for `cut`; true when cut.
  bool wait(const AnswerScheduler::CutFlag& cut) {
    // An open hold wins over a raised cut flag: the loop is not entered, and the answer counts as
    // answered.
    std::unique_lock g(mu);
    while (!open) {
      // A null flag is allowed and means that nothing cuts this wait.
      if (cut && cut->load()) return true;
      // Raising the cut flag does not notify `cv`, so the wait wakes every 5 ms to look at it. The
      // mutex is free meanwhile, which lets release() in.
      cv.wait_for(g, std::chrono::milliseconds(5));
    }
    return false;
  }
};

// Outcomes reported from several threads; the mutex covers both adding and reading.
struct Record {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard g(mu);
    lines.push_back(std::move(s));
  }
  // Returns a sorted copy, so a test can compare it with a fixed list whichever thread was first.
  std::vector<std::string> sorted() {
    std::lock_guard g(mu);
    auto v = lines;
    std::sort(v.begin(), v.end());
    return v;
  }
};

// A job that records one line under `name`, from its answer or from its refusal. `hold` and `rec`
// are captured by reference and must outlive the job, which is why the tests wait for idle before
// they return; the name is copied.
AnswerScheduler::Job job(Hold& hold, Record& rec, std::string name) {
  return AnswerScheduler::Job{
      [&hold, &rec, name](const AnswerScheduler::CutFlag& cut) {
        // The hold is waited on before the line is added, so a job that is still running has left
        // no line yet.
        rec.add(name + (hold.wait(cut) ? " cut" : " answered"));
      },
      [&rec, name](AnswerScheduler::Refusal r) {
        // Whatever is not busy is written as "not answered"; that is how the tickets refused by a
        // stop show up.
        rec.add(name + (r == AnswerScheduler::Refusal::busy ? " busy" : " not answered"));
      }};
}

const auto kLong = std::chrono::seconds(20);

// A has two running places and one waiting place, so a4 is busy. b1 takes the last of the three
// process slots, and b2 waits although B itself could run one more.
TEST(AnswerScheduler, EveryMessageGetsItsAnswerOrItsRefusal) {
  AnswerScheduler::Options o;
  o.answers_per_process = 3;
  auto s = AnswerScheduler::create(o);
  Hold hold;
  Record rec;
  const AnswerSlots::Limits l{2, 1};
  EXPECT_EQ(s->submit("A", l, job(hold, rec, "a1")), Admit::run);
  EXPECT_EQ(s->submit("A", l, job(hold, rec, "a2")), Admit::run);
  EXPECT_EQ(s->submit("A", l, job(hold, rec, "a3")), Admit::wait);
  EXPECT_EQ(s->submit("A", l, job(hold, rec, "a4")), Admit::busy);
  EXPECT_EQ(s->submit("B", l, job(hold, rec, "b1")), Admit::run);
  EXPECT_EQ(s->submit("B", l, job(hold, rec, "b2")), Admit::wait);  // the process is full
  EXPECT_LE(s->running(), 3u);
  hold.release();
  ASSERT_TRUE(s->wait_all_idle(std::chrono::steady_clock::now() + kLong));
  // Six submissions give six lines: none is lost and none is reported twice.
  EXPECT_EQ(rec.sorted(), (std::vector<std::string>{"a1 answered", "a2 answered", "a3 answered", "a4 busy",
                                                    "b1 answered", "b2 answered"}));
  // a1, a2 and b1 were held at the same time, which makes the peak 3; starting a3 and b2 later
  // must not have raised it.
  EXPECT_EQ(s->peak_running(), 3u);
}

// A's limit of one keeps a2 and a3 waiting behind a1, so the stop meets both a running answer and
// waiting ones.
TEST(AnswerScheduler, StopRefusesTheWaitingAndCutsOffTheRunningAfterTheCutoff) {
  AnswerScheduler::Options o;
  o.cutoff = std::chrono::milliseconds(50);
  auto s = AnswerScheduler::create(o);
  Hold hold;
  Record rec;
  const AnswerSlots::Limits l{1, 4};
  s->submit("A", l, job(hold, rec, "a1"));
  s->submit("A", l, job(hold, rec, "a2"));
  s->submit("A", l, job(hold, rec, "a3"));
  s->submit("B", l, job(hold, rec, "b1"));
  s->stop("A");
  // A key that was stopped takes nothing more, and the job still hears of its refusal: a4 is in
  // the list below.
  EXPECT_EQ(s->submit("A", l, job(hold, rec, "a4")), Admit::stopped);
  // The hold is still closed here, so A can become idle only if a1 is cut.
  ASSERT_TRUE(s->wait_idle("A", std::chrono::steady_clock::now() + kLong));
  EXPECT_FALSE(s->idle("B"));  // another bot's answer goes on
  hold.release();
  ASSERT_TRUE(s->wait_all_idle(std::chrono::steady_clock::now() + kLong));
  EXPECT_EQ(rec.sorted(),
            (std::vector<std::string>{"a1 cut", "a2 not answered", "a3 not answered", "a4 not answered", "b1 answered"}));
}

// Operators read the waiting messages and the busy refusals per channel;
// the depth settles back to zero whether the waiting answers start or are
// refused by a stop.
TEST(BotAnswersMetrics, QueueDepthAndBusyRefusalsPerChannel) {
  auto registry = ConnectionRegistry::create(DINGTALK_CHANNEL);
  const std::string channel = metric_channel(registry->traits());
  auto& depth = metrics::gauge("ovra_answer_queue_depth", {{"channel", channel}});
  auto& busy = metrics::counter("ovra_answers_busy_total", {{"channel", channel}});
  // The metrics may already have moved before this test, so the checks compare with the values
  // found at its start.
  const double depth_before = depth.value();
  const auto busy_before = busy.value();

  AnswerScheduler::Options o;
  o.cutoff = std::chrono::milliseconds(50);
  auto s = AnswerScheduler::create(o);
  // Two holds, so that r1 can end while w1, which takes its place, stays blocked.
  Hold first, later;
  Record rec;
  // One place to run and two to wait: the fourth submission is the busy one. The scheduler key is
  // bound here, which is why submit takes just the job.
  const BotAnswers answers(registry, s, "metrics-key", "bot", AnswerSlots::Limits{1, 2});
  EXPECT_EQ(answers.submit(job(first, rec, "r1")), Admit::run);
  EXPECT_EQ(answers.submit(job(later, rec, "w1")), Admit::wait);
  EXPECT_EQ(answers.submit(job(later, rec, "w2")), Admit::wait);
  EXPECT_EQ(answers.submit(job(later, rec, "b1")), Admit::busy);
  EXPECT_EQ(depth.value() - depth_before, 2.0);
  EXPECT_EQ(busy.value() - busy_before, 1u);

  first.release();  // r1 ends, w1 starts
  // Polled, because w1 starts on another thread some time after the release. The depth goes from 2
  // to 1, as w2 still waits.
  ASSERT_TRUE(test::poll_until([&] { return depth.value() - depth_before == 1.0; }));
  // `later` is never released, so w1 can end only by being cut.
  s->stop("metrics-key");  // w2 is refused, w1 cut off
  ASSERT_TRUE(s->wait_all_idle(std::chrono::steady_clock::now() + kLong));
  EXPECT_EQ(depth.value(), depth_before);
  EXPECT_EQ(rec.sorted(), (std::vector<std::string>{"b1 busy", "r1 answered", "w1 cut", "w2 not answered"}));
}

TEST(AnswerScheduler, AnAnswerThatEndsBeforeTheCutoffIsNotCut) {
  AnswerScheduler::Options o;
  // Longer than kLong: if the answer ended only at the cutoff, the wait below would fail first.
  o.cutoff = std::chrono::seconds(30);
  auto s = AnswerScheduler::create(o);
  Hold hold;
  Record rec;
  s->submit("A", {}, job(hold, rec, "a1"));
  // Stopped while a1 is still held, so the stop does meet a running answer; the release then lets
  // it end in time.
  s->stop("A");
  hold.release();
  ASSERT_TRUE(s->wait_all_idle(std::chrono::steady_clock::now() + kLong));
  EXPECT_EQ(rec.sorted(), (std::vector<std::string>{"a1 answered"}));
}

TEST(AnswerScheduler, NoThreadMeansBusyAndTheSlotIsFreed) {
  std::atomic<int> spawned{0};
  AnswerScheduler::Options o;
  // Answer threads cannot start; notice threads can (the second call on).
  o.spawn = [&spawned](std::function<void()> body) {
    // Calls are counted from 0: call 0, for a1's answer, throws, and call 1, for the notice that
    // it is busy, gets its thread.
    if (spawned++ % 2 == 0) throw std::runtime_error("no thread");
    std::thread(std::move(body)).detach();
  };
  auto s = AnswerScheduler::create(o);
  Hold hold;
  Record rec;
  // Still Admit::run, since the slot was granted; that no thread could start reaches the job as a
  // busy refusal.
  EXPECT_EQ(s->submit("A", {1, 1}, job(hold, rec, "a1")), Admit::run);
  ASSERT_TRUE(s->wait_all_idle(std::chrono::steady_clock::now() + kLong));
  EXPECT_EQ(rec.sorted(), (std::vector<std::string>{"a1 busy"}));
  EXPECT_TRUE(s->idle("A"));
}

TEST(AnswerScheduler, NoticesPastTheirBoundAreDroppedAndCounted) {
  AnswerScheduler::Options o;
  // With no room for notices, a2's refusal callback is not run. The submitter still gets
  // Admit::busy, but the record has no line for a2.
  o.notices_waiting = 0;
  auto s = AnswerScheduler::create(o);
  Hold hold;
  Record rec;
  s->submit("A", {1, 0}, job(hold, rec, "a1"));
  EXPECT_EQ(s->submit("A", {1, 0}, job(hold, rec, "a2")), Admit::busy);
  EXPECT_EQ(s->notices_dropped(), 1u);
  hold.release();
  ASSERT_TRUE(s->wait_all_idle(std::chrono::steady_clock::now() + kLong));
  EXPECT_EQ(rec.sorted(), (std::vector<std::string>{"a1 answered"}));
}

// Answers run on small stacks: a chat request over TLS (curl, OpenSSL's
// handshake and certificate check, the stream's JSON) must fit.
TEST(AnswerScheduler, AnAnswerThreadHasRoomForAChatRequestOverTls) {
  test::TempDir dir;
  // The server below presents the certificate written here, and the client is given the CA file to
  // check it against.
  const auto ca_file = test::TestCa::generate().write_to(dir.path());
  test::FakeChatService chat(test::TlsFiles{(dir / "server.pem").string(), (dir / "server.key").string()});
  chat.set_default(test::ChatScript::sse({"{\"a\": [1, 2, {\"b\": \"深\"}]}", "secure"}));
  const chat::ChatConfig cfg(chat.base_url(), "1", "agent-1", "tok");
  auto s = AnswerScheduler::create({});
  std::mutex mu;
  std::string got;
  // The refusal callback is left empty, as this one answer is expected to run.
  s->submit("A", {}, AnswerScheduler::Job{[&](const AnswerScheduler::CutFlag& cut) {
                                            chat::ChatOptions o;
                                            o.ca_file = ca_file.string();
                                            // The cut flag doubles as the request's stop flag, so
                                            // a cutoff would end the transfer too.
                                            o.stop = cut;
                                            const std::string reply = chat::fetch_chat_reply("q", cfg, o);
                                            std::lock_guard g(mu);
                                            got = reply;
                                          },
                                          {}});
  ASSERT_TRUE(s->wait_all_idle(std::chrono::steady_clock::now() + kLong));
  std::lock_guard g(mu);
  // "secure" has six letters, so it must begin six bytes before the end: the last part of the
  // stream arrived and nothing follows it.
  EXPECT_EQ(got.find("secure"), got.size() - 6) << got;
}

}  // namespace
}  // namespace ovra::channels
