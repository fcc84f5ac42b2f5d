// The channel with the real Feishu client, against the fake Feishu server and
// the fake chat service: what reaches Feishu's endpoints, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "channels/feishu/feishu.hpp"
#include "channels/handled_store.hpp"
#include "chat/markdown.hpp"
#include "common/text.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/support/support.hpp"

namespace ovra::channels::feishu {
namespace {

using namespace std::chrono_literals;
using ovra::test::ChatScript;
using ovra::test::FakeChatService;
using ovra::test::FakeFeishuServer;
using ovra::test::FeishuAnswer;
using ovra::test::FeishuOp;
using ovra::test::FeishuRequest;

// connect() puts this token into the chat configuration, and TearDown() searches the collected
// events and the console lines for it. It has to stay a string that would not turn up there by
// chance.
constexpr const char* kLoginToken = "login-token-7f3a";

// Runs the channel's real runner inside a ConnectionRegistry, with Feishu and the chat service
// replaced by local fakes. A test scripts the fakes first, then calls connect(), pushes an event
// and polls the collected events until the reply is reported. After that it compares the requests
// the fakes recorded. TearDown() stops the runner and checks that no secret leaked, so each test
// gets that check without asking.
class FeishuFakeServerTest : public ::testing::Test {
 protected:
  FeishuFakeServerTest() = default;
  // The fake server is built as a member, before SetUp() runs, so a derived fixture has to hand
  // over its server options here. tune() would be too late for them.
  explicit FeishuFakeServerTest(FakeFeishuServer::Options fake) : feishu_(std::move(fake)) {}
  // Changes the channel's options before the runner is made.
  virtual void tune(FeishuOptions&) {}

  // Building the runner here and not in the constructor lets the virtual tune() reach the derived
  // fixture's version. A virtual call from the base constructor would not.
  void SetUp() override {
    registry_ = ConnectionRegistry::create(FEISHU_CHANNEL);
    // An hour keeps the start timer from firing during a test, so a connected status seen in a
    // test that leaves this alone does not come from elapsed time.
    registry_->set_connected_delay(1h);
    FeishuOptions o;
    // The REST client and the long connection have separate domain settings, and both must point
    // at the fake.
    o.rest_client.domain = feishu_.domain();
    o.long_conn.domain = feishu_.domain();
    o.retry_wait = 1ms;
    o.stream_min_interval = 1h;  // only the first text and growth push
    o.stream_min_gap = 0ms;      // the fake chat service sends its lines at once
    // The callback captures the fixture and may run on the runner's thread, hence the lock. The
    // fixture must therefore outlive the runner, which the waits in TearDown() ensure.
    o.console = [this](const std::string& line) {
      std::lock_guard g(mu_);
      console_.push_back(line);
    };
    // Called after the common values are set and before the options are moved away, so whatever a
    // derived fixture sets here wins.
    tune(o);
    registry_->set_runner(make_feishu_runner(std::move(o)));
  }
  void TearDown() override {
    // A stop closes the real client: its start() returns and the runner ends.
    registry_->stop();
    // The console callback and the runner still use this fixture's members until the runner count
    // reaches zero, so the wait has to come before they are destroyed.
    EXPECT_TRUE(ovra::test::poll_until([&] { return registry_->live_runners() == 0; }));
    EXPECT_TRUE(FakeFeishuServer::wait_until([&] { return feishu_.open_connections() == 0; }));
    // With the runner gone the logs are complete. Events are searched in their dumped JSON form,
    // which covers every field and not just the message text.
    const std::string secret = feishu_.options().app_secret;
    for (const auto& e : collected())
      for (const char* s : {secret.c_str(), kLoginToken}) EXPECT_EQ(json::dump_line(e).find(s), std::string::npos) << s;
    std::lock_guard g(mu_);
    for (const auto& line : console_)
      for (const char* s : {secret.c_str(), kLoginToken}) EXPECT_EQ(line.find(s), std::string::npos) << line;
  }

  // Starts the channel with the fake's own credentials and returns once the long connection is
  // open, because an event pushed earlier would have no connection to travel on. The count must be
  // exactly one, so a test that restarts the channel has to wait for zero first. A failed ASSERT
  // here leaves this helper but not the calling test.
  void connect() {
    registry_->start(feishu_.options().app_id, feishu_.options().app_secret,
                     chat::make_chat_config(chat_.base_url(), "1", "agent-1", kLoginToken));
    ASSERT_TRUE(FakeFeishuServer::wait_until([&] { return feishu_.open_connections() == 1; }));
  }
  // Moves new registry events into events_ and returns the whole history as a copy. Tests poll
  // this many times and still count events exactly, which relies on events() handing out an event
  // once.
  Json collected() {
    for (auto& e : registry_->events()) events_.push_back(e);
    return events_;
  }
  // Looks through the whole history, so it stays true after the first answer. It cannot signal a
  // second answer unless events_ is emptied in between.
  bool reply_sent() {
    for (const auto& e : collected())
      if (e["type"] == "reply_sent") return true;
    return false;
  }
  // The decoded message content of a message create or reply.
  static Json content_of(const FeishuRequest& r) { return json::parse(r.json["content"].get<std::string>()).value(); }

  // Members are destroyed in reverse order, so the registry goes before the two fakes its runner
  // talks to.
  FakeFeishuServer feishu_;
  FakeChatService chat_;
  std::shared_ptr<ConnectionRegistry> registry_;
  // The history built up by collected(). TearDown() searches it too, so events a test has already
  // polled are still checked.
  Json events_ = Json::array();
  // Guards console_, which the runner's callback writes while the test reads.
  std::mutex mu_;
  std::vector<std::string> console_;
};

TEST_F(FeishuFakeServerTest, PushedEventIsAcknowledgedThenAnsweredWithAStreamingCard) {
  // Every line grows the answer by 20 characters or more, so each is pushed.
  chat_.push(ChatScript::sse({"回答开始了", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"}));
  connect();
  feishu_.push_event(FakeFeishuServer::message_event("你好", "oc_e2e_chat", "om_user_msg"));
  // reply_sent marks the end of the answer, so the request lists read below are complete. The
  // event's acknowledgement on the long connection is separate from the REST calls and is waited
  // for on its own.
  ASSERT_TRUE(ovra::test::poll_until([&] { return reply_sent(); })) << json::dump_line(collected());
  EXPECT_TRUE(FakeFeishuServer::wait_until([&] { return feishu_.acks().size() == 1; }));

  // The acknowledgement is a reply quoting the user's message.
  const auto replies = feishu_.requests(FeishuOp::reply_message);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].path, "/open-apis/im/v1/messages/om_user_msg/reply");
  EXPECT_EQ(replies[0].json["msg_type"], "text");
  // Feishu's content field is a string that itself holds JSON, so this compares the encoded text
  // and not an object.
  EXPECT_EQ(replies[0].json["content"], "{\"text\":\"👌\"}");
  // rfind with position 0 can match only at the very start, which makes this a prefix test. The
  // rest of the token is left open.
  EXPECT_EQ(replies[0].headers.at("authorization").rfind("Bearer t-", 0), 0u);

  // The card, byte-exact: compact, the placeholder as its UTF-8 bytes.
  const auto cards = feishu_.requests(FeishuOp::create_card);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].json["type"], "card_json");
  // The three escaped bytes are U+200B, a zero-width space, so the card starts with content that
  // shows nothing. The element_id set here is the one the update paths below must name.
  EXPECT_EQ(cards[0].json["data"],
            "{\"schema\":\"2.0\",\"config\":{\"update_multi\":true,\"streaming_mode\":true,\"streaming_config\":"
            "{\"print_frequency_ms\":{\"default\":70},\"print_step\":{\"default\":1},\"print_strategy\":\"fast\"}},"
            "\"body\":{\"elements\":[{\"tag\":\"markdown\",\"content\":\"\xE2\x80\x8B\",\"element_id\":"
            "\"md_stream_main\"}]}}");

  // Sent into the chat as an ordinary interactive message.
  const auto sent = feishu_.requests(FeishuOp::create_message);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "receive_id_type=chat_id");
  EXPECT_EQ(sent[0].json["receive_id"], "oc_e2e_chat");
  EXPECT_EQ(sent[0].json["msg_type"], "interactive");
  const Json card_content = content_of(sent[0]);
  EXPECT_EQ(card_content["type"], "card");
  // The id is read from the message that showed the card, and the update and settings paths below
  // are built from it. This proves that the card in the chat is the one being streamed.
  const std::string card_id = card_content["data"]["card_id"].get<std::string>();
  ASSERT_FALSE(card_id.empty());

  // Streamed with growing texts and rising sequences, then closed.
  const auto updates = feishu_.requests(FeishuOp::card_element_content);
  ASSERT_EQ(updates.size(), 3u);
  // An update carries the full text so far and not just the new piece: the second repeats the
  // first line before adding its 26 letters.
  const std::vector<std::string> texts = {"回答开始了", "回答开始了ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                          "回答开始了ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"};
  for (std::size_t i = 0; i < updates.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(updates[i].method, "PUT");
    EXPECT_EQ(updates[i].path, "/open-apis/cardkit/v1/cards/" + card_id + "/elements/md_stream_main/content");
    EXPECT_EQ(updates[i].json["content"], texts[i]);
    // Sequences start at 1 for the card, so index 0 carries 1 and index 2 carries 3.
    EXPECT_EQ(updates[i].json["sequence"], static_cast<long long>(i + 1));
  }
  const auto settings = feishu_.requests(FeishuOp::card_settings);
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].method, "PATCH");
  EXPECT_EQ(settings[0].path, "/open-apis/cardkit/v1/cards/" + card_id + "/settings");
  EXPECT_EQ(settings[0].json["settings"], "{\"config\":{\"streaming_mode\":false}}");
  // Closing the card draws on the same counter as the updates: after 1, 2 and 3 it is 4.
  EXPECT_EQ(settings[0].json["sequence"], 4);

  // The acknowledgement went out before the card was made.
  const auto all = feishu_.requests();
  // Gives the index of the first request of a kind in the recorded order. A missing kind yields
  // the list's size, so a missing acknowledgement would fail the comparison below.
  auto pos = [&](FeishuOp op) {
    return std::find_if(all.begin(), all.end(), [&](const FeishuRequest& r) { return r.op == op; }) - all.begin();
  };
  EXPECT_LT(pos(FeishuOp::reply_message), pos(FeishuOp::create_card));

  ASSERT_EQ(chat_.requests().size(), 1u);
  EXPECT_EQ(chat_.requests()[0].param("prompt"), "你好");
  EXPECT_EQ(registry_->entries().at(0).status, ChannelStatus::connected);
}

// Past the limits the busy reply quotes the message at once; a stop closes
// the running card with what it has and adds the cut-off note, and the
// message still waiting (acknowledged to Feishu already) is told it was not
// answered.
TEST_F(FeishuFakeServerTest, BusyRepliesAndAStopEndEveryMessageWithAText) {
  // One answer may run and one may wait, and all three messages come from the same chat. So q1
  // runs, q2 waits and q3 is turned away. The short cutoff keeps the stop below quick.
  AnswerScheduler::Options so;
  so.cutoff = 50ms;
  so.max_per_key = 1;
  so.max_waiting_per_key = 1;
  registry_->set_answer_scheduler(AnswerScheduler::create(so));
  // The stream sends one line and then stalls, so q1 cannot finish by itself and keeps its slot
  // until the stop.
  chat_.set_default(ChatScript::sse({"部分回答"}).then_stall());
  connect();
  feishu_.push_event(FakeFeishuServer::message_event("q1", "oc_chat", "om_1"));
  // Waits until q1 has text on its card. This makes sure q1 holds the running slot before q2 and
  // q3 arrive, and that there is partial text to keep at the stop.
  ASSERT_TRUE(FakeFeishuServer::wait_until([&] { return !feishu_.requests(FeishuOp::card_element_content).empty(); }));
  feishu_.push_event(FakeFeishuServer::message_event("q2", "oc_chat", "om_2"));
  feishu_.push_event(FakeFeishuServer::message_event("q3", "oc_chat", "om_3"));
  // Picks the replies by the message id in the request path and returns their texts in the order
  // they were recorded, so the acknowledgement is expected first.
  const auto replies_to = [&](std::string_view id) {
    std::vector<std::string> out;
    for (const auto& r : feishu_.requests(FeishuOp::reply_message))
      if (r.path.find(id) != std::string::npos) out.push_back(content_of(r)["text"]);
    return out;
  };
  // Even the message that is turned away gets two replies: the acknowledgement and then the busy
  // text.
  ASSERT_TRUE(FakeFeishuServer::wait_until([&] { return replies_to("om_3").size() == 2; }));
  EXPECT_EQ(replies_to("om_3"), (std::vector<std::string>{"👌", std::string(BUSY_REPLY)}));
  bool busy_event = false;
  for (const auto& e : collected())
    busy_event = busy_event || (e["type"] == "error" && e["message"] == busy_event_text("Feishu", 1, 1));
  EXPECT_TRUE(busy_event);

  registry_->stop();
  ASSERT_TRUE(FakeFeishuServer::wait_until([&] { return replies_to("om_2").size() == 2; }));
  EXPECT_EQ(replies_to("om_2"), (std::vector<std::string>{"👌", std::string(NOT_ANSWERED_REPLY)}));
  ASSERT_TRUE(FakeFeishuServer::wait_until([&] { return !feishu_.requests(FeishuOp::card_settings).empty(); }));
  EXPECT_EQ(feishu_.requests(FeishuOp::card_settings).back().json["settings"],
            "{\"config\":{\"streaming_mode\":false}}");
  // The last card update still holds just the partial answer. The cut-off note is not written into
  // the card but arrives as a text message of its own, checked next.
  EXPECT_EQ(feishu_.requests(FeishuOp::card_element_content).back().json["content"], "部分回答");
  ASSERT_TRUE(FakeFeishuServer::wait_until([&] {
    for (const auto& r : feishu_.requests(FeishuOp::create_message))
      if (r.json["msg_type"] == "text" && content_of(r)["text"] == CUT_OFF_NOTE) return true;
    return false;
  }));
  // Only q1 reached the chat service; neither the waiting nor the refused message cost a request.
  EXPECT_EQ(chat_.requests().size(), 1u);
}

TEST_F(FeishuFakeServerTest, RefusedCardCreateFallsBackToOneText) {
  // One scripted refusal is enough, since the count of 1 below shows that the card creation is not
  // tried again after this error.
  feishu_.script(FeishuOp::create_card, {FeishuAnswer::error(99991672, "No permission")});
  // The doubled backslash puts the four characters \x0A into the stream, the service's way of
  // writing a line break. The expected text shows it decoded and the Markdown marks removed.
  chat_.push(ChatScript::sse({"## Plain", "\\x0A**answer**"}));
  connect();
  feishu_.push_event(FakeFeishuServer::message_event("hi", "oc_chat_2", "om_msg_2"));
  ASSERT_TRUE(ovra::test::poll_until([&] { return reply_sent(); })) << json::dump_line(collected());

  EXPECT_EQ(feishu_.count(FeishuOp::create_card), 1);
  EXPECT_EQ(feishu_.count(FeishuOp::card_element_content), 0);
  EXPECT_EQ(feishu_.count(FeishuOp::card_settings), 0);
  ASSERT_EQ(feishu_.count(FeishuOp::reply_message), 1);  // only the acknowledgement quotes
  const auto sent = feishu_.requests(FeishuOp::create_message);
  // No interactive message was sent: without a card there is nothing to show, so the plain text is
  // the one message created.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["receive_id"], "oc_chat_2");
  EXPECT_EQ(sent[0].json["msg_type"], "text");
  EXPECT_EQ(content_of(sent[0]), Json::object({{"text", "Plain\nanswer"}}));
  // A card that never showed costs no stream: one chat request, the text's.
  EXPECT_EQ(chat_.requests().size(), 1u);
  std::lock_guard g(mu_);
  EXPECT_NE(std::find(console_.begin(), console_.end(), "[Feishu] 发往飞书(文本): 成功"), console_.end());
}

TEST_F(FeishuFakeServerTest, RefusedUpdateAtSequenceThreeEndsTheCardAndSendsTheAnswerAsText) {
  // The first two updates pass and the third is refused, so the failure hits a card the user can
  // already see.
  feishu_.script(FeishuOp::card_element_content,
                 {FeishuAnswer::ok(), FeishuAnswer::ok(), FeishuAnswer::error(300317, "sequence number compare failed")});
  chat_.push(ChatScript::sse({"回答开始了", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"}));
  // Scripts are used in request order: the growing lines go to the card's request and this one to
  // the second request, made for the text. The differing wording shows which request the final
  // message came from.
  chat_.push(ChatScript::sse({"完整的回答"}));
  connect();
  feishu_.push_event(FakeFeishuServer::message_event("hi", "oc_chat_3", "om_msg_3"));
  ASSERT_TRUE(ovra::test::poll_until([&] { return reply_sent(); })) << json::dump_line(collected());

  const auto updates = feishu_.requests(FeishuOp::card_element_content);
  // Three updates in total means the refused one was not repeated.
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[2].json["sequence"], 3);
  EXPECT_EQ(feishu_.count(FeishuOp::card_settings), 0);  // left in streaming mode, not closed
  const auto sent = feishu_.requests(FeishuOp::create_message);
  // The abandoned card stays in the chat as the first message, and the full answer follows as the
  // second.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json["msg_type"], "interactive");
  EXPECT_EQ(sent[1].json["msg_type"], "text");
  EXPECT_EQ(content_of(sent[1]), Json::object({{"text", "完整的回答"}}));
  EXPECT_EQ(chat_.requests().size(), 2u);  // the text comes from a fresh request
}

// Feishu delivers at least once: the same message under a new event id, on
// the same connection and after the channel started again on the same data
// directory, is acknowledged each time and answered once.
TEST_F(FeishuFakeServerTest, AMessageDeliveredAgainIsAcknowledgedButAnsweredOnce) {
  ovra::test::TempDir dir;
  const auto journal = dir / "feishu_handled.log";
  // The store has to be in place before connect(), so that the first delivery is recorded in the
  // journal.
  registry_->set_handled_store(std::make_shared<HandledStore>(journal));
  chat_.push(ChatScript::sse({"只回答一次"}));
  connect();
  // The event is kept so that it can be pushed again with the same message id. Changing just
  // event_id below shows that duplicates are recognised by the message and not by the event.
  Json event = FakeFeishuServer::message_event("你好", "oc_dup_chat", "om_dup_msg");
  feishu_.push_event(event);
  ASSERT_TRUE(ovra::test::poll_until([&] { return reply_sent(); })) << json::dump_line(collected());

  // Waiting for the skip notices gives the test something positive to poll for; the absence of a
  // second answer could not be waited for.
  auto skipped = [&] {
    Json out = Json::array();
    for (const auto& e : collected())
      if (e["type"] == "debug" && e["message"] == DUPLICATE_SKIPPED_TEXT) out.push_back(e);
    return out;
  };
  event["header"]["event_id"] = "ev_redelivered";
  feishu_.push_event(event);
  ASSERT_TRUE(ovra::test::poll_until([&] { return skipped().size() == 1; })) << json::dump_line(collected());

  registry_->stop();
  ASSERT_TRUE(ovra::test::poll_until([&] { return registry_->live_runners() == 0; }));
  // The old connection must be gone before connect() is called again, because that helper waits
  // for exactly one open connection and the old one would satisfy it.
  ASSERT_TRUE(FakeFeishuServer::wait_until([&] { return feishu_.open_connections() == 0; }));
  // This store object is new and shares just the file with the first, so what it knows of the
  // message must have been read from the journal.
  registry_->set_handled_store(std::make_shared<HandledStore>(journal));  // as after a restart
  connect();
  event["header"]["event_id"] = "ev_after_restart";
  feishu_.push_event(event);
  ASSERT_TRUE(ovra::test::poll_until([&] { return skipped().size() == 2; })) << json::dump_line(collected());

  // Three deliveries were pushed: the first, the one under a new event id and the one after the
  // restart. Each needs its acknowledgement on the long connection, although just one gets the
  // visible "👌".
  EXPECT_TRUE(FakeFeishuServer::wait_until([&] { return feishu_.acks().size() == 3; }));
  EXPECT_EQ(feishu_.count(FeishuOp::reply_message), 1);  // one "👌"
  EXPECT_EQ(feishu_.count(FeishuOp::create_card), 1);
  EXPECT_EQ(feishu_.count(FeishuOp::create_message), 1);
  EXPECT_EQ(chat_.requests().size(), 1u);
  int messages = 0, replies = 0;
  for (const auto& e : collected()) {
    messages += e["type"] == "message";
    replies += e["type"] == "reply_sent";
  }
  EXPECT_EQ(messages, 1);
  EXPECT_EQ(replies, 1);
  for (const auto& e : skipped()) {
    EXPECT_EQ(e["messageId"], "om_dup_msg");
    EXPECT_EQ(e["appId"], feishu_.options().app_id);
  }
}

TEST_F(FeishuFakeServerTest, WrongSecretEndsInErrorWithoutTheSecret) {
  // start() is called directly because connect() would wait for a connection that cannot open with
  // this secret. No message will arrive, so no chat configuration is given.
  registry_->start(feishu_.options().app_id, "wrong-secret-91c4", nullptr);
  ASSERT_TRUE(ovra::test::poll_until([&] { return registry_->live_runners() == 0; }));
  const ConnectionEntry e = registry_->entries().at(0);
  // The entry ends as idle with an error message, while the failure itself is reported as a status
  // event, looked for below.
  EXPECT_EQ(e.status, ChannelStatus::idle);
  EXPECT_FALSE(e.error_message.empty());
  EXPECT_EQ(e.error_message.find("wrong-secret-91c4"), std::string::npos) << e.error_message;
  bool error_event = false;
  for (const auto& ev : collected()) {
    // TearDown() searches for the fake's correct secret, not for this wrong one, so the test has
    // to look for it itself.
    EXPECT_EQ(json::dump_line(ev).find("wrong-secret-91c4"), std::string::npos) << json::dump_line(ev);
    if (ev["type"] == "status" && ev["status"] == "error") error_event = true;
  }
  EXPECT_TRUE(error_event);
  // The refusal comes before any WebSocket handshake, so the long connection was not even tried.
  EXPECT_EQ(feishu_.handshakes(), 0);
}

// ---- Feishu's limits, with the fake enforcing them on shortened times -----------

FakeFeishuServer::Options limited_fake() {
  FakeFeishuServer::Options o;
  // The same 16 KiB is set for the channel in tune(). If the channel's value were larger, it could
  // send texts the fake refuses.
  o.text_max_bytes = 16 * 1024;
  o.streaming_lifetime = 3000ms;
  return o;
}

// Pairs a fake that enforces small limits with a channel tuned to stay inside them, so that size
// and lifetime limits are met within seconds.
class FeishuFakeLimitsTest : public FeishuFakeServerTest {
 protected:
  FeishuFakeLimitsTest() : FeishuFakeServerTest(limited_fake()) {}
  void tune(FeishuOptions& o) override {
    o.text_max_bytes = 16 * 1024;
    // The channel changes to a new card after 1 second while the fake ends a streaming card after
    // 3, which leaves about 2 seconds to close the old card properly.
    o.stream_rollover = 1000ms;
    o.rate_wait_default = 20ms;
  }

  // The chat stream's pieces for `answer`: one per line, line breaks as the
  // service writes them.
  static std::vector<std::string> pieces(const std::string& answer) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // The bound includes the answer's size, so a text ending in a line break yields a last piece
    // for the empty line after it. For "a\nb" the pieces are "a" and "\x0Ab".
    while (pos <= answer.size()) {
      const auto nl = answer.find('\n', pos);
      const std::string line = answer.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      out.push_back((pos > 0 ? "\\x0A" : "") + line);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }
  // Cutting an answer into parts may change white space at the joints, so texts are compared
  // without it. Dropping single bytes is fine for UTF-8, where these ASCII values do not occur
  // inside longer characters.
  static std::string no_space(const std::string& s) {
    std::string out;
    for (char c : s)
      if (c != ' ' && c != '\n' && c != '\t') out += c;
    return out;
  }
  // Connects, sends one message and waits for its answer, so the fakes must be scripted before the
  // call. The message id is derived from the chat id, and the wait is long because some answers
  // are large or paced.
  void ask(const std::string& chat_id) {
    connect();
    feishu_.push_event(FakeFeishuServer::message_event("hi", chat_id, "om_" + chat_id));
    ASSERT_TRUE(ovra::test::poll_until([&] { return reply_sent(); }, 60s)) << json::dump_line(collected());
  }
  // The text messages into the chat after the acknowledgement, in order.
  std::vector<std::string> texts() {
    // Acknowledgements are sent through the reply endpoint and cards have another msg_type, so
    // neither appears in this list.
    std::vector<std::string> out;
    for (const auto& r : feishu_.requests(FeishuOp::create_message))
      if (r.json["msg_type"] == "text") out.push_back(content_of(r)["text"].get<std::string>());
    return out;
  }
};

TEST_F(FeishuFakeLimitsTest, SixtyKilobyteAnswerLandsWholeAsCardThenTextMessages) {
  std::string answer;
  for (int i = 0; answer.size() < 60 * 1024; ++i) {
    answer += "## 第" + std::to_string(i) + "节\n";
    answer += "这是第" + std::to_string(i) + "段的说明文字, with some English words to make it longer and longer. ";
    answer += "它还会继续写下去, so that every line carries a few hundred bytes of text for the card.\n";
    // Code blocks come with every fourth section and tables with every third, so the cuts have to
    // cope with both kinds of structure, and with the two together whenever i is a multiple of 12.
    if (i % 4 == 0) answer += "```cpp\nint value_" + std::to_string(i) + " = " + std::to_string(i) + ";\nreturn value;\n```\n";
    if (i % 3 == 0) answer += "| 名称 | 值 |\n|---|---|\n| a" + std::to_string(i) + " | " + std::to_string(i) + " |\n";
    answer += "\n";
  }
  answer = text::trim(answer);
  chat_.push(ChatScript::sse(pieces(answer)));
  ask("oc_big");

  const auto cards = feishu_.cards();
  // An answer too large for its card goes on in text messages, not in a second card. The next test
  // shows the other case, where time runs out and a new card is opened.
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_TRUE(cards[0].closed);
  const auto parts = texts();
  EXPECT_GE(parts.size(), 2u) << "the rest is above one text message";
  // The card keeps its Markdown while the text messages are already stripped, so the card's part
  // is stripped before they are joined. Comparing with the whole stripped answer reveals lost,
  // repeated or reordered text.
  std::string seen = chat::_strip_markdown(cards[0].content);
  for (const auto& p : parts) seen += p;
  EXPECT_EQ(no_space(seen), no_space(chat::_strip_markdown(answer)));
  // The card comes first, then the texts in order.
  const auto sent = feishu_.requests(FeishuOp::create_message);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].json["msg_type"], "interactive");
  EXPECT_EQ(chat_.requests().size(), 1u);
}

TEST_F(FeishuFakeLimitsTest, AnswerStreamingLongerThanTheCardLifetimeArrivesWhole) {
  std::string answer;
  for (int i = 0; i < 20; ++i) answer += (i ? "\n" : "") + std::string("第") + std::to_string(i) + "行: the answer keeps growing";
  // Twenty lines at 150 ms take about 3 seconds, several times the 1 second after which the
  // channel changes cards.
  chat_.push(ChatScript::sse(pieces(answer)).pace(150ms));
  ask("oc_slow");

  const auto cards = feishu_.cards();
  ASSERT_GE(cards.size(), 2u) << "a card was closed before its lifetime and the answer went on in another";
  std::string seen;
  for (const auto& c : cards) seen += c.content;
  EXPECT_EQ(no_space(seen), no_space(answer));
  // Each card was closed by us before Feishu's own limit ended it.
  for (const auto& c : cards) {
    EXPECT_TRUE(c.closed) << c.card_id;
    EXPECT_FALSE(c.timed_out) << c.card_id;
  }
  EXPECT_TRUE(texts().empty());
  EXPECT_EQ(chat_.requests().size(), 1u);
}

TEST_F(FeishuFakeLimitsTest, RateLimitedFinalUpdateStillLands) {
  // The first text is pushed at once; the small rest waits for the end, so
  // the final update carries it.
  feishu_.script(FeishuOp::card_element_content,
                 {FeishuAnswer::ok(), FeishuAnswer::rate_limited(1), FeishuAnswer::rate_limited(1, 99991400, 400)});
  chat_.push(ChatScript::sse({"第一部分的回答", "，第二部分"}));
  ask("oc_rate");

  const auto cards = feishu_.cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].content, "第一部分的回答，第二部分");
  EXPECT_TRUE(cards[0].closed);
  // One call for the first text, two refused tries of the final update and the one that lands make
  // 4.
  EXPECT_EQ(feishu_.count(FeishuOp::card_element_content), 4);
  EXPECT_TRUE(texts().empty());
}

TEST_F(FeishuFakeLimitsTest, CardThatCannotBeFinishedIsFollowedByTheWholeAnswerAsText) {
  // A default answer applies to each settings call, whereas a script would run out and let a later
  // try succeed.
  feishu_.set_default(FeishuOp::card_settings, FeishuAnswer::error(10002, "internal error", 500));
  chat_.push(ChatScript::sse({"## 标题", "\\x0A**完整的回答**"}));
  ask("oc_unfinished");

  EXPECT_EQ(feishu_.count(FeishuOp::card_settings), FEISHU_FINISH_ATTEMPTS);
  // The text message repeats the answer from its beginning, including what the card already
  // showed, and has the Markdown removed.
  EXPECT_EQ(texts(), std::vector<std::string>{"标题\n完整的回答"});
  EXPECT_EQ(chat_.requests().size(), 1u) << "the answer read for the card is sent, not asked again";
}

// ---- the status after the start timer follows the long connection ----------

FakeFeishuServer::Options without_client_config() {
  FakeFeishuServer::Options o;
  o.discovery_client_config = nullptr;  // the client's own short waits hold
  return o;
}

// Shortens the client's connection waits so that failed opens and reconnects fit into a test, and
// leaves out the server's configuration, which would otherwise replace these waits.
class FeishuLinkStatusTest : public FeishuFakeServerTest {
 protected:
  FeishuLinkStatusTest() : FeishuFakeServerTest(without_client_config()) {}
  // Holds the log lines, which the test below prints when its wait fails.
  ovra::test::LogCapture log_;
  void tune(FeishuOptions& o) override {
    o.long_conn.open_timeout = 300ms;
    o.long_conn.reconnect_interval = 400ms;
    o.long_conn.reconnect_nonce = 1ms;
  }
  std::vector<Json> statuses() {
    std::vector<Json> out;
    for (const auto& e : collected())
      if (e["type"] == "status") out.push_back(e);
    return out;
  }
};

// One way in which the long connection's endpoint can fail to open: silence ends in the open
// timeout, a refusal fails at once.
struct UnopenableCase {
  const char* name;
  ovra::test::LoopbackWsServer::AcceptMode mode;  // never_answer: a proxy or firewall that swallows it
  bool refuse;                                    // nothing listens on the port
};

TEST_F(FeishuLinkStatusTest, AfterTheTimerALongConnectionThatCannotOpenShowsConnectingUntilItOpens) {
  const UnopenableCase cases[] = {
      {"upgrade never answered", ovra::test::LoopbackWsServer::AcceptMode::never_answer, false},
      {"connection refused", ovra::test::LoopbackWsServer::AcceptMode::normal, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Optional, so that the refused case can destroy the server and free its port while the URL
    // taken from it stays in use.
    std::optional<ovra::test::LoopbackWsServer> sink;
    sink.emplace();
    sink->set_accept_mode(c.mode);
    // The ticket is a marker: the error shown to the user must not contain it, which is checked
    // below.
    const std::string endpoint = sink->url() + "/ws?service_id=1&ticket=tk-sink";
    if (c.refuse) sink.reset();
    // The first two discoveries hand out the endpoint that cannot be opened
    // (the second attempt comes after the reconnect interval, long after the
    // timer); the next ones the fake's own.
    FeishuAnswer bad;
    bad.data = Json{{"URL", endpoint}};
    feishu_.script(FeishuOp::discovery, {bad, bad});
    // At 150 ms the timer fires before the 300 ms open timeout and before the retry that follows
    // the 400 ms interval. This gives the early connected status that the link's failure must then
    // correct.
    registry_->set_connected_delay(150ms);
    // The fake's handshake count carries over from the previous case, so success is measured
    // against its value at this point.
    const int before = feishu_.handshakes();
    registry_->start(feishu_.options().app_id, feishu_.options().app_secret, nullptr);
    ASSERT_TRUE(ovra::test::poll_until([&] {
      const auto s = statuses();
      // The timer also reports connected, so the status alone proves nothing. The wait also asks
      // for a new handshake and for the full run of four statuses.
      return feishu_.handshakes() > before && s.size() >= 4 && s.back()["status"] == "connected";
    })) << json::dump_line(collected()) << [&] {
      std::string all;
      for (const auto& l : log_.lines()) all += l + "\n";
      return all;
    }();
    const auto s = statuses();
    // Exactly four, although two attempts failed: repeated failures are not reported as further
    // connecting statuses.
    ASSERT_EQ(s.size(), 4u) << json::dump_line(collected());
    EXPECT_EQ(s[0]["status"], "connecting");
    EXPECT_EQ(s[1]["status"], "connected") << "the timer's";
    EXPECT_EQ(s[2]["status"], "connecting");
    const std::string why = s[2]["errorMessage"];
    EXPECT_EQ(why.rfind(std::string(FEISHU_LINK_RETRY_TEXT) + ": ", 0), 0u) << why;
    EXPECT_EQ(why.find("tk-sink"), std::string::npos) << why;
    EXPECT_EQ(s[3]["status"], "connected");
    EXPECT_EQ(s[3]["appId"], feishu_.options().app_id);
    EXPECT_EQ(registry_->entries().at(0).status, ChannelStatus::connected);

    // Lost, it shows connecting while it is opened again.
    feishu_.drop_connections();
    ASSERT_TRUE(ovra::test::poll_until([&] {
      const auto s = statuses();
      // Losing the link adds two statuses to the four above, connecting at index 4 and connected
      // at index 5.
      return s.size() >= 6 && s.back()["status"] == "connected";
    })) << json::dump_line(collected());
    const auto after = statuses();
    EXPECT_EQ(after[4]["status"], "connecting");
    EXPECT_EQ(after[4]["errorMessage"].get<std::string>().rfind(std::string(FEISHU_LINK_LOST_TEXT) + ": ", 0), 0u)
        << after[4];

    registry_->stop();
    ASSERT_TRUE(ovra::test::poll_until([&] { return registry_->live_runners() == 0; }));
    ASSERT_TRUE(FakeFeishuServer::wait_until([&] { return feishu_.open_connections() == 0; }));
    // Fetches the events still held by the registry, including those of the stop, before the
    // history is emptied. Left there, they would shift the fixed indexes used in the next case.
    collected();
    events_ = Json::array();
  }
}

}  // namespace
}  // namespace ovra::channels::feishu
