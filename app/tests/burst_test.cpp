// A burst of users against the real headless program with a bot on every
// platform: while the chat service holds every answer, far more messages
// arrive than the program answers at once. Threads and open files stay
// bounded, every message gets its answer or the busy reply, and another bot
// keeps answering meanwhile. Then SIGTERM during streamed answers: each
// answer ends in its platform's proper form with the cut-off note, and every
// queued message is told it was not answered.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/tests/app_process.hpp"
#include "app/tests/headless_bots.hpp"
#include "channels/answer_scheduler.hpp"
#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"

namespace ovra::test {
namespace {

using namespace std::chrono_literals;
using channels::ANSWERS_PER_BOT;
using channels::NOTICES_PER_PROCESS;
using channels::WAITING_PER_BOT;

constexpr const char* kWeComBot = "burst-wecom-bot";
constexpr const char* kWeComSecret = "burst-wecom-secret";
constexpr const char* kDingClient = "burst-ding-client";
constexpr const char* kDingSecret = "burst-ding-secret";
constexpr const char* kWeChatToken = "burst-wechat-token-1";
constexpr const char* kOtherToken = "burst-wechat-token-2";
constexpr const char* kAnswer = "完整回答";
constexpr const char* kPartial = "部分回答";
const std::string kBusy(channels::BUSY_REPLY);
const std::string kNotAnswered(channels::NOT_ANSWERED_REPLY);
const std::string kCutOff(channels::CUT_OFF_NOTE);

// Answers wait until the test lets them go.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void release() {
    {
      std::lock_guard g(mu);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    ++waiting;
    std::unique_lock g(mu);
    cv.wait_for(g, 120s, [this] { return open; });
    --waiting;
  }
  ~Hold() { release(); }
};

// Threads and open files of a process, and the most seen while sampling.
struct Footprint {
  static int threads(pid_t pid) { return static_cast<int>(proc_status_field(pid, "Threads")); }
  static int files(pid_t pid) { return proc_open_files(pid); }
};

class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] {
    while (!stop_) {
      peak_threads_ = std::max(peak_threads_.load(), Footprint::threads(pid_));
      peak_files_ = std::max(peak_files_.load(), Footprint::files(pid_));
      std::this_thread::sleep_for(10ms);
    }
  }) {}
  ~Sampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int peak_threads() const { return peak_threads_; }
  int peak_files() const { return peak_files_; }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_threads_{0};
  std::atomic<int> peak_files_{0};
  std::thread thread_;
};

// What the fakes received, as short texts per kind.
struct Tally {
  std::map<std::string, int> texts;
  int count(const std::string& t) const {
    auto it = texts.find(t);
    return it == texts.end() ? 0 : it->second;
  }
};

class BurstTest : public AppProcessTest {
 protected:
  void SetUp() override {
    AppProcessTest::SetUp();
    if (HasFatalFailure()) return;
    HeadlessBots bots;
    bots.user_id = "u-b";
    bots.login_token = "login-burst";
    bots.wecom_bot = kWeComBot;
    bots.wecom_secret = kWeComSecret;
    bots.ding_client = kDingClient;
    bots.ding_secret = kDingSecret;
    bots.wechat_token = kWeChatToken;
    bots.feishu_agent = bots.wecom_agent = bots.dingtalk_agent = bots.wechat_agent = "agent-b";
    bots.more_wechat = {{"agent-o", kOtherToken, &other_}};
    store_headless_bots(data_dir_, env_, bots, {chat_, wecom_, feishu_, dingtalk_, ilink_});
    chat_.set_stall_limit(60s);
    chat_.set_handler([this](const RecordedRequest& r) -> std::optional<ChatScript> {
      const std::string prompt = r.param("prompt");
      if (prompt.rfind("free", 0) == 0) return ChatScript::sse({"free answer"});
      if (prompt.rfind("stream", 0) == 0) return ChatScript::sse({kPartial}).then_stall();
      hold_.wait();
      return ChatScript::sse({kAnswer});
    });
    env_["OVRA_CHAT_ANSWER_TIMEOUT_SEC"] = "120";
  }
  void TearDown() override { hold_.release(); }

  std::unique_ptr<Process> start_connected() {
    auto p = start({"--headless"});
    for (const char* label : kChannelLabels)
      EXPECT_TRUE(wait_for_log(connected_line(label), 60s)) << label << "\n" << read_file(root_ / "output.txt");
    EXPECT_TRUE(poll_until([&] {
      return wecom_.open_connections() == 1 && dingtalk_.open_connections() == 1 && feishu_.open_connections() == 1 &&
             ilink_.count(FakeIlinkService::kGetUpdates) > 0 && other_.count(FakeIlinkService::kGetUpdates) > 0;
    }, 60s));
    return p;
  }

  // `n` messages to every platform; `prompt` and the index make the text.
  void send_all(int n, const std::string& prompt) {
    Json wechat = Json::array();
    for (int i = 0; i < n; ++i) {
      const std::string t = prompt + " " + std::to_string(i);
      const std::string k = std::to_string(++sent_);
      wecom_.push_message_to(kWeComBot, FakeJson{{"msgtype", "text"}, {"text", {{"content", t}}}});
      dingtalk_.push_callback(FakeDingTalk::text_message(dingtalk_, "conv-" + k, "staff-" + k, t));
      feishu_.push_event(FakeFeishuServer::message_event(t, "oc_" + k, "om_" + k));
      wechat.push_back(FakeIlinkService::text_message("wx-" + k + "@im.wechat", "ctx-" + k, t));
    }
    ilink_.push_updates(std::move(wechat), "cursor-" + std::to_string(sent_));
  }

  // The finished texts each platform received.
  Tally wecom_texts() const {
    Tally t;
    for (const auto& f : wecom_.frames_with_cmd("aibot_respond_msg"))
      if (f["body"]["stream"]["finish"] == true) ++t.texts[string_of(f["body"]["stream"]["content"])];
    return t;
  }
  // Texts to conversations, and finished cards by their content.
  Tally dingtalk_texts() const {
    Tally t;
    for (const auto& r : dingtalk_.requests(FakeDingTalk::kWebhook))
      ++t.texts[string_of(r.json()["text"]["content"])];
    for (const auto& u : dingtalk_.requests(FakeDingTalk::kCardUpdate)) {
      const Json body = u.json();
      if (body["cardData"]["cardParamMap"]["flowStatus"] == "3")
        ++t.texts["card:" + string_of(body["cardData"]["cardParamMap"]["msgContent"])];
    }
    return t;
  }
  // Replies and messages as texts, closed cards as "card:" and their last
  // content.
  Tally feishu_texts() const {
    Tally t;
    for (auto op : {FeishuOp::reply_message, FeishuOp::create_message}) {
      for (const auto& m : feishu_.requests(op)) {
        if (m.json["msg_type"] != "text") continue;
        ++t.texts[string_of(json::parse(string_of(m.json["content"])).value_or(Json())["text"])];
      }
    }
    std::map<std::string, std::string> last;  // card path prefix -> content
    for (const auto& u : feishu_.requests(FeishuOp::card_element_content))
      last[u.path.substr(0, u.path.find("/elements/"))] = string_of(u.json["content"]);
    for (const auto& s : feishu_.requests(FeishuOp::card_settings))
      ++t.texts["card:" + last[s.path.substr(0, s.path.find("/settings"))]];
    return t;
  }
  Tally wechat_texts(const FakeIlinkService& ilink) const {
    Tally t;
    for (const auto& s : ilink.requests(FakeIlinkService::kSendMessage))
      ++t.texts[string_of(s.json()["msg"]["item_list"][0]["text_item"]["text"])];
    return t;
  }

  FakeChatService chat_;
  FakeWeComServer wecom_{FakeWeComServer::Options{false, "", "", kWeComBot, kWeComSecret}};
  FakeDingTalk dingtalk_;
  FakeFeishuServer feishu_;
  FakeIlinkService ilink_;
  FakeIlinkService other_;
  Hold hold_;  // after the chat service: released before it goes
  int sent_ = 0;
};

TEST_F(BurstTest, ABurstOnEveryPlatformStaysBoundedAndEveryMessageGetsAnAnswerOrTheBusyReply) {
  constexpr int kPerPlatform = 500;  // 2,000 messages
  auto p = start_connected();
  ASSERT_FALSE(HasFailure());
  const int threads_before = Footprint::threads(p->pid());
  const int files_before = Footprint::files(p->pid());
  Sampler sampler(p->pid());

  send_all(kPerPlatform, "burst");
  // Everything the program takes on is running or waiting: as many answers
  // as it runs at once are held at the chat service, the rest are refused.
  const int running = 3 * static_cast<int>(ANSWERS_PER_BOT) + 1;  // DingTalk: one at a time
  ASSERT_TRUE(poll_until([&] { return hold_.waiting == running; }, 60s)) << hold_.waiting;
  const int refused = kPerPlatform - static_cast<int>(ANSWERS_PER_BOT + WAITING_PER_BOT);
  const int refused_dingtalk = kPerPlatform - 1 - static_cast<int>(WAITING_PER_BOT);
  ASSERT_TRUE(poll_until([&] {
    return wecom_texts().count(kBusy) == refused && dingtalk_texts().count(kBusy) == refused_dingtalk &&
           feishu_texts().count(kBusy) == refused && wechat_texts(ilink_).count(kBusy) == refused;
  }, 60s)) << wecom_texts().count(kBusy) << " " << dingtalk_texts().count(kBusy) << " "
           << feishu_texts().count(kBusy) << " " << wechat_texts(ilink_).count(kBusy);

  // Another bot answers while all this waits.
  other_.push_updates(Json::array({FakeIlinkService::text_message("wx-free@im.wechat", "ctx-free", "free question")}),
                      "cursor-free");
  ASSERT_TRUE(poll_until([&] { return wechat_texts(other_).count("free answer") == 1; }, 60s));
  for (const char* label : {"WeCom", "DingTalk", "Feishu", "WeChat"}) {
    const std::string event = std::string("[Nuvrel] ") + label + " event: {\"type\": \"error\", \"message\": \"" +
                              channels::busy_event_text(label, label == std::string("DingTalk") ? std::size_t{1} : ANSWERS_PER_BOT,
                                                        WAITING_PER_BOT);
    EXPECT_TRUE(wait_for_log(event, 30s)) << event << "\n" << [&] {
      std::string seen;
      for (const auto& l : log_lines())
        if (l.find("当前消息较多") != std::string::npos && seen.size() < 2000) seen += l + "\n";
      return seen;
    }();
  }

  hold_.release();
  const int answered = static_cast<int>(ANSWERS_PER_BOT + WAITING_PER_BOT);
  const int answered_dingtalk = 1 + static_cast<int>(WAITING_PER_BOT);
  EXPECT_TRUE(poll_until([&] {
    return wecom_texts().count(kAnswer) == answered && dingtalk_texts().count(std::string("card:") + kAnswer) ==
                                                           answered_dingtalk &&
           feishu_texts().count(std::string("card:") + kAnswer) == answered &&
           wechat_texts(ilink_).count(kAnswer) == answered;
  }, 120s)) << wecom_texts().count(kAnswer) << " " << dingtalk_texts().count(std::string("card:") + kAnswer) << " "
            << feishu_texts().count(std::string("card:") + kAnswer) << " " << wechat_texts(ilink_).count(kAnswer);
  sampler.stop();

  // Each running answer and each busy reply holds one thread, and at most
  // its chat connection, one platform connection and the wake-up pair of its
  // transfer. The fixed part covers the cut-off timer, the connections' own
  // token and open calls and the C library's own.
  constexpr int kOverhead = 24;
  const int workers = running + static_cast<int>(NOTICES_PER_PROCESS);
  EXPECT_LE(sampler.peak_threads(), threads_before + workers + kOverhead) << "before " << threads_before;
  EXPECT_LE(sampler.peak_files(), files_before + 4 * workers + kOverhead) << "before " << files_before;
  std::printf("[ figures  ] threads %d -> peak %d, open files %d -> peak %d\n", threads_before,
              sampler.peak_threads(), files_before, sampler.peak_files());
  // Nothing came twice.
  EXPECT_EQ(wecom_texts().count(kAnswer) + wecom_texts().count(kBusy), kPerPlatform);
  EXPECT_EQ(wechat_texts(ilink_).count(kAnswer) + wechat_texts(ilink_).count(kBusy), kPerPlatform);
  EXPECT_TRUE(p->running());
  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->wait_exit(30s), 0) << read_file(root_ / "output.txt");
}

TEST_F(BurstTest, SigtermDuringStreamedAnswersEndsEachAnswerProperlyAndTellsTheQueuedOnes) {
  constexpr int kPerPlatform = static_cast<int>(ANSWERS_PER_BOT) + 2;
  // Answers are still cut off 3 s after the stop; the longer grace only
  // keeps a loaded test machine from ending the process before the last
  // closing calls of sixty answers are through.
  env_["OVRA_STOP_GRACE_SEC"] = "30";
  auto p = start_connected();
  ASSERT_FALSE(HasFailure());
  send_all(kPerPlatform, "stream");
  const int running = 3 * static_cast<int>(ANSWERS_PER_BOT) + 1;
  ASSERT_TRUE(poll_until([&] { return chat_.active_streams() == static_cast<std::size_t>(running); }, 60s))
      << chat_.active_streams();
  // Every running answer has shown its first text.
  ASSERT_TRUE(poll_until([&] {
    return feishu_.requests(FeishuOp::card_element_content).size() == ANSWERS_PER_BOT &&
           dingtalk_.requests(FakeDingTalk::kCardStreaming).size() == 1;
  }, 60s));
  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->wait_exit(30s), 0) << read_file(root_ / "output.txt");

  const int cut = static_cast<int>(ANSWERS_PER_BOT);
  const int queued = kPerPlatform - cut;
  const Tally wecom = wecom_texts();
  EXPECT_EQ(wecom.count(kPartial), cut);
  EXPECT_EQ(wecom.count(kCutOff), cut);
  EXPECT_EQ(wecom.count(kNotAnswered), queued);
  const Tally ding = dingtalk_texts();
  EXPECT_EQ(ding.count(std::string("card:") + kPartial), 1);
  EXPECT_EQ(ding.count(kCutOff), 1);
  EXPECT_EQ(ding.count(kNotAnswered), kPerPlatform - 1);
  const Tally feishu = feishu_texts();
  EXPECT_EQ(feishu.count(std::string("card:") + kPartial), cut);
  EXPECT_EQ(feishu.count(kCutOff), cut);
  EXPECT_EQ(feishu.count(kNotAnswered), queued);
  const Tally wechat = wechat_texts(ilink_);
  EXPECT_EQ(wechat.count(kPartial), cut);
  EXPECT_EQ(wechat.count(kCutOff), cut);
  EXPECT_EQ(wechat.count(kNotAnswered), queued);
  // The WebSocket connections were closed in order after the answers.
  EXPECT_EQ(wecom_.client_close_codes(), std::vector<int>{1000});
}

}  // namespace
}  // namespace ovra::test
