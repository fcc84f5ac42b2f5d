// The channel's decisions without sockets: which values of a growing answer
// are pushed, the text of a message body, and the hand-over queue.
#include "channels/wecom/stream_segments.hpp"
#include "channels/wecom/stream_throttle.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "channels/wecom/answer_queue.hpp"
#include "channels/wecom/wecom.hpp"
#include "chat/markdown.hpp"
#include "common/text.hpp"

namespace ovra::channels::wecom {
namespace {

using namespace std::chrono_literals;
using TimePoint = StreamThrottle::TimePoint;

struct Value {
  std::chrono::milliseconds at;  // since the first value
  std::string text;               // as the chat service wrote it
};

// Which values the reader picks for a push, each value the whole answer so
// far; the stripped text of every picked value, in order.
std::vector<std::string> pushes_of(const std::vector<Value>& values, std::size_t max_bytes = WECOM_STREAM_MAX_BYTES) {
  // One picker serves the whole sequence, because each decision depends on the time and length of
  // the last push.
  StreamPicker picker(max_bytes);
  // Time is passed in, not read from a clock, so the cases run without sleeping and hit exact
  // limits such as 349 ms against 350 ms.
  const TimePoint t0{};
  std::vector<std::string> out;
  for (const auto& v : values)
    if (picker.next(v.text, t0 + v.at).push) out.push_back(chat::strip_markdown(picker.answer()));
  return out;
}

// The default character takes three bytes in UTF-8, so chars(20) is 20 code points but 60 bytes,
// and a mix-up of the two lengths shows.
std::string chars(std::size_t n, std::string_view ch = "字") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += ch;
  return s;
}

// A value goes out when 350 ms have passed since the last push or when its stripped text is at
// least 20 code points longer than the last one pushed. Growth is measured from the last push, not
// from the previous value: with lengths 5, 10, 30, 31 and 60 the steps count as 5, 25, 1 and 30,
// so 10 and 31 are held back.
TEST(WeComThrottle, WhichValuesArePushed) {
  struct Case {
    const char* name;
    std::vector<Value> values;
    std::vector<std::string> pushed;
    std::size_t max_bytes = WECOM_STREAM_MAX_BYTES;
  };
  // In the Markdown case the stripped lengths are 5, 23 and 25. The second value grew by only 18
  // and waits, although its raw text grew by 22; the third has grown by 20 and is pushed.
  const std::vector<Case> cases = {
      {"five values within 0.1 s: the first, then growth of 20 or more",
       {{0ms, chars(5)}, {20ms, chars(10)}, {40ms, chars(30)}, {60ms, chars(31)}, {80ms, chars(60)}},
       {chars(5), chars(30), chars(60)}},
      {"values 0.4 s apart: every one, however little it grew",
       {{0ms, "a"}, {400ms, "ab"}, {800ms, "abc"}, {1200ms, "abc"}},
       {"a", "ab", "abc", "abc"}},
      {"exactly the interval after the last push counts",
       {{0ms, "a"}, {349ms, "ab"}, {350ms, "abc"}},
       {"a", "abc"}},
      {"a value empty after stripping is never pushed, whatever the time",
       {{0ms, "**"}, {500ms, "# "}, {1000ms, "x"}},
       {"x"}},
      {"a shorter text grows negatively: only time lets it through",
       {{0ms, chars(40)}, {10ms, chars(5)}, {400ms, chars(5)}},
       {chars(40), chars(5)}},
      {"lengths count code points, not bytes",
       {{0ms, "a"}, {10ms, "a" + chars(19)}, {20ms, "a" + chars(39)}},
       {"a", "a" + chars(39)}},
      {"growth counts the stripped text, not the Markdown marks",
       {{0ms, "**" + chars(5) + "**"}, {10ms, "**" + chars(5) + "****" + chars(18) + "**"},
        {20ms, "**" + chars(5) + "****" + chars(18) + "**" + chars(2)}},
       {chars(5), chars(25)}},
      {"a new part of a long answer is pushed at once, like a new stream",
       {{0ms, chars(20, "a")}, {10ms, chars(30, "a")}, {20ms, chars(40, "a")}, {30ms, chars(41, "a")}},
       {chars(20, "a"), chars(40, "a")},
       32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pushes_of(c.values, c.max_bytes), c.pushed);
  }
}

TEST(WeComStreamSegments, WhereAStreamEnds) {
  using TP = StreamSegments::TimePoint;
  const TP t0 = TP{} + std::chrono::hours(1);
  // The first ten lines take 48 bytes and the others 49, so the last line end within 1000 bytes
  // closes the 20th line, at 10 * 48 + 10 * 49 = 970.
  const std::string lines = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    return s;
  }();  // about 1,900 bytes
  struct Case {
    const char* name;
    std::string raw;
    std::chrono::seconds age;  // since the stream's first frame
    // The byte offset at which the stream ends, with the line end or blank line before it
    // included; nullopt means the stream goes on. For 600 letters and a blank line that is 602.
    // With three-byte characters after "ab" it is 998, since one more would reach 1001.
    std::optional<std::size_t> cut;
  } cases[] = {
      {"short and young", "hello", 0s, std::nullopt},
      {"exactly the size", std::string(1000, 'a'), 0s, std::nullopt},
      {"one byte over, no line end: at the size", std::string(1001, 'a'), 0s, 1000},
      {"over, at the last line end", lines, 0s, lines.rfind('\n', 999) + 1},
      {"over, at a blank line in the second half",
       std::string(600, 'a') + "\n\n" + std::string(600, 'b'), 0s, 602},
      {"a line end early on does not make a tiny stream", "a\n" + std::string(1500, 'c'), 0s, 1000},
      {"over, not at a blank line inside a code block",
       std::string(500, 'a') + "\n\n```\n" + std::string(100, 'b') + "\n\n" + std::string(600, 'b'), 0s, 502},
      {"never inside a character", "ab" + chars(400), 0s, 2 + 332 * 3},
      {"old: everything so far", "hello", 330s, 5},
      {"old: not inside a code block", "intro\n\n```\ncode\n", 330s, 7},
      {"old, one open code block: everything so far", "```\ncode", 330s, 8},
      {"old but small and just under the lifetime", "hello", 329s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits are 1000 bytes for a stream, an age of 330 s and 20 new streams a minute. Each
    // case gets a fresh object, so no start or age carries over. The size limit must be exceeded,
    // while the age limit counts as soon as it is reached.
    StreamSegments seg(1000, 330s, 20);
    seg.first_frame(t0);
    EXPECT_EQ(seg.cut(c.raw, t0 + c.age), c.cut);
  }

  // Here first_frame is not called, so there is no moment to count an age from, and even 1000 s
  // cause no cut.
  StreamSegments seg(1000, 330s, 20);
  EXPECT_EQ(seg.cut("abc", t0 + 1000s), std::nullopt) << "a stream without frames does not age";
  // The next stream begins at byte 3 of the whole answer. cut still takes the whole answer, so
  // "abc" leaves nothing to send.
  seg.next(3);
  EXPECT_EQ(seg.start(), 3u);
  EXPECT_EQ(seg.cut("abc", t0), std::nullopt) << "nothing after the start yet";
}

// The limit is three new streams within any 60 s. Starts at 0, 1 and 2 s use it up, so at 10 s the
// wait is 50 s, until the oldest start is a full minute back; at exactly 60 s it no longer counts.
TEST(WeComStreamSegments, NewStreamsKeepToTheRatePerMinute) {
  using TP = StreamSegments::TimePoint;
  const TP t0 = TP{} + std::chrono::hours(1);
  StreamSegments seg(1000, 330s, 3);
  // The calls follow the order of a real stream: ask for the wait, record the first frame, then
  // move the start on so that the next stream can begin.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seg.wait_before_first_frame(t0 + std::chrono::seconds(i)), 0ns) << i;
    seg.first_frame(t0 + std::chrono::seconds(i));
    seg.next(static_cast<std::size_t>(i + 1));
  }
  EXPECT_EQ(seg.wait_before_first_frame(t0 + 10s), 50s);
  EXPECT_EQ(seg.wait_before_first_frame(t0 + 60s), 0ns);
}

TEST(WeComMessageText, OfEveryBodyShape) {
  struct Case {
    const char* name;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {"empty body", "{}", ""},
      {"not an object", "[1]", ""},
      {"text, trimmed with Unicode spaces", R"({"msgtype":"text","text":{"content":"\u3000 hi \u00a0"}})", "hi"},
      {"text without content", R"({"msgtype":"text","text":{}})", ""},
      {"text content that is a number", R"({"msgtype":"text","text":{"content":42}})", "42"},
      {"mixed: text items around an image, joined by a line feed",
       R"({"msgtype":"mixed","mixed":{"msg_item":[{"msgtype":"text","text":{"content":"A"}},
          {"msgtype":"image","image":{"url":"u"}},{"msgtype":"text","text":{"content":"B"}}]}})",
       "A\nB"},
      {"mixed: only images", R"({"msgtype":"mixed","mixed":{"msg_item":[{"msgtype":"image"}]}})", ""},
      {"mixed: items under `items`", R"({"msgtype":"mixed","mixed":{"items":[{"msgtype":"text","text":{"content":"x"}}]}})",
       "x"},
      {"mixed_msg as an array", R"({"msgtype":"mixed","mixed_msg":[{"msgtype":"text","text":{"content":" y "}}]})", "y"},
      {"mixed_msg as an object", R"({"msgtype":"mixed","mixed_msg":{"msg_item":[{"msgtype":"text","text":{"content":"z"}}]}})",
       "z"},
      {"mixed: empty texts and non-objects skipped",
       R"({"msgtype":"mixed","mixed":{"msg_item":["s",{"msgtype":"text","text":{"content":""}},{"msgtype":"text","text":{"content":"C"}}]}})",
       "C"},
      {"mixed: a part list that is text", R"({"msgtype":"mixed","mixed":"A"})", ""},
      {"image", R"({"msgtype":"image","image":{"url":"u"}})", ""},
      {"voice with its transcript", R"({"msgtype":"voice","voice":{"content":"hi"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_extract_text_from_msg_body(Json::parse(c.body)), c.text);
  }
}

// Where the rest of an answer goes when its stream broke, and how it is cut
// into proactive messages.
TEST(WeComProactiveRest, ConversationAndPieces) {
  struct IdCase {
    const char* body;
    const char* chat_id;
  };
  // A chatid that is not empty wins; otherwise the trimmed userid of the sender is used. A "from"
  // that is not an object, or a body that is not one, gives an empty id.
  const IdCase ids[] = {
      {R"({"chatid":"group-1","chattype":"group","from":{"userid":"u1"}})", "group-1"},
      {R"({"chattype":"single","from":{"userid":" u1 "}})", "u1"},
      {R"({"chatid":"","from":{"userid":"u1"}})", "u1"},
      {R"({"from":"u1"})", ""},
      {"{}", ""},
      {"[1]", ""},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(_chat_id_of(Json::parse(c.body)), c.chat_id);
  }

  struct CutCase {
    const char* name;
    std::string text;
    std::size_t max_bytes, max_parts;
    std::vector<std::string> parts;
  };
  // A piece ends early when the next character would not fit: with 3 bytes, "a" stands alone
  // because the three-byte character after it would make 4. With max_parts at 3, twelve bytes give
  // three pieces and "ddd" is dropped. An empty text gives no piece at all, not one empty piece.
  const CutCase cuts[] = {
      {"fits in one", "abc", 10, 3, {"abc"}},
      {"empty", "", 10, 3, {}},
      {"exact pieces", "abcdef", 3, 3, {"abc", "def"}},
      {"never inside a character", "a\u4e2d\u6587", 3, 3, {"a", "\u4e2d", "\u6587"}},
      {"at most max_parts, the rest left out", "aaabbbcccddd", 3, 3, {"aaa", "bbb", "ccc"}},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    const auto parts = _cut_proactive_text(c.text, c.max_bytes, c.max_parts);
    EXPECT_EQ(parts, c.parts);
    for (const auto& p : parts) EXPECT_TRUE(text::is_valid_utf8(p));
  }
}

// The queue with a loop that the test runs by hand.
class AnswerQueueTest : public ::testing::Test {
 protected:
  // Must be declared before gate, whose initializer uses it; members are built in this order and
  // destroyed in reverse.
  net::io_context loop;
  std::shared_ptr<LoopGate> gate = std::make_shared<LoopGate>(loop);

  // Takes one item on the loop, running it until the item is there.
  std::optional<AnswerItem> take(const std::shared_ptr<AnswerQueue>& q) {
    std::optional<AnswerItem> got;
    net::co_spawn(loop, q->next(), [&](std::exception_ptr, AnswerItem item) { got = std::move(item); });
    // An io_context that ran out of work stays stopped, and run_for would then return at once, so
    // a second take needs the restart.
    loop.restart();
    // Short slices let the loop end soon after the item arrives, and their number bounds the wait
    // to about five seconds if none comes.
    for (int i = 0; i < 1000 && !got; ++i) loop.run_for(5ms);
    return got;
  }
};

// Growth joins the last waiting item unless that item is already a picked update and there is
// still room. For a+, b, c+, d with capacity 4, b starts a new item behind a+, c joins b and marks
// it picked, and d starts another. With capacity 2 and a+, b+, c+, d the queue is full after b, so
// c and d both join it.
TEST_F(AnswerQueueTest, GrowthJoinsTheTailUnlessAnUpdateWasPickedThereAndRoomIsLeft) {
  struct Put {
    std::string added;
    bool push;
    bool restart = false;
  };
  // What the loop takes: "text" for growth, "+" marking a picked update and
  // "!" a restart; "done" for the ending.
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<Put> puts;
    std::vector<std::string> taken;
    // Counts only joins into an update that was already picked, forced by a full queue: 2 for c
    // and d in the third case, but 0 where growth joins growth that was not picked.
    std::size_t merged;
  };
  const Case cases[] = {
      {"growth not picked joins the growth waiting", 4, {{"a", false}, {"b", false}, {"c", true}}, {"abc+", "done"}, 0},
      {"every picked update keeps its own text", 4, {{"a", true}, {"b", false}, {"c", true}, {"d", false}},
       {"a+", "bc+", "d", "done"}, 0},
      {"a full queue sends the last update picked with later text", 2, {{"a", true}, {"b", true}, {"c", true}, {"d", false}},
       {"a+", "bcd+", "done"}, 2},
      {"a restart replaces the growth waiting", 4, {{"ab", false}, {"X", false, true}, {"Y", true}}, {"XY+!", "done"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = std::make_shared<AnswerQueue>(gate, c.capacity);
    for (const auto& p : c.puts) EXPECT_EQ(q->put_growth(p.added, p.restart, p.push), AnswerQueue::PutResult::accepted);
    EXPECT_EQ(q->merged_updates(), c.merged);
    std::vector<std::string> taken;
    // The ending waits for room behind the growth: take one item first.
    auto first = take(q);
    ASSERT_TRUE(first);
    // put blocks this thread, which is also the one that runs the loop. Without the earlier take,
    // a full queue could not drain and the call would time out.
    EXPECT_EQ(q->put(AnswerItem{AnswerItem::Kind::done, {}}, 1s), AnswerQueue::PutResult::accepted);
    // Also ends when take returns nothing, so a lost item shows up as a difference in the lists
    // and not as an endless loop.
    for (auto item = std::move(first); item; item = take(q)) {
      if (item->kind == AnswerItem::Kind::done) {
        taken.push_back("done");
        break;
      }
      taken.push_back(item->text + (item->push ? "+" : "") + (item->restart ? "!" : ""));
    }
    EXPECT_EQ(taken, c.taken);
  }
}

TEST_F(AnswerQueueTest, AWaitingTaskWakesForAValueFromAnotherThread) {
  auto q = std::make_shared<AnswerQueue>(gate, 2);
  std::thread reader([q] {
    // The delay gives take time to find the queue empty and wait, so that the value has to wake
    // it.
    std::this_thread::sleep_for(20ms);
    q->put_growth("late", false, true);
  });
  auto got = take(q);
  // Joined before the ASSERT, which returns from the test on failure; destroying a thread that is
  // still joinable would end the program.
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "late");
}

// Puts from another thread race with the task falling asleep and waking
// over and over: a wake-up lost between the two would leave it asleep.
TEST_F(AnswerQueueTest, ManyValuesRacingTheTasksSleepAllArriveInOrder) {
  constexpr int kValues = 3000;
  auto q = std::make_shared<AnswerQueue>(gate, 2);
  std::promise<std::pair<std::string, int>> result;
  net::co_spawn(
      loop,
      [q]() -> net::awaitable<std::pair<std::string, int>> {
        std::string last;
        int taken = 0;
        for (;;) {
          AnswerItem item = co_await q->next();
          // Any item that is not growth ends the task, so the done item put after the last value
          // makes it return its result.
          if (item.kind != AnswerItem::Kind::grow) co_return std::make_pair(last, taken);
          // Growth that waited together arrives joined, none of it lost.
          EXPECT_FALSE(item.text.empty());
          last += item.text;
          ++taken;
        }
      },
      [&](std::exception_ptr, std::pair<std::string, int> r) { result.set_value(std::move(r)); });
  // Keeps loop.run from returning while the task sleeps and no handler is pending.
  auto work = net::make_work_guard(loop);
  std::thread runner([this] { loop.run(); });
  int accepted = 0;
  for (int i = 0; i < kValues; ++i) {
    // One value in three is picked, so both kinds of joining occur. Every put must be accepted
    // even with a capacity of 2, since growth joins the tail when the queue is full.
    accepted += q->put_growth("x", false, i % 3 == 0) == AnswerQueue::PutResult::accepted;
    // Mostly let the task drain the queue and fall asleep before the next.
    if (i % 4 != 0) std::this_thread::sleep_for(20us);
  }
  EXPECT_EQ(accepted, kValues);
  EXPECT_EQ(q->put(AnswerItem{AnswerItem::Kind::done, {}}, 5s), AnswerQueue::PutResult::accepted);
  auto done = result.get_future();
  // The bounded wait turns a lost wake-up into a failed test instead of a hang.
  const bool arrived = done.wait_for(10s) == std::future_status::ready;
  work.reset();
  // stop makes run return even if the task is still asleep, so the join cannot block. Both come
  // before the ASSERT, which may leave the test.
  loop.stop();
  runner.join();
  ASSERT_TRUE(arrived) << "the task slept through a value";
  const auto [last, taken] = done.get();
  // The characters are counted, not the items: joined growth makes the number of items taken
  // depend on timing, while the 3000 characters must all arrive.
  EXPECT_EQ(last.size(), static_cast<std::size_t>(kValues));
  EXPECT_GT(taken, 0);
}

TEST_F(AnswerQueueTest, AFullQueueTimesOutAndAClosedOneRefusesAtOnce) {
  auto q = std::make_shared<AnswerQueue>(gate, 1);
  EXPECT_EQ(q->put_growth("a", false, true), AnswerQueue::PutResult::accepted);
  // An error item cannot join the growth that fills the single place, so it waits for room and
  // gives up after 10 ms.
  EXPECT_EQ(q->put(AnswerItem{AnswerItem::Kind::error, "x"}, 10ms), AnswerQueue::PutResult::timed_out);
  // A reader blocked on a full queue is released by the close.
  std::thread closer([q] {
    std::this_thread::sleep_for(20ms);
    q->close();
  });
  // The queue is still full, as the put that timed out added nothing and nobody takes items. Only
  // the close can end this wait before its 10 s are over.
  EXPECT_EQ(q->put(AnswerItem{AnswerItem::Kind::done, {}}, 10s), AnswerQueue::PutResult::closed);
  closer.join();
  EXPECT_EQ(q->put_growth("b", false, false), AnswerQueue::PutResult::closed);
}

TEST_F(AnswerQueueTest, AValueForALoopThatIsGoneClosesTheQueue) {
  auto q = std::make_shared<AnswerQueue>(gate, 2);
  // A task waits for a value; then the runner leaves the loop for good.
  net::co_spawn(loop, q->next(), [](std::exception_ptr, AnswerItem) {});
  // Runs the task up to its wait on the empty queue, so the gate closes while somebody is still
  // waiting.
  loop.run_for(5ms);
  gate->close();
  EXPECT_EQ(q->put_growth("a", false, true), AnswerQueue::PutResult::closed);
  // The refused put has closed the queue itself, so later puts are refused as well.
  EXPECT_TRUE(q->closed());
}

}  // namespace
}  // namespace ovra::channels::wecom
