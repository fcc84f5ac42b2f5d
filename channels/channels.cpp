/*
 * Builds the four chat channels, each a connection registry paired with a credential store, and
 * routes the per-channel functions to them. process_channels() builds one shared set on first use,
 * while make_channel_set() builds separate sets bound to a folder. The free functions reach the
 * shared set through chans() and come in two layers: the typed ones call the registry directly,
 * and the Json ones go through the common operations that take page values. Arguments are
 * forwarded by position and not checked here.
 */
#include "channels/channels.hpp"

#include "channels/handled_store.hpp"
#include "common/paths.hpp"

namespace ovra::channels {

namespace {

// `dir` gives the folder of the channel's handled-message journal; it is
// asked when the journal is first needed.
Channel make_channel(const ChannelTraits& traits, std::shared_ptr<const CredentialStore> store,
                     std::function<std::filesystem::path()> dir) {
  // The registry gets its handled-message journal before the Channel is returned, so no caller can
  // start a connection on it without one.
  auto registry = ConnectionRegistry::create(traits);
  HandledStore::Options o;
  o.log_tag = "[" + std::string(traits.name) + "]";
  // The file name is worked out now and kept by value together with `dir`, so the closure outlives
  // this call. Only the folder is looked up when the closure runs.
  registry->set_handled_store(std::make_shared<HandledStore>(
      [dir = std::move(dir), name = handled_file_name(traits.name)] { return dir() / name; }, std::move(o)));
  return Channel{std::move(registry), std::move(store)};
}

// The empty deleter lets a store that nobody may delete sit in a Channel beside owned ones. It
// needs a store that outlives each copy of the pointer, which holds for the process-wide stores
// because they are never destroyed.
std::shared_ptr<const CredentialStore> unowned(const CredentialStore& s) {
  return std::shared_ptr<const CredentialStore>(&s, [](const CredentialStore*) {});
}

// The const covers the set itself: callers cannot swap a channel, but can still change the
// registry behind its pointer.
const ChannelSet& chans() { return process_channels(); }

}  // namespace

// Initialisation of a function-local static runs once even when several threads arrive together.
// The set is held by a plain pointer and never deleted, so threads still running at process exit
// keep valid channels. The entries are matched by position, so their order must stay that of
// ChannelSet.
ChannelSet& process_channels() {
  static ChannelSet* set = new ChannelSet{
      make_channel(FEISHU_CHANNEL, unowned(feishu_store()), paths::get_data_dir),
      make_channel(WECOM_CHANNEL, unowned(wecom_store()), paths::get_data_dir),
      make_channel(DINGTALK_CHANNEL, unowned(dingtalk_store()), paths::get_data_dir),
      make_channel(WECHAT_CHANNEL, unowned(wechat_store()), paths::get_data_dir),
  };
  return *set;
}

// Each call returns a new set with its own registries and stores. Credentials and journals both
// live in `dir`, whatever the data directory is.
ChannelSet make_channel_set(const std::filesystem::path& dir) {
  // Capturing `dir` by reference is enough here because this lambda runs only before the function
  // returns. The inner lambda outlives the call, so it owns the finished path.
  auto store = [&dir](const StoreParams& p) {
    return std::make_shared<const CredentialStore>(p, [path = dir / std::string(p.file_name)] { return path; });
  };
  // This one is kept by the journals after the return, so it needs its own copy of the folder.
  auto in_dir = [dir] { return dir; };
  return ChannelSet{
      make_channel(FEISHU_CHANNEL, store(FEISHU_STORE), in_dir),
      make_channel(WECOM_CHANNEL, store(WECOM_STORE), in_dir),
      make_channel(DINGTALK_CHANNEL, store(DINGTALK_STORE), in_dir),
      make_channel(WECHAT_CHANNEL, store(WECHAT_STORE), in_dir),
  };
}

void set_feishu_runner(Runner runner) { chans().feishu.registry->set_runner(std::move(runner)); }
void set_wecom_runner(Runner runner) { chans().wecom.registry->set_runner(std::move(runner)); }
void set_dingtalk_runner(Runner runner) { chans().dingtalk.registry->set_runner(std::move(runner)); }
void set_wechat_runner(Runner runner) { chans().wechat.registry->set_runner(std::move(runner)); }

void start_feishu_connection(std::string_view app_id, std::string_view app_secret, chat::ChatConfigPtr cfg) {
  chans().feishu.registry->start(app_id, app_secret, std::move(cfg));
}
void start_wecom_connection(std::string_view bot_id, std::string_view secret, chat::ChatConfigPtr cfg) {
  chans().wecom.registry->start(bot_id, secret, std::move(cfg));
}
void start_dingtalk_connection(std::string_view client_id, std::string_view client_secret, chat::ChatConfigPtr cfg) {
  chans().dingtalk.registry->start(client_id, client_secret, std::move(cfg));
}
void start_wechat_connection(std::string_view bot_token, chat::ChatConfigPtr cfg, std::string_view base_url) {
  // The bot token takes the id position. The empty text fills the secret position so that the base
  // URL lands in the fourth.
  chans().wechat.registry->start(bot_token, "", std::move(cfg), base_url);
}

// The optional is handed on as it is, so an absent id and an empty one stay different for the
// registry.
void stop_feishu_connection(std::optional<std::string_view> id) { chans().feishu.registry->stop(id); }
void stop_wecom_connection(std::optional<std::string_view> id) { chans().wecom.registry->stop(id); }
void stop_dingtalk_connection(std::optional<std::string_view> id) { chans().dingtalk.registry->stop(id); }
void stop_wechat_connection(std::optional<std::string_view> id) { chans().wechat.registry->stop(id); }

void set_feishu_chat_config(chat::ChatConfigPtr cfg) { chans().feishu.registry->set_chat_config(std::move(cfg)); }
void set_wecom_chat_config(chat::ChatConfigPtr cfg) { chans().wecom.registry->set_chat_config(std::move(cfg)); }
void set_dingtalk_chat_config(chat::ChatConfigPtr cfg) { chans().dingtalk.registry->set_chat_config(std::move(cfg)); }
void set_wechat_chat_config(chat::ChatConfigPtr cfg) { chans().wechat.registry->set_chat_config(std::move(cfg)); }

StatusReport get_feishu_status(std::string_view agent_id) { return chans().feishu.registry->status(agent_id); }
StatusReport get_wecom_status(std::string_view agent_id) { return chans().wecom.registry->status(agent_id); }
StatusReport get_dingtalk_status(std::string_view agent_id) { return chans().dingtalk.registry->status(agent_id); }
StatusReport get_wechat_status(std::string_view agent_id) { return chans().wechat.registry->status(agent_id); }

Json get_feishu_events() { return chans().feishu.registry->events(); }
Json get_wecom_events() { return chans().wecom.registry->events(); }
Json get_dingtalk_events() { return chans().dingtalk.registry->events(); }
Json get_wechat_events() { return chans().wechat.registry->events(); }

Json feishu_connect(const Json& app_id, const Json& app_secret, const Json& api_base_url, const Json& platform,
                    const Json& default_agent_id, const Json& token) {
  // The braces fill ConnectArgs by position: id, secret, API base URL, platform, agent id, token,
  // channel base URL. The last is empty because connect() reads it only for channels whose traits
  // set has_base_url.
  return connect(chans().feishu, {app_id, app_secret, api_base_url, platform, default_agent_id, token, ""});
}
Json wecom_connect(const Json& bot_id, const Json& secret, const Json& api_base_url, const Json& platform,
                   const Json& default_agent_id, const Json& token) {
  return connect(chans().wecom, {bot_id, secret, api_base_url, platform, default_agent_id, token, ""});
}
Json dingtalk_connect(const Json& client_id, const Json& client_secret, const Json& api_base_url,
                      const Json& platform, const Json& default_agent_id, const Json& token) {
  return connect(chans().dingtalk, {client_id, client_secret, api_base_url, platform, default_agent_id, token, ""});
}
Json wechat_connect(const Json& bot_token, const Json& api_base_url, const Json& platform,
                    const Json& default_agent_id, const Json& token, const Json& base_url) {
  // Here the secret is the empty one; with has_base_url set, connect() never reads it and takes
  // the base URL instead.
  return connect(chans().wechat, {bot_token, "", api_base_url, platform, default_agent_id, token, base_url});
}

// Feishu takes no id from the page, so null stands for the absent argument.
Json feishu_disconnect() { return disconnect(chans().feishu, nullptr); }
Json wecom_disconnect(const Json& bot_id) { return disconnect(chans().wecom, bot_id); }
Json dingtalk_disconnect(const Json& client_id) { return disconnect(chans().dingtalk, client_id); }
Json wechat_disconnect(const Json& bot_token) { return disconnect(chans().wechat, bot_token); }

Json feishu_status(const Json& agent_id) { return status(chans().feishu, agent_id); }
Json wecom_status(const Json& agent_id) { return status(chans().wecom, agent_id); }
Json dingtalk_status(const Json& agent_id) { return status(chans().dingtalk, agent_id); }
Json wechat_status(const Json& agent_id) { return status(chans().wechat, agent_id); }

Json feishu_events() { return events(chans().feishu); }
Json wecom_events() { return events(chans().wecom); }
Json dingtalk_events() { return events(chans().dingtalk); }
Json wechat_events() { return events(chans().wechat); }

void feishu_set_chat_config(const Json& a, const Json& p, const Json& d, const Json& t) {
  set_chat_config(chans().feishu, a, p, d, t);
}
void wecom_set_chat_config(const Json& a, const Json& p, const Json& d, const Json& t) {
  set_chat_config(chans().wecom, a, p, d, t);
}
void dingtalk_set_chat_config(const Json& a, const Json& p, const Json& d, const Json& t) {
  set_chat_config(chans().dingtalk, a, p, d, t);
}
void wechat_set_chat_config(const Json& a, const Json& p, const Json& d, const Json& t) {
  set_chat_config(chans().wechat, a, p, d, t);
}

}  // namespace ovra::channels
