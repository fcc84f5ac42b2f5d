#include "app/tests/headless_bots.hpp"

#include <sstream>

#include "tests/fake_chat/fake_chat.hpp"
#include "tests/fake_dingtalk/fake_dingtalk.hpp"
#include "tests/fake_feishu/fake_feishu_server.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/fake_wecom/fake_wecom_server.hpp"
#include "tests/support/support.hpp"

namespace ovra::test {

Json bot_store(const std::string& agent, const Json& entry) {
  return Json::object({{"byAgent", Json::object({{agent, entry}})}, {"activeAgentId", agent}});
}

void store_headless_bots(const std::filesystem::path& data_dir, std::map<std::string, std::string>& env,
                         const HeadlessBots& bots, const HeadlessFakes& fakes) {
  std::filesystem::create_directories(data_dir);
  write_file(data_dir / "user_data.json",
             json::dump_line(Json::object({{"userId", bots.user_id}, {"token", bots.login_token}})));
  write_file(data_dir / "feishu_credentials.json",
             json::dump_line(bot_store(bots.feishu_agent, Json::object({{"appId", fakes.feishu.options().app_id},
                                                                        {"appSecret", fakes.feishu.options().app_secret}}))));
  write_file(data_dir / "wecom_credentials.json",
             json::dump_line(bot_store(bots.wecom_agent,
                                       Json::object({{"botId", bots.wecom_bot}, {"secret", bots.wecom_secret}}))));
  write_file(data_dir / "dingtalk_credentials.json",
             json::dump_line(bot_store(bots.dingtalk_agent, Json::object({{"clientId", bots.ding_client},
                                                                          {"clientSecret", bots.ding_secret}}))));
  write_file(data_dir / "wechat_credentials.json",
             json::dump_line(bot_store(bots.wechat_agent, Json::object({{"botToken", bots.wechat_token},
                                                                        {"baseUrl", fakes.ilink.base_url() + "/"}}))));
  fakes.dingtalk.add_app(bots.ding_client, bots.ding_secret);
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  env["WEBVIEW_URL"] = "about:blank";
  env["API_BASE_URL"] = fakes.chat.base_url();
  env["WECOM_WS_URL"] = fakes.wecom.url();
  env["FEISHU_DOMAIN"] = fakes.feishu.domain();
  env["DINGTALK_API_URL"] = fakes.dingtalk.api_url();
}

std::vector<Json> printed_events(const std::string& output, const std::string& label) {
  const std::string prefix = "[Nuvrel] " + label + " event: ";
  std::vector<Json> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0)
      if (auto ev = json::parse(std::string_view(line).substr(prefix.size()))) out.push_back(*ev);
  return out;
}

int count_printed(const std::string& output, const std::string& label, const std::string& type,
                  const std::string& message) {
  int seen = 0;
  for (const auto& e : printed_events(output, label))
    seen += e["type"] == type && (message.empty() || e["message"] == message);
  return seen;
}

}  // namespace ovra::test
