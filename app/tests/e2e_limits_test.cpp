// Long, slow and rate-limited answers through the real program, headless,
// with a bot on every platform, against fakes that enforce each platform's
// limits by themselves: WeCom's 20,480 bytes per stream update and the
// stream's lifetime, Feishu's card size, tables, text size, streaming
// lifetime and writes per card and second, iLink's cut and refused long
// texts. What the user finally sees
// in a conversation (the cards' final texts and the texts after them, the
// streams' contents, the WeChat texts) must be the whole answer, in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>

#include "app/tests/app_process.hpp"
#include "app/tests/headless_bots.hpp"
#include "chat/markdown.hpp"
#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWeComBot = "limits-wecom-bot";
constexpr const char* kDingClient = "limits-ding-client";
constexpr const char* kShortenedNote = "（回答过长，后续内容已省略）";

// A Markdown answer of at least `bytes`: numbered sections, each with a
// paragraph, a fenced code block with a blank line in it and (with
// `tables`) a table, so that every platform's cuts meet code and tables.
std::string long_markdown(std::size_t bytes, bool tables = true) {
  std::string md;
  for (int i = 1; md.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    md += "## 第" + n + "节 结果\n\n";
    md += "这是第" + n + "段的说明，含有**重点" + n + "**和普通文字 " +
          std::string(60, static_cast<char>('a' + i % 26)) + "。\n\n";
    if (tables) {
      md += "| 项目 | 数值 | 备注 |\n|---|---|---|\n";
      md += "| 甲" + n + " | " + std::to_string(i * 3) + " | 正常 |\n";
      md += "| 乙" + n + " | " + std::to_string(i * 7) + " | 偏高 |\n\n";
    }
    md += "```\nlet value" + n + " = " + std::to_string(i * 11) + ";\n\nprint(value" + n + ");\n```\n\n";
  }
  while (!md.empty() && md.back() == '\n') md.pop_back();
  return md;
}

// The answer as the chat service streams it: pieces of about `piece` bytes
// (cut before a line feed), `pace` apart.
ChatScript streamed(const std::string& md, std::size_t piece, std::chrono::milliseconds pace) {
  std::string escaped;
  for (char c : md) escaped += c == '\n' ? std::string("\\x0A") : std::string(1, c);
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from < escaped.size()) {
    std::size_t cut = escaped.find("\\x0A", std::min(escaped.size(), from + piece));
    if (cut == std::string::npos) cut = escaped.size();
    parts.push_back(escaped.substr(from, cut - from));
    from = cut;
  }
  return ChatScript::sse(parts).pace(pace);
}

// The text without any white space: pieces stripped one by one lose the
// line breaks at their ends, which is all they may lose.
std::string squeezed(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out += c;
  return out;
}

// Where two texts part, with some text around it, for a failure message.
std::string first_difference(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  while (at > 0 && (static_cast<unsigned char>(want[at]) & 0xC0) == 0x80) --at;  // a whole character
  const std::size_t from = at > 120 ? at - 120 : 0;
  return "differs at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " / " +
         std::to_string(want.size()) + "\n got: " + got.substr(from, 360) + "\nwant: " + want.substr(from, 360);
}
#define EXPECT_SAME_TEXT(got, want)                       \
  do {                                                    \
    const std::string got_ = (got), want_ = (want);       \
    EXPECT_TRUE(got_ == want_) << first_difference(got_, want_); \
  } while (false)

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Feishu's writes per card and second enforced too.
FakeFeishuServer::Options feishu_options() {
  FakeFeishuServer::Options o;
  o.card_writes_per_second = 10;
  return o;
}

class LimitsTest : public AppProcessTest {
 protected:
  void SetUp() override {
    AppProcessTest::SetUp();
    if (HasFatalFailure()) return;
    HeadlessBots bots;
    bots.user_id = "u-limits";
    bots.login_token = "login-limits-71c2";
    bots.wecom_bot = kWeComBot;
    bots.wecom_secret = "limits-wecom-secret";
    bots.ding_client = kDingClient;
    bots.ding_secret = "limits-ding-secret";
    bots.wechat_token = "limits-wechat-token-2f4a";
    store_headless_bots(data_dir_, env_, bots, {chat_, wecom_, feishu_, dingtalk_, ilink_});
    // A bound on every answer in case a limit fails to end one.
    env_["OVRA_CHAT_ANSWER_TIMEOUT_SEC"] = "120";
    ilink_.set_text_limits(2000, 5000);
    chat_.set_handler([this](const RecordedRequest& r) -> std::optional<ChatScript> {
      const auto it = answers_.find(r.param("prompt"));
      if (it == answers_.end()) return std::nullopt;
      return it->second.script;
    });
  }

  // What the chat service answers `prompt`: `markdown`, streamed.
  void answer(const std::string& prompt, const std::string& markdown, std::size_t piece = 1024,
              std::chrono::milliseconds pace = 5ms) {
    answers_[prompt] = {markdown, streamed(markdown, piece, pace)};
  }
  std::string expected(const std::string& prompt) const {
    return squeezed(chat::_strip_markdown(answers_.at(prompt).markdown));
  }

  std::string output() const { return read_file(root_ / "output.txt"); }
  int printed(const std::string& label, const std::string& type) const {
    return count_printed(output(), label, type);
  }

  void start_program() {
    app_ = start({"--headless"});
    for (const char* label : kChannelLabels) {
      SCOPED_TRACE(label);
      ASSERT_TRUE(poll_until([&] { return printed_connected(output(), label); }, 60s)) << output();
    }
    // "connected" may come before a platform's fake holds the connection:
    // Feishu's from a timer, DingTalk's with the ticket (an answered ping
    // shows its stream open).
    ASSERT_TRUE(poll_until(
        [&] {
          return wecom_.open_connections() == 1 && feishu_.open_connections() == 1 &&
                 dingtalk_.open_connections() == 1 && dingtalk_.wait_for_ack(dingtalk_.ping(), 5s).has_value();
        },
        60s));
  }
  void stop_program() {
    ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
    EXPECT_EQ(app_->wait_exit(30s), 0) << output();
  }
  // Waits until the channel has printed `n` "reply_sent" events.
  void await_replies(const std::string& label, int n, std::chrono::seconds limit = 90s) {
    ASSERT_TRUE(poll_until([&] { return printed(label, "reply_sent") >= n; }, limit)) << label << "\n" << output();
  }

  // A user's message on each platform, and what that user then sees.
  std::string send_wecom(const std::string& text) {
    const FakeJson push =
        wecom_.push_message_to(kWeComBot, FakeJson{{"msgtype", "text"}, {"text", {{"content", text}}}});
    return push["headers"]["req_id"].get<std::string>();
  }
  std::string wecom_shown(const std::string& req_id) const { return wecom_.shown_text(req_id); }

  void send_feishu(const std::string& text, const std::string& chat) {
    ASSERT_FALSE(feishu_.push_event(FakeFeishuServer::message_event(text, chat, "om_" + chat)).empty());
  }
  // Cards show Markdown; their texts are stripped here like the texts that
  // follow them. The "👌" on the user's message is no part of the answer.
  std::string feishu_shown(const std::string& chat) const {
    std::string out;
    for (const auto& m : feishu_.conversation(chat)) {
      if (m.card_id.empty() && m.text == "👌") continue;
      out += m.card_id.empty() ? m.text : chat::_strip_markdown(m.text);
    }
    return out;
  }

  void send_dingtalk(const std::string& text, const std::string& conv) {
    ASSERT_FALSE(dingtalk_.push_callback(FakeDingTalk::text_message(dingtalk_, conv, "staff-" + conv, text)).empty());
  }
  std::vector<DingTalkCard> dingtalk_cards(const std::string& conv) const {
    std::vector<DingTalkCard> out;
    for (const auto& c : dingtalk_.cards())
      if (c.open_space_id == "dtv1.card//IM_ROBOT.staff-" + conv) out.push_back(c);
    return out;
  }
  std::string dingtalk_shown(const std::string& conv) const {
    std::string out;
    for (const auto& c : dingtalk_cards(conv)) out += chat::_strip_markdown(c.content);
    for (const auto& r : dingtalk_.replies(conv)) out += r;
    return out;
  }

  void send_wechat(const std::string& text, const std::string& user) {
    ilink_.push_updates(Json::array({FakeIlinkService::text_message(user, "ctx-" + user, text)}), "cursor-" + user);
  }
  std::string wechat_shown(const std::string& user) const {
    std::string out;
    for (const auto& t : ilink_.delivered(user)) out += t;
    return out;
  }

  struct Answer {
    std::string markdown;
    ChatScript script;
  };
  std::map<std::string, Answer> answers_;
  FakeChatService chat_;
  FakeWeComServer wecom_{FakeWeComServer::Options{false, "", "", kWeComBot, "limits-wecom-secret"}};
  FakeFeishuServer feishu_{feishu_options()};
  FakeDingTalk dingtalk_;
  FakeIlinkService ilink_;
  std::unique_ptr<Process> app_;  // last: the program ends before the fakes it talks to
};

TEST_F(LimitsTest, ALongAnswerWithCodeAndTablesReachesEveryPlatformWholeAndInOrder) {
  const std::string md = long_markdown(60 * 1024);
  answer("long", md);
  // WeChat takes at most ten texts of 2,000 characters per message: an
  // answer within that arrives whole, a longer one is shortened, saying so.
  answer("fits", long_markdown(14 * 1024));
  ASSERT_NO_FATAL_FAILURE(start_program());

  const std::string req_id = send_wecom("long");
  ASSERT_NO_FATAL_FAILURE(send_feishu("long", "oc_long"));
  ASSERT_NO_FATAL_FAILURE(send_dingtalk("long", "conv-long"));
  send_wechat("long", "wx-long@im.wechat");
  send_wechat("fits", "wx-fits@im.wechat");
  for (const char* label : {"WeCom", "Feishu", "DingTalk"}) ASSERT_NO_FATAL_FAILURE(await_replies(label, 1));
  ASSERT_NO_FATAL_FAILURE(await_replies("WeChat", 2));

  const std::string whole = expected("long");
  {
    SCOPED_TRACE("WeCom");
    const auto streams = wecom_.streams(req_id);
    EXPECT_GE(streams.size(), 3u) << "60 KB do not fit into one stream of 20,480 bytes";
    for (const auto& s : streams) {
      EXPECT_TRUE(s.finished) << s.id;
      EXPECT_EQ(s.refused, 0) << s.id;
    }
    EXPECT_SAME_TEXT(squeezed(wecom_shown(req_id)), whole);
  }
  {
    SCOPED_TRACE("Feishu");
    const auto shown = feishu_.conversation("oc_long");
    EXPECT_GE(shown.size(), 3u) << "the ack, a card, and the texts after it";
    for (const auto& card : feishu_.cards()) EXPECT_TRUE(card.closed) << card.card_id;
    EXPECT_SAME_TEXT(squeezed(feishu_shown("oc_long")), whole);
  }
  {
    SCOPED_TRACE("DingTalk");
    const auto cards = dingtalk_cards("conv-long");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].flow_status, "3");
    EXPECT_TRUE(dingtalk_.replies("conv-long").empty());
    EXPECT_SAME_TEXT(squeezed(dingtalk_shown("conv-long")), whole);
  }
  {
    SCOPED_TRACE("WeChat");
    // Nothing was refused, nor cut: every text sent arrived as sent.
    std::size_t sent = 0;
    for (const auto& r : ilink_.requests(FakeIlinkService::kSendMessage)) {
      const std::string text = r.json()["msg"]["item_list"][0]["text_item"]["text"];
      EXPECT_LE(code_points(text), 2000u);
      ++sent;
    }
    EXPECT_EQ(ilink_.delivered().size(), sent);
    EXPECT_GE(ilink_.delivered("wx-fits@im.wechat").size(), 4u) << "split into texts of 2,000 characters";
    EXPECT_SAME_TEXT(squeezed(wechat_shown("wx-fits@im.wechat")), expected("fits"));

    const auto texts = ilink_.delivered("wx-long@im.wechat");
    ASSERT_EQ(texts.size(), 10u);
    const std::string& last = texts.back();
    ASSERT_GE(last.size(), std::string(kShortenedNote).size());
    EXPECT_EQ(last.substr(last.size() - std::string(kShortenedNote).size()), kShortenedNote);
    const std::string shown = squeezed(wechat_shown("wx-long@im.wechat"));
    const std::string before_note = shown.substr(0, shown.size() - std::string(kShortenedNote).size());
    EXPECT_EQ(whole.substr(0, before_note.size()), before_note) << "the beginning of the answer, in order";
    EXPECT_GT(before_note.size(), whole.size() / 4);
  }
  EXPECT_EQ(chat_.request_count(), 5u) << "each message asked once";
  for (const char* label : kChannelLabels) EXPECT_EQ(printed(label, "error"), 0) << label;
  ASSERT_NO_FATAL_FAILURE(stop_program());
}

// Streams and cards live shorter than this answer streams: WeCom's and
// Feishu's lifetimes shortened at the fakes, the program's own told by its
// settings.
TEST_F(LimitsTest, AnAnswerThatOutlivesTheStreamAndCardLifetimesArrivesWhole) {
  env_["OVRA_WECOM_STREAM_LIFETIME_SEC"] = "1";
  env_["OVRA_FEISHU_CARD_ROLLOVER_SEC"] = "1";
  wecom_.set_stream_limits(20480, 4s);
  feishu_.set_streaming_lifetime(4s);
  // About 6 s of answer, a piece every 100 ms; no tables, so that all of
  // it goes into cards.
  answer("slow", long_markdown(12 * 1024, false), 200, 100ms);
  ASSERT_NO_FATAL_FAILURE(start_program());
  const std::string req_id = send_wecom("slow");
  ASSERT_NO_FATAL_FAILURE(send_feishu("slow", "oc_slow"));
  ASSERT_NO_FATAL_FAILURE(await_replies("WeCom", 1));
  ASSERT_NO_FATAL_FAILURE(await_replies("Feishu", 1));

  const std::string whole = expected("slow");
  const auto streams = wecom_.streams(req_id);
  EXPECT_GE(streams.size(), 3u);
  EXPECT_TRUE(streams.front().finished) << "finished by the program before WeCom expired it";
  EXPECT_SAME_TEXT(squeezed(wecom_shown(req_id)), whole);

  const auto cards = feishu_.cards();
  ASSERT_GE(cards.size(), 3u);
  EXPECT_TRUE(cards.front().closed) << "closed by the program before its streaming mode timed out";
  EXPECT_SAME_TEXT(squeezed(feishu_shown("oc_slow")), whole);
  EXPECT_EQ(printed("WeCom", "error") + printed("Feishu", "error"), 0) << output();
  ASSERT_NO_FATAL_FAILURE(stop_program());
}

// The update that carries the final text, and Feishu's close after it, are
// each refused once for rate; they land on a later try.
TEST_F(LimitsTest, RateLimitedFinalUpdatesStillLand) {
  const std::string md = "## 限流\n\n最后一次更新被限流后仍然送达。\n\n| a | b |\n|---|---|\n| 1 | 2 |";
  answer("rate", md);
  const std::string final_text = md;
  // Counted on the fakes' threads; shared, since the rules may outlive a
  // test body that fails early.
  auto feishu_finals = std::make_shared<std::atomic<int>>(0);
  auto feishu_closes = std::make_shared<std::atomic<int>>(0);
  auto ding_finishes = std::make_shared<std::atomic<int>>(0);
  feishu_.answer_when(FeishuOp::card_element_content,
                      [feishu_finals, final_text](const FeishuRequest& r) -> std::optional<FeishuAnswer> {
                        if (!r.json.is_object() || r.json.value("content", "") != final_text) return std::nullopt;
                        if ((*feishu_finals)++ > 0) return std::nullopt;
                        return FeishuAnswer::rate_limited(1);
                      });
  feishu_.answer_when(FeishuOp::card_settings, [feishu_closes](const FeishuRequest&) -> std::optional<FeishuAnswer> {
    if ((*feishu_closes)++ > 0) return std::nullopt;
    return FeishuAnswer::rate_limited(1);
  });
  dingtalk_.answer_when(FakeDingTalk::kCardUpdate,
                        [ding_finishes](const DingTalkRequest& r) -> std::optional<DingTalkReply> {
                          if (r.json()["cardData"]["cardParamMap"]["flowStatus"] != "3") return std::nullopt;
                          if ((*ding_finishes)++ > 0) return std::nullopt;
                          return DingTalkReply::qps_limited();
                        });
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(send_feishu("rate", "oc_rate"));
  ASSERT_NO_FATAL_FAILURE(send_dingtalk("rate", "conv-rate"));
  ASSERT_NO_FATAL_FAILURE(await_replies("Feishu", 1));
  ASSERT_NO_FATAL_FAILURE(await_replies("DingTalk", 1));

  EXPECT_GE(feishu_finals->load(), 2) << "refused once, then taken";
  EXPECT_EQ(feishu_closes->load(), 2);
  const auto cards = feishu_.cards();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].content, final_text);
  EXPECT_TRUE(cards[0].closed);
  EXPECT_SAME_TEXT(squeezed(feishu_shown("oc_rate")), expected("rate"));  // and no text after the card

  EXPECT_EQ(ding_finishes->load(), 2);
  const auto ding = dingtalk_cards("conv-rate");
  ASSERT_EQ(ding.size(), 1u);
  EXPECT_EQ(ding[0].flow_status, "3");
  EXPECT_EQ(ding[0].content, final_text);
  EXPECT_TRUE(dingtalk_.replies("conv-rate").empty()) << "the card was finished: no text besides";
  EXPECT_EQ(printed("Feishu", "error") + printed("DingTalk", "error"), 0) << output();
  ASSERT_NO_FATAL_FAILURE(stop_program());
}

// A card that can never be finished would leave the user with half an
// answer: after the finish's tries the whole answer follows as a text, and
// the page hears of the failure before the reply's end.
TEST_F(LimitsTest, ADingTalkFinishThatKeepsFailingEndsInTheTextReplyAndTheErrorEvent) {
  answer("stuck", "## 完成失败\n\n卡片无法完成时，**整段回答**以文本送达。");
  auto finishes = std::make_shared<std::atomic<int>>(0);
  dingtalk_.answer_when(FakeDingTalk::kCardUpdate, [finishes](const DingTalkRequest& r) -> std::optional<DingTalkReply> {
    if (r.json()["cardData"]["cardParamMap"]["flowStatus"] != "3") return std::nullopt;
    ++*finishes;
    return DingTalkReply::qps_limited();
  });
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(send_dingtalk("stuck", "conv-stuck"));
  ASSERT_NO_FATAL_FAILURE(await_replies("DingTalk", 1));

  EXPECT_EQ(finishes->load(), 4);
  const auto replies = dingtalk_.replies("conv-stuck");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], chat::_strip_markdown(answers_.at("stuck").markdown));
  const auto events = printed_events(output(), "DingTalk");
  std::size_t error_at = events.size(), sent_at = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i]["type"] == "error" && error_at == events.size()) error_at = i;
    if (events[i]["type"] == "reply_sent") sent_at = i;
  }
  ASSERT_LT(error_at, events.size()) << output();
  EXPECT_EQ(events[error_at]["message"].get<std::string>().rfind("AI 卡片完成失败: ", 0), 0u) << events[error_at].dump();
  EXPECT_EQ(events[error_at]["clientId"], kDingClient);
  EXPECT_LT(error_at, sent_at) << "the error comes before the reply's end";
  ASSERT_NO_FATAL_FAILURE(stop_program());
}

}  // namespace
}  // namespace ovra::test
