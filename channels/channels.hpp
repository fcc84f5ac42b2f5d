// The channel operations under their own names, over the process-wide
// channels (process_channels()). Each is a thin call into the channel's
// registry or control operations; see registry.hpp and channel.hpp.
#pragma once

#include <optional>
#include <string_view>

#include "channels/channel.hpp"

namespace ovra::channels {

// Runner plug-in point: the body that start_*_connection runs on a background
// thread for each new connection. Until a channel's runner is set its starts
// only register a "connecting" entry.
void set_feishu_runner(Runner runner);
// Set the runner before starting connections: a start made earlier only leaves a "connecting"
// entry.
void set_wecom_runner(Runner runner);
void set_dingtalk_runner(Runner runner);
void set_wechat_runner(Runner runner);

// ---- registry --------------------------------------------------------------
void start_feishu_connection(std::string_view app_id, std::string_view app_secret,
                             chat::ChatConfigPtr chat_api_config = nullptr);
// The configuration may be null, and null is the default. The id and secret go to the registry
// untrimmed; trimming and the refusal of empty values belong to wecom_connect.
void start_wecom_connection(std::string_view bot_id, std::string_view secret,
                            chat::ChatConfigPtr chat_api_config = nullptr);
void start_dingtalk_connection(std::string_view client_id, std::string_view client_secret,
                               chat::ChatConfigPtr chat_api_config = nullptr);
// The base URL comes after the configuration, unlike in the registry's own order of id, secret and
// configuration first. An empty one is not replaced by DEFAULT_BASE_URL() on this path; only
// wechat_connect does that.
void start_wechat_connection(std::string_view bot_token, chat::ChatConfigPtr chat_api_config = nullptr,
                             std::string_view base_url = "");

void stop_feishu_connection(std::optional<std::string_view> app_id = std::nullopt);
// Leave the argument out to pass no id at all. An empty string is not treated as absent here,
// whereas wecom_disconnect does treat it so.
void stop_wecom_connection(std::optional<std::string_view> bot_id = std::nullopt);
void stop_dingtalk_connection(std::optional<std::string_view> client_id = std::nullopt);
void stop_wechat_connection(std::optional<std::string_view> bot_token = std::nullopt);

// Null is an accepted value: feishu_set_chat_config passes it when the API base URL is blank.
void set_feishu_chat_config(chat::ChatConfigPtr chat_api_config);
void set_wecom_chat_config(chat::ChatConfigPtr chat_api_config);
void set_dingtalk_chat_config(chat::ChatConfigPtr chat_api_config);
void set_wechat_chat_config(chat::ChatConfigPtr chat_api_config);

// The agent id is used exactly as given, while feishu_status trims it and returns Json.
StatusReport get_feishu_status(std::string_view agent_id = "");
StatusReport get_wecom_status(std::string_view agent_id = "");
StatusReport get_dingtalk_status(std::string_view agent_id = "");
StatusReport get_wechat_status(std::string_view agent_id = "");

// Gives the same result as feishu_events(), since both return the registry's events() directly.
Json get_feishu_events();
Json get_wecom_events();
Json get_dingtalk_events();
Json get_wechat_events();

// ---- control operations (page values; null is an absent argument) --------
Json feishu_connect(const Json& app_id, const Json& app_secret, const Json& api_base_url = "",
                    const Json& platform = "", const Json& default_agent_id = "", const Json& token = "");
// Returns {"ok": true, "status": ...} after a start, or {"ok": false, "error": ...} when the id or
// secret is blank. A credential file that cannot be read or written is reported by an exception
// instead.
Json wecom_connect(const Json& bot_id, const Json& secret, const Json& api_base_url = "", const Json& platform = "",
                   const Json& default_agent_id = "", const Json& token = "");
Json dingtalk_connect(const Json& client_id, const Json& client_secret, const Json& api_base_url = "",
                      const Json& platform = "", const Json& default_agent_id = "", const Json& token = "");
// There is no secret to pass. A blank base_url falls back to DEFAULT_BASE_URL().
Json wechat_connect(const Json& bot_token, const Json& api_base_url = "", const Json& platform = "",
                    const Json& default_agent_id = "", const Json& token = "", const Json& base_url = "");

Json feishu_disconnect();
// A blank bot_id stops without naming a connection. The answer is {"ok": true} whether or not a
// connection matched.
Json wecom_disconnect(const Json& bot_id = "");
Json dingtalk_disconnect(const Json& client_id = "");
Json wechat_disconnect(const Json& bot_token = "");

Json feishu_status(const Json& agent_id = "");
Json wecom_status(const Json& agent_id = "");
Json dingtalk_status(const Json& agent_id = "");
Json wechat_status(const Json& agent_id = "");

Json feishu_events();
Json wecom_events();
Json dingtalk_events();
Json wechat_events();

// Calling this with no arguments sets a null configuration, because the default API base URL is
// empty.
void feishu_set_chat_config(const Json& api_base_url = "", const Json& platform = "", const Json& default_agent_id = "",
                            const Json& token = "");
void wecom_set_chat_config(const Json& api_base_url = "", const Json& platform = "", const Json& default_agent_id = "",
                           const Json& token = "");
void dingtalk_set_chat_config(const Json& api_base_url = "", const Json& platform = "",
                              const Json& default_agent_id = "", const Json& token = "");
void wechat_set_chat_config(const Json& api_base_url = "", const Json& platform = "", const Json& default_agent_id = "",
                            const Json& token = "");

}  // namespace ovra::channels
