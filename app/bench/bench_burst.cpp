// bench_burst [messages=1000] [answer ms=300]: the real headless program with
// one bot on each platform, against the fakes; `messages` spread evenly over
// the four platforms at once while the chat service takes `answer ms` per
// answer. Prints the program's peak threads, open files and RSS, the answers
// and busy replies counted at the fakes, and the time until every message
// had one or the other.
#include <dirent.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "channels/answer_scheduler.hpp"
#include "common/json.hpp"
#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tests/support/listen_overflows.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ovra;
using namespace ovra::test;
using Clock = std::chrono::steady_clock;

constexpr const char* kWeComBot = "bench-wecom-bot";
constexpr const char* kWeComSecret = "bench-wecom-secret";
constexpr const char* kDingClient = "bench-ding-client";
constexpr const char* kDingSecret = "bench-ding-secret";
constexpr const char* kWeChatToken = "bench-wechat-token";
constexpr const char* kAnswer = "完整回答";

template <typename J>
std::string string_of(const J& v) {
  return v.is_string() ? v.template get<std::string>() : std::string();
}

Json store(const Json& entry) {
  return Json::object({{"byAgent", Json::object({{"agent-b", entry}})}, {"activeAgentId", "agent-b"}});
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 1000;
  const auto answer_time = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 300);
  const int per = total / 4;
  // The fakes must never be the limit: their listen queues overflowing would
  // make the busy replies theirs, not ours.
  const ListenOverflowWatch overflows;

  FakeChatService chat;
  chat.set_record_limit(1);
  chat.set_default(ChatScript::sse({kAnswer}).pace(answer_time));
  FakeWeComServer wecom{FakeWeComServer::Options{false, "", "", kWeComBot, kWeComSecret}};
  FakeDingTalk dingtalk;
  dingtalk.add_app(kDingClient, kDingSecret);
  FakeFeishuServer feishu;
  FakeIlinkService ilink;

  TempDir root;
  const auto built = build_dir() / "ovra-client";
  std::filesystem::create_directories(root.path() / "bin");
  std::filesystem::copy_file(built, root.path() / "bin" / "ovra-client");
  const auto data = root.path() / "data";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(root.path() / "home");
  write_file(data / "user_data.json", R"({"userId": "u-b", "token": "login-bench"})");
  write_file(data / "wecom_credentials.json",
             json::dump_line(store(Json::object({{"botId", kWeComBot}, {"secret", kWeComSecret}}))));
  write_file(data / "dingtalk_credentials.json",
             json::dump_line(store(Json::object({{"clientId", kDingClient}, {"clientSecret", kDingSecret}}))));
  write_file(data / "feishu_credentials.json",
             json::dump_line(store(Json::object(
                 {{"appId", feishu.options().app_id}, {"appSecret", feishu.options().app_secret}}))));
  write_file(data / "wechat_credentials.json",
             json::dump_line(store(Json::object({{"botToken", kWeChatToken}, {"baseUrl", ilink.base_url() + "/"}}))));
  auto env = base_env();
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  env["HOME"] = (root.path() / "home").string();
  env["FEISHU_CLIENT_DATA_DIR"] = data.string();
  env["WEBVIEW_URL"] = "about:blank";
  env["API_BASE_URL"] = chat.base_url();
  env["WECOM_WS_URL"] = wecom.url();
  env["DINGTALK_API_URL"] = dingtalk.api_url();
  env["FEISHU_DOMAIN"] = feishu.domain();

  Process p(root.path() / "bin" / "ovra-client", env, root.path() / "output.txt", {"--headless"});
  if (!poll_until([&] {
        return wecom.open_connections() == 1 && dingtalk.open_connections() == 1 && feishu.open_connections() == 1 &&
               ilink.count(FakeIlinkService::kGetUpdates) > 0 &&
               read_file(root.path() / "output.txt").find("\"status\": \"connected\"") != std::string::npos;
      }, 60s)) {
    std::fprintf(stderr, "the bots did not connect\n%s\n", read_file(root.path() / "output.txt").c_str());
    return 1;
  }
  std::this_thread::sleep_for(4500ms);  // Feishu's "connected" timer
  const long threads_before = proc_status_field(p.pid(), "Threads");
  const int files_before = proc_open_files(p.pid());
  const long rss_before = proc_status_field(p.pid(), "VmRSS");

  std::atomic<bool> sampling{true};
  std::atomic<long> peak_threads{0};
  std::atomic<int> peak_files{0};
  std::thread sampler([&] {
    while (sampling) {
      peak_threads = std::max(peak_threads.load(), proc_status_field(p.pid(), "Threads"));
      peak_files = std::max(peak_files.load(), proc_open_files(p.pid()));
      std::this_thread::sleep_for(5ms);
    }
  });

  const std::string busy(channels::BUSY_REPLY);
  // Answers and busy replies per platform, at the fakes.
  const auto counts = [&] {
    std::array<std::pair<int, int>, 4> c{};
    for (const auto& f : wecom.frames_with_cmd("aibot_respond_msg")) {
      if (f["body"]["stream"]["finish"] != true) continue;
      const std::string t = string_of(f["body"]["stream"]["content"]);
      if (t == kAnswer) ++c[0].first;
      if (t == busy) ++c[0].second;
    }
    for (const auto& u : dingtalk.requests(FakeDingTalk::kCardUpdate))
      if (u.json()["cardData"]["cardParamMap"]["flowStatus"] == "3") ++c[1].first;
    for (const auto& r : dingtalk.requests(FakeDingTalk::kWebhook))
      if (string_of(r.json()["text"]["content"]) == busy) ++c[1].second;
    c[2].first = static_cast<int>(feishu.requests(FeishuOp::card_settings).size());
    for (const auto& m : feishu.requests(FeishuOp::reply_message))
      if (string_of(json::parse(string_of(m.json["content"])).value_or(Json())["text"]) == busy) ++c[2].second;
    for (const auto& s : ilink.requests(FakeIlinkService::kSendMessage)) {
      const std::string t = string_of(s.json()["msg"]["item_list"][0]["text_item"]["text"]);
      if (t == kAnswer) ++c[3].first;
      if (t == busy) ++c[3].second;
    }
    return c;
  };

  const auto t0 = Clock::now();
  Json wechat = Json::array();
  for (int i = 0; i < per; ++i) {
    const std::string k = std::to_string(i);
    const std::string text = "question " + k;
    wecom.push_message_to(kWeComBot, FakeJson{{"msgtype", "text"}, {"text", {{"content", text}}}});
    dingtalk.push_callback(FakeDingTalk::text_message(dingtalk, "conv-" + k, "staff-" + k, text));
    feishu.push_event(FakeFeishuServer::message_event(text, "oc_" + k, "om_" + k));
    wechat.push_back(FakeIlinkService::text_message("wx-" + k + "@im.wechat", "ctx-" + k, text));
  }
  ilink.push_updates(std::move(wechat), "cursor-1");
  std::array<std::pair<int, int>, 4> c{};
  const bool drained = poll_until([&] {
    c = counts();
    for (const auto& [answers, busy_replies] : c)
      if (answers + busy_replies < per) return false;
    return true;
  }, std::chrono::seconds(600));
  const double drain_s = std::chrono::duration<double>(Clock::now() - t0).count();
  sampling = false;
  sampler.join();
  const long rss_peak = proc_status_field(p.pid(), "VmHWM");

  const char* names[] = {"WeCom", "DingTalk", "Feishu", "WeChat"};
  std::printf("bench_burst: %d messages (%d per platform), %lld ms per answer%s\n", 4 * per, per,
              static_cast<long long>(answer_time.count()), drained ? "" : " -- NOT DRAINED within 600 s");
  std::printf("  threads       %ld before, %ld peak\n", threads_before, peak_threads.load());
  std::printf("  open files    %d before, %d peak\n", files_before, peak_files.load());
  std::printf("  RSS           %ld kB before, %ld kB peak (VmHWM)\n", rss_before, rss_peak);
  int answers = 0, busy_replies = 0;
  for (int i = 0; i < 4; ++i) {
    std::printf("  %-9s     %d answers, %d busy replies\n", names[i], c[i].first, c[i].second);
    answers += c[i].first;
    busy_replies += c[i].second;
  }
  std::printf("  total         %d answers, %d busy replies, drained in %.1f s\n", answers, busy_replies, drain_s);
  overflows.report();
  ::kill(p.pid(), SIGTERM);
  p.wait_exit(30s);
  return drained ? 0 : 1;
}
