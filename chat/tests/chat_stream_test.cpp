/*
 * Runs the chat client against a fake service and checks the values it yields, the requests it
 * makes and when it lets go of a connection. A test first queues the scripts for its coming
 * requests, or sets a handler, then reads the answer value by value or as one reply. Values are
 * cumulative: the pieces "a" and "b" come out as "a" and "ab". A failure is not thrown but arrives
 * as a last value with a fixed prefix, so expected counts include it.
 */
#include "chat/chat_client.hpp"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/url.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/support/support.hpp"

namespace ovra::chat {
namespace {

using namespace std::chrono_literals;
using test::ChatScript;
using test::FakeChatService;

// Needs encoding, so both its raw and its encoded form are looked for.
const std::string kToken = "s3cret tok/en+=";

// Reads until next() gives no value. A failure is an ordinary last element here, so two pieces and
// a dropped connection make three.
std::vector<std::string> take_all(ChatStream& s) {
  std::vector<std::string> out;
  while (auto v = s.next()) out.push_back(*v);
  return out;
}

// The third search is for a part of the token that percent encoding leaves as it is, so it also
// finds a token that was cut short or encoded with another set of kept characters.
void expect_no_token(const std::string& text) {
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  EXPECT_EQ(text.find(url::percent_encode(kToken, "_.-~/")), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

// Searching backwards from position 0 can match only at the start, which makes this a test for the
// prefix.
void expect_failure_value(const std::string& v) {
  EXPECT_EQ(v.rfind(std::string(kFailurePrefix), 0), 0u) << v;
  EXPECT_GT(v.size(), kFailurePrefix.size()) << "a description follows the prefix";
  expect_no_token(v);
}

class ChatStreamTest : public ::testing::Test {
 protected:
  // The added slash makes every test using this also check that a base address ending in one does
  // not give a double slash in the request path.
  ChatConfig config() const { return ChatConfig(chat.base_url() + "/", "1", "agent-1", kToken); }
  // Short limits let a test of a stalled stream end soon. Tests whose data comes slowly raise
  // idle_timeout on their own copy.
  ChatOptions quick() const {
    ChatOptions o;
    o.connect_timeout = 2s;
    o.idle_timeout = 300ms;
    return o;
  }
  // The framework builds a new fixture for each test, so the request and stream counts start at
  // zero.
  FakeChatService chat;
};

TEST_F(ChatStreamTest, ValuesForEveryLineEnd) {
  for (const char* eol : {"\n", "\r", "\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(eol)));
    // The doubled backslash sends the four characters \x0A on the wire, which the client turns
    // into a line feed. The think piece adds no value, so three pieces give two values.
    chat.push(ChatScript::sse({"Hello", "\\x0Aworld", "<think>x</think>"}, eol));
    auto stream = iter_chat_create_cumulative("你好 a/b?", config());
    EXPECT_EQ(take_all(stream), (std::vector<std::string>{"Hello", "Hello\nworld"}));
  }
}

TEST_F(ChatStreamTest, SendsTheAddressAsBuilt) {
  chat.push(ChatScript::sse({"ok"}));
  EXPECT_EQ(fetch_chat_reply("你好 a/b?", config()), "ok");
  ASSERT_EQ(chat.request_count(), 1u);
  const auto req = chat.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/agent/chat/create");
  EXPECT_EQ(chat.base_url() + req.target, build_chat_url("你好 a/b?", config()));
  // The comparison is of ordered lists: a parameter moved, added or left out fails it.
  EXPECT_EQ(req.param_names(),
            (std::vector<std::string>{"prompt", "agent_id", "chat_group_id", "file_url", "platform", "token", "think",
                                      "search", "plugin_id", "plugin_param", "template_id", "bot"}));
  EXPECT_EQ(req.param("prompt"), "你好 a/b?");
  EXPECT_EQ(req.param("token"), kToken);
}

TEST_F(ChatStreamTest, ValueArrivesWhileTheStreamIsStillOpen) {
  // The response stays open after its first piece, so a client that waited for the end of the body
  // could not return "first".
  chat.push(ChatScript::sse({"first"}).then_stall());
  auto stream = iter_chat_create_cumulative("q", config());
  EXPECT_EQ(stream.next(), "first");
  EXPECT_EQ(chat.active_streams(), 1u);
}

TEST_F(ChatStreamTest, BodyIsReadAsUtf8WhateverItDeclares) {
  auto script = ChatScript::sse({"你好", "😀"});
  // Were the declared charset obeyed, each byte of the UTF-8 text would become a character of its
  // own and the reply would differ.
  script.content_type = "text/event-stream; charset=iso-8859-1";
  chat.push(script);
  EXPECT_EQ(fetch_chat_reply("q", config()), "你好😀");
}

TEST_F(ChatStreamTest, RedirectIsFollowed) {
  // Scripts are used up in order, one a request: the redirect answers the first and the text
  // answers the request that follows it.
  chat.push(ChatScript::redirect("/moved?x=1"));
  chat.push(ChatScript::sse({"moved"}));
  EXPECT_EQ(fetch_chat_reply("q", config()), "moved");
  ASSERT_EQ(chat.request_count(), 2u);
  EXPECT_EQ(chat.requests().at(1).path, "/moved");
}

// An answer made up of skipped pieces is not a failure: the stream ends without a value and the
// whole reply is empty, with no failure prefix.
TEST_F(ChatStreamTest, OnlySkippedLinesGiveNoValue) {
  chat.push(ChatScript::sse({"<think>a</think>", "<id>1</id>"}));
  auto stream = iter_chat_create_cumulative("q", config());
  EXPECT_TRUE(take_all(stream).empty());
  chat.push(ChatScript::sse({"<think>a</think>"}));
  EXPECT_EQ(fetch_chat_reply("q", config()), "");
}

TEST_F(ChatStreamTest, EmptyBaseUrlMakesNoRequest) {
  // A base of slashes alone counts as empty, so the client must drop trailing slashes before it
  // tests for emptiness.
  for (const char* base : {"", "/", "///"}) {
    SCOPED_TRACE(base);
    const ChatConfig cfg(base, "1", "agent-1", kToken);
    auto stream = iter_chat_create_cumulative("q", cfg);
    EXPECT_FALSE(stream.next());
    EXPECT_EQ(fetch_chat_reply("q", cfg), "");
  }
  EXPECT_EQ(chat.request_count(), 0u);
}

TEST_F(ChatStreamTest, ErrorStatusGivesOnlyTheFailureValue) {
  for (int status : {400, 404, 500, 503}) {
    SCOPED_TRACE(status);
    // The error body looks like a line of a real stream, so a client that parsed it would yield a
    // second value and break the count below.
    chat.push(ChatScript::error(status, "data: not an answer\n"));
    auto stream = iter_chat_create_cumulative("q", config());
    const auto values = take_all(stream);
    ASSERT_EQ(values.size(), 1u);
    expect_failure_value(values[0]);
    EXPECT_NE(values[0].find(std::to_string(status)), std::string::npos) << values[0];
  }
}

TEST_F(ChatStreamTest, DropAfterTwoValues) {
  // The last line has no line end when the connection drops, so its text must not become a value:
  // "a", "ab" and the failure are all there is.
  chat.push(ChatScript::sse({"a", "b"}).then("data: cut off").then_drop());
  auto stream = iter_chat_create_cumulative("q", config());
  const auto values = take_all(stream);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], "a");
  EXPECT_EQ(values[1], "ab");
  expect_failure_value(values[2]);

  chat.push(ChatScript::sse({"a", "b"}).then_drop());
  const auto reply = fetch_chat_reply("q", config());
  // The whole-reply call gives the failure in place of the partial "ab", so a caller cannot take
  // half an answer for a full one.
  expect_failure_value(reply);
}

TEST_F(ChatStreamTest, IdleStallEndsWithTimeout) {
  chat.push(ChatScript::sse({"a"}).then_stall());
  auto stream = iter_chat_create_cumulative("q", config(), quick());
  const auto values = take_all(stream);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], "a");
  expect_failure_value(values[1]);
  EXPECT_NE(values[1].find("timed out"), std::string::npos) << values[1];
}

TEST_F(ChatStreamTest, SlowButSteadyStreamIsNotIdle) {
  // Each pause is well below the idle limit, the whole stream well above it.
  auto script = ChatScript::sse({"a", "b", "c", "d", "e", "f"}).pace(150ms);
  chat.push(script);
  ChatOptions o = quick();
  // Six pieces 150 ms apart take at least 750 ms, more than the 600 ms limit, so this passes only
  // if the limit starts anew with arriving data.
  o.idle_timeout = 600ms;
  EXPECT_EQ(fetch_chat_reply("q", config(), o), "abcdef");
}

TEST_F(ChatStreamTest, TimeSpentByTheConsumerIsNotIdleTime) {
  // Data comes 900 ms after the first value, beyond the 800 ms idle limit;
  // the consumer is away for 700 ms of that, so the client itself waits
  // only about 200 ms.
  chat.push(ChatScript::sse({"a"}).then("data: b\n\n", 900ms));
  ChatOptions o = quick();
  o.idle_timeout = 800ms;
  auto stream = iter_chat_create_cumulative("q", config(), o);
  ASSERT_EQ(stream.next(), "a");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(stream.next(), "ab");
}

TEST_F(ChatStreamTest, NoConnection) {
  std::string base;
  {
    // This service lives just long enough to give out an address; once the block ends it no longer
    // answers there.
    FakeChatService gone;
    base = gone.base_url();
  }
  const ChatConfig cfg(base, "1", "agent-1", kToken);
  auto stream = iter_chat_create_cumulative("q", cfg, quick());
  const auto values = take_all(stream);
  ASSERT_EQ(values.size(), 1u);
  expect_failure_value(values[0]);
}

TEST_F(ChatStreamTest, RedirectToAFailingAddressKeepsTheTokenOut) {
  std::string gone_base;
  {
    FakeChatService gone;
    gone_base = gone.base_url();
  }
  // The failing address itself carries the encoded token, so an error text that quotes the
  // redirect target would show it. The token check is part of expect_failure_value.
  chat.push(ChatScript::redirect(gone_base + "/x?token=" + url::percent_encode(kToken, "_.-~/")));
  expect_failure_value(fetch_chat_reply("q", config(), quick()));
  // The second round stays on the running service and fails by status, which takes another path to
  // a description than a refused connection does.
  chat.push(ChatScript::redirect("/x?token=" + url::percent_encode(kToken, "_.-~/")));
  chat.push(ChatScript::error(500));
  expect_failure_value(fetch_chat_reply("q", config(), quick()));
}

TEST_F(ChatStreamTest, EarlyStopClosesTheConnection) {
  std::vector<std::string> lines;
  // 400 lines at 5 ms each need about two seconds, so the stream is far from done when the client
  // leaves after two values.
  for (int i = 0; i < 400; ++i) lines.push_back("line " + std::to_string(i));
  chat.push(ChatScript::sse(lines).pace(5ms));
  {
    // The stream is destroyed at the end of this block, and that alone must close the connection;
    // nothing calls cancel().
    auto stream = iter_chat_create_cumulative("q", config());
    EXPECT_EQ(stream.next(), "line 0");
    EXPECT_EQ(stream.next(), "line 0line 1");
  }
  // Had the connection stayed open, the server would write every line into
  // socket buffers and finish; a closed one makes its next writes fail.
  ASSERT_TRUE(test::poll_until([&] { return chat.aborted_streams() + chat.finished_streams() > 0; }));
  EXPECT_EQ(chat.aborted_streams(), 1u);
  EXPECT_EQ(chat.finished_streams(), 0u);
}

TEST_F(ChatStreamTest, CancelFromAnotherThread) {
  chat.push(ChatScript::sse({"a"}).then_stall());
  auto stream = iter_chat_create_cumulative("q", config());
  ASSERT_EQ(stream.next(), "a");
  // The pause gives next() time to block on the stalled stream, so the cancel has to wake a
  // waiting read. The stream outlives the thread, which is joined before the test returns.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stream.cancel();
  });
  EXPECT_FALSE(stream.next());  // no failure value for a cancel
  canceller.join();
}

TEST_F(ChatStreamTest, ManyStreamsAtOnce) {
  // A handler takes the place of queued scripts because the threads' requests arrive in no fixed
  // order; each answer is made from its own prompt, so mixed-up streams would show.
  chat.set_handler([](const test::RecordedRequest& r) {
    return std::optional<ChatScript>(ChatScript::sse({"re:", r.param("prompt")}).pace(2ms));
  });
  // Sized before the threads start, so each writes its own element and none moves while others
  // run.
  std::vector<std::string> replies(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = fetch_chat_reply("p" + std::to_string(i), config()); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], "re:p" + std::to_string(i));
}

TEST_F(ChatStreamTest, EndlessLineFailsAndClosesTheConnection) {
  // A line that never ends, arriving steadily: no idle limit is ever met.
  ChatScript endless = ChatScript::lines({"data: a"});
  // 64 pieces of 64 KiB make 4 MiB without a line end, four times the line limit, so the client
  // must give up well before the body ends.
  for (int i = 0; i < 64; ++i) endless.then(std::string(64 * 1024, 'x'));
  chat.push(endless.pace(2ms));
  ChatOptions o = quick();
  o.idle_timeout = 5s;
  auto stream = iter_chat_create_cumulative("q", config(), o);
  const auto values = take_all(stream);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], "a");
  EXPECT_EQ(values[1], std::string(kFailurePrefix) + "a line of the event stream is longer than 1 MiB");
  // The server learns at its next write that nobody reads any more.
  ASSERT_TRUE(test::poll_until([&] { return chat.aborted_streams() + chat.finished_streams() > 0; }));
  EXPECT_EQ(chat.aborted_streams(), 1u);

  // The next request of the same connection settings is unaffected.
  chat.push(ChatScript::sse({"fine"}));
  EXPECT_EQ(fetch_chat_reply("q", config(), o), "fine");
}

TEST_F(ChatStreamTest, AnswerPastTheLimitFails) {
  const std::string piece(512 * 1024, 'y');
  // With a 4 MiB limit and pieces of 512 KiB this sends 4 MiB / 512 KiB + 1 = 9 pieces, the fewest
  // that pass the limit.
  chat.push(ChatScript::sse(std::vector<std::string>(kMaxAnswerBytes / piece.size() + 1, piece)));
  // The default limits: the body is finite, so nothing hangs without them,
  // and the fake copies its 4.5 MB together before the first byte, which a
  // slow build on a busy machine can make longer than a short idle limit.
  auto stream = iter_chat_create_cumulative("q", config());
  std::size_t values = 0;
  std::string last;
  while (auto v = stream.next_view()) {
    ++values;
    // A long value is kept as its length, so a mismatch prints a number and not megabytes of text.
    last = v->size() > 100 ? std::to_string(v->size()) : std::string(*v);
  }
  // Eight pieces fill the limit exactly and are still yielded; the failure takes the place of the
  // ninth, so the count equals the number of pieces sent.
  EXPECT_EQ(values, kMaxAnswerBytes / piece.size() + 1);
  EXPECT_EQ(last, std::string(kFailurePrefix) + "the answer is longer than 4 MiB");
}

TEST_F(ChatStreamTest, AnswerTimeLimitEndsASteadyStream) {
  // Each pause is well below the idle limit; the whole stream is not.
  std::vector<std::string> lines(40, "z");
  chat.push(ChatScript::sse(lines).pace(50ms));
  ChatOptions o = quick();
  o.idle_timeout = 2s;
  o.answer_timeout = 300ms;
  auto stream = iter_chat_create_cumulative("q", config(), o);
  const auto values = take_all(stream);
  ASSERT_GE(values.size(), 2u);
  // The last value is the failure, so at most 39 of the 40 pieces came before it: the stream was
  // ended early.
  EXPECT_LT(values.size(), lines.size() + 1);
  expect_failure_value(values.back());
  EXPECT_NE(values.back().find("took longer than 300 ms"), std::string::npos) << values.back();
}

// Every case sets the variable before any thread of the test runs, and puts
// back what was there.
class AnswerTimeoutVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied at once, since a later setenv may make the pointer from getenv invalid.
    if (const char* v = std::getenv(kAnswerTimeoutVariable)) saved_ = v;
  }
  void TearDown() override {
    if (saved_) ::setenv(kAnswerTimeoutVariable, saved_->c_str(), 1);
    else ::unsetenv(kAnswerTimeoutVariable);
  }
  // Empty when the variable was not set, which differs from set to an empty string; TearDown then
  // removes it.
  std::optional<std::string> saved_;
};

TEST_F(AnswerTimeoutVariable, ReadsWholeSecondsFromOne) {
  const http::Millis fallback = kDefaultAnswerTimeout;
  // Spaces around a number are accepted, so " 7 " is 7 s. Zero, a sign, a fraction, trailing
  // letters and a number too large to hold fall back to the default.
  const std::vector<std::pair<std::optional<std::string>, http::Millis>> cases = {
      {std::nullopt, fallback}, {"", fallback},         {"  ", fallback},         {"90", 90s},
      {" 7 ", 7s},              {"0", fallback},        {"-5", fallback},         {"1.5", fallback},
      {"12x", fallback},        {"ten", fallback},      {"99999999999999999999", fallback},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    if (value) ::setenv(kAnswerTimeoutVariable, value->c_str(), 1);
    else ::unsetenv(kAnswerTimeoutVariable);
    EXPECT_EQ(answer_timeout_setting(), expected);
  }
}

TEST_F(AnswerTimeoutVariable, AppliesWhenTheOptionsLeaveItOpen) {
  ::setenv(kAnswerTimeoutVariable, "1", 1);
  FakeChatService chat;
  chat.push(ChatScript::sse(std::vector<std::string>(40, "z")).pace(100ms));
  // answer_timeout is left alone, so the variable's 1 s applies. The body would take about 4 s
  // with pauses of 100 ms, far below the idle limit, so no other limit can end it first.
  ChatOptions o;
  o.idle_timeout = 2s;
  const auto reply = fetch_chat_reply("q", ChatConfig(chat.base_url(), "1", "agent-1", kToken), o);
  EXPECT_EQ(reply, std::string(kFailurePrefix) + "request took longer than 1 s");
}

}  // namespace
}  // namespace ovra::chat
