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

  static ChatSettings from_env(const std::string& login_token) {
    ChatSettings s;
    s.api_base_url = text::rstrip_char(files::env("API_BASE_URL").value_or(defaults::kChatApiBaseUrl), '/');
    s.platform = files::env("PLATFORM").value_or(defaults::kPlatform);
    s.token = login_token;
    return s;
  }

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

// A credential file that cannot be read connects nothing of its channel and
// stays as it is; the other channels still start.
std::vector<channels::CredentialRecord> stored_credentials(const channels::CredentialStore& store,
                                                           std::string_view channel) {
  try {
    return store.startup_list();
  } catch (const std::exception& e) {
    log::error("[{}] 启动时读取凭证失败: {}", channel, e.what());
    return {};
  }
}

}  // namespace

void run_startup_autoconnect(const std::string& login_token, channels::ChannelSet& ch) {
  const auto feishu_list = stored_credentials(*ch.feishu.store, "Feishu");

  const ChatSettings settings = ChatSettings::from_env(login_token);

  connect_all({"[Feishu] 已发起长连接 app_id={} defaultAgentId={}", "[Feishu] 共 {} 个通道已发起连接"}, feishu_list,
              true, [&](const auto& r, const std::string& agent) {
                // Without a login token Feishu connections get no chat settings at all.
                ch.feishu.registry->start(r.id, r.secret, login_token.empty() ? nullptr : settings.for_agent(agent));
                return text::shorten(r.id, 12, "..");
              });
  connect_all({"[WeCom] 已发起长连接 bot_id={} defaultAgentId={}", "[WeCom] 共 {} 个通道已发起连接"},
              stored_credentials(*ch.wecom.store, "WeCom"), true,
              [&](const auto& r, const std::string& agent) {
                ch.wecom.registry->start(r.id, r.secret, settings.for_agent(agent));
                return text::shorten(r.id, 12, "..");
              });
  connect_all({"[DingTalk] 已发起长连接 client_id={} defaultAgentId={}", "[DingTalk] 共 {} 个通道已发起连接"},
              stored_credentials(*ch.dingtalk.store, "DingTalk"), true,
              [&](const auto& r, const std::string& agent) {
                ch.dingtalk.registry->start(r.id, r.secret, settings.for_agent(agent));
                return text::shorten(r.id, 12, "..");
              });
  connect_all({"[WeChat] 已发起轮询连接 bot_token={} defaultAgentId={}", "[WeChat] 共 {} 个通道已发起连接"},
              stored_credentials(*ch.wechat.store, "WeChat"), false,
              [&](const auto& r, const std::string& agent) {
                ch.wechat.registry->start(r.id, "", settings.for_agent(agent), r.base_url);
                // The bot token is a secret: only its presence is logged.
                return std::string(defaults::kPresentMarker);
              });
}

void start_stored_bot(std::string_view channel, const channels::CredentialRecord& r, const std::string& login_token,
                      channels::ChannelSet& ch) {
  const ChatSettings settings = ChatSettings::from_env(login_token);
  const auto config = settings.for_agent(text::trim(r.default_agent_id));
  if (channel == "feishu")
    ch.feishu.registry->start(r.id, r.secret, login_token.empty() ? nullptr : config);
  else if (channel == "wecom")
    ch.wecom.registry->start(r.id, r.secret, config);
  else if (channel == "dingtalk")
    ch.dingtalk.registry->start(r.id, r.secret, config);
  else if (channel == "wechat")
    ch.wechat.registry->start(r.id, "", config, r.base_url);
}

void run_startup_autoconnect(const std::string& login_token) {
  run_startup_autoconnect(login_token, channels::process_channels());
}

}  // namespace ovra::app
