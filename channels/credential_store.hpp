// Per-agent channel credentials kept in one JSON file per channel.
//
// A store keeps nothing in memory: every call reads the file again, and every
// save rewrites it whole (temporary file in the same folder, then a rename, so
// a crash mid-write leaves the previous file). Each file has one process-wide
// lock around every read and every read-change-write, shared by all stores
// that point at the same path.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace ovra::channels {

inline constexpr const char* BY_AGENT_KEY = "byAgent";
inline constexpr const char* ACTIVE_AGENT_KEY = "activeAgentId";

// The iLink bot API used when a WeChat connection names no base URL of its
// own. WECHAT_ILINK_BASE_URL (trimmed, non-empty) replaces it, read on every
// call, so tests and staging setups can point the channel elsewhere.
inline constexpr const char* ILINK_DEFAULT_BASE_URL = "https://ilinkai.weixin.qq.com";
std::string DEFAULT_BASE_URL();

// What differs between the channels' files.
struct StoreParams {
  std::string_view file_name;
  // Key written into an entry; the alternative is also read.
  std::string_view id_key, id_alt;
  // WeChat: "baseUrl", the second field of its entries (no alternative).
  std::string_view secret_key, secret_alt;
  // A file without `byAgent` that holds one of these is the old single
  // credential layout. Both empty: the channel has no legacy layout.
  std::string_view legacy_key_a, legacy_key_b;
  // WeChat keeps the bot token and its iLink base URL, no secret.
  bool wechat = false;
};

extern const StoreParams FEISHU_STORE;
extern const StoreParams WECOM_STORE;
extern const StoreParams DINGTALK_STORE;
extern const StoreParams WECHAT_STORE;

// One credential as the store hands it out; every value is text.
// WeChat: `id` is the bot token and `base_url` its iLink base URL; `secret`
// is unused.
struct CredentialRecord {
  std::string id;
  std::string secret;
  std::string default_agent_id;
  std::string base_url;

  bool operator==(const CredentialRecord&) const = default;
};

class CredentialStore {
 public:
  using PathFn = std::function<std::filesystem::path()>;

  // `path` is asked on every operation (the data directory may move with the
  // environment).
  CredentialStore(const StoreParams& params, PathFn path);

  const StoreParams& params() const { return params_; }
  std::filesystem::path path() const { return path_(); }

  // The record as the page receives it, keys in the channel's order
  // (appId, appSecret, defaultAgentId / botToken, defaultAgentId, baseUrl).
  Json to_json(const CredentialRecord& r) const;

  CredentialRecord get(std::string_view agent_id) const;
  // WeChat: (agent id, bot token, base URL).
  void save(std::string_view agent_id, std::string_view id, std::string_view secret) const;
  std::vector<CredentialRecord> startup_list() const;
  // Feishu's one credential for a single connection: the active agent's, or
  // the first complete one.
  CredentialRecord active_credential() const;

  // Records `agent_id` as the agent connected last, unless the file is in the
  // legacy layout, holding the file lock from the read to the end of the
  // write. Write failures propagate.
  void record_active_agent(const std::string& agent_id) const;

  // Raw access for callers that hold lock(). _load_raw gives an empty object
  // for a missing or malformed file or a top level that is not an object; a
  // file that exists but cannot be read (permission, I/O error, a folder in
  // its place...) throws std::system_error, so that no save overwrites
  // credentials it could not see. Every operation above passes that failure
  // on and leaves the file as it is. _save_raw throws std::system_error when
  // the folder or the file cannot be written. A file it replaces that does
  // not hold a JSON object (so nothing of it was carried over) is first moved
  // aside to "<name>.damaged-<UTC time>", owner-only, with a warning line.
  std::unique_lock<std::mutex> lock() const;
  Json _load_raw() const;
  void _save_raw(const Json& data) const;
  bool _is_legacy(const Json& data) const;

 private:
  void keep_damaged_file(const std::filesystem::path& p) const;
  CredentialRecord record_of_legacy(const Json& data) const;
  CredentialRecord record_of_entry(const Json& entry, std::string agent_id, bool trim_values) const;

  const StoreParams& params_;
  PathFn path_;
};

// The process-wide stores, on the data directory's files.
const CredentialStore& feishu_store();
const CredentialStore& wecom_store();
const CredentialStore& dingtalk_store();
const CredentialStore& wechat_store();

Json get_feishu_credentials(std::string_view agent_id = "");
Json get_wecom_credentials(std::string_view agent_id = "");
Json get_dingtalk_credentials(std::string_view agent_id = "");
Json get_wechat_credentials(std::string_view agent_id = "");

void save_feishu_credentials(std::string_view agent_id, std::string_view app_id, std::string_view app_secret);
void save_wecom_credentials(std::string_view agent_id, std::string_view bot_id, std::string_view secret);
void save_dingtalk_credentials(std::string_view agent_id, std::string_view client_id, std::string_view client_secret);
void save_wechat_credentials(std::string_view agent_id, std::string_view bot_token, std::string_view base_url = "");

std::vector<CredentialRecord> get_all_feishu_credentials_for_startup();
std::vector<CredentialRecord> get_all_wecom_credentials_for_startup();
std::vector<CredentialRecord> get_all_dingtalk_credentials_for_startup();
std::vector<CredentialRecord> get_all_wechat_credentials_for_startup();
CredentialRecord get_feishu_credentials_for_startup();

}  // namespace ovra::channels
