#include "app/autoconnect.hpp"

#include "app/defaults.hpp"
#include "channels/channels.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace ovra::app {
namespace {

std::string shown_agent(const std::string& agent_id) {
  return agent_id.empty() ? std::string("-") : text::shorten(agent_id, 8, "..");
}

struct ChatSettings {
  std::string api_base_url;
  std::string platform;
  std::string token;

  chat::ChatConfigPtr for_agent(const std::string& agent_id) const {
    return chat::make_chat_config(api_base_url, platform, agent_id, token);
  }
};

struct LogLines {
  const char* started;  // {} id, {} agent
  const char* count;    // {} number of entries
};

// One channel's loop. `start` starts the record's connection with the
// agent's chat settings and returns the id as the log line shows it.
template <typename Start>
void connect_all(const LogLines& lines, const std::vector<channels::CredentialRecord>& list, bool needs_secret,
                 Start start) {
  for (const auto& r : list) {
    if (r.id.empty() || (needs_secret && r.secret.empty())) continue;
    const std::string agent_id = text::trim(r.default_agent_id);
    const std::string shown_id = start(r, agent_id);
    log::write(log::Level::info, fmt::format(fmt::runtime(lines.started), shown_id, shown_agent(agent_id)));
  }
  if (!list.empty()) log::write(log::Level::info, fmt::format(fmt::runtime(lines.count), list.size()));
}

}  // namespace

void run_startup_autoconnect(const std::string& login_token, channels::ChannelSet& ch) {
  const auto feishu_list = ch.feishu.store->startup_list();

  ChatSettings settings;
  settings.api_base_url = text::rstrip_char(files::env("API_BASE_URL").value_or(defaults::kChatApiBaseUrl), '/');
  settings.platform = files::env("PLATFORM").value_or(defaults::kPlatform);
  settings.token = login_token;

  connect_all({"[Feishu] 已发起长连接 app_id={} defaultAgentId={}", "[Feishu] 共 {} 个通道已发起连接"}, feishu_list,
              true, [&](const auto& r, const std::string& agent) {
                // Without a login token Feishu connections get no chat settings at all.
                ch.feishu.registry->start(r.id, r.secret, login_token.empty() ? nullptr : settings.for_agent(agent));
                return text::shorten(r.id, 12, "..");
              });
  connect_all({"[WeCom] 已发起长连接 bot_id={} defaultAgentId={}", "[WeCom] 共 {} 个通道已发起连接"},
              ch.wecom.store->startup_list(), true,
              [&](const auto& r, const std::string& agent) {
                ch.wecom.registry->start(r.id, r.secret, settings.for_agent(agent));
                return text::shorten(r.id, 12, "..");
              });
  connect_all({"[DingTalk] 已发起长连接 client_id={} defaultAgentId={}", "[DingTalk] 共 {} 个通道已发起连接"},
              ch.dingtalk.store->startup_list(), true,
              [&](const auto& r, const std::string& agent) {
                ch.dingtalk.registry->start(r.id, r.secret, settings.for_agent(agent));
                return text::shorten(r.id, 12, "..");
              });
  connect_all({"[WeChat] 已发起轮询连接 bot_token={} defaultAgentId={}", "[WeChat] 共 {} 个通道已发起连接"},
              ch.wechat.store->startup_list(), false,
              [&](const auto& r, const std::string& agent) {
                ch.wechat.registry->start(r.id, "", settings.for_agent(agent), r.base_url);
                // The bot token is a secret: only its presence is logged.
                return std::string(defaults::kPresentMarker);
              });
}

void run_startup_autoconnect(const std::string& login_token) {
  run_startup_autoconnect(login_token, channels::process_channels());
}

}  // namespace ovra::app
