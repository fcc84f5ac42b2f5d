/*
 * Reads and writes each channel's credential file, which holds either one entry per agent under
 * `byAgent` or, for channels that have it, an older single credential. Operations take the file's
 * lock, load the whole document, check which layout it has and turn entries into CredentialRecord
 * values; writers change the loaded document and save it before letting the lock go. StoreParams
 * supplies the key names, so the same code serves every channel. The functions at the end apply
 * these operations to one lasting store per channel.
 */
#include "channels/credential_store.hpp"

#include <map>
#include <system_error>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace ovra::channels {

// The fields are positional: file name, id key and alternative, secret key and alternative, then
// the two keys that mark the legacy layout. The stores keep a reference to these objects, so they
// must outlive them.
const StoreParams FEISHU_STORE{"feishu_credentials.json", "appId", "app_id", "appSecret", "app_secret",
                               "appId", "app_secret"};
const StoreParams WECOM_STORE{"wecom_credentials.json", "botId", "bot_id", "secret", "Secret", "botId", "bot_id"};
const StoreParams DINGTALK_STORE{"dingtalk_credentials.json", "clientId", "client_id", "clientSecret",
                                 "client_secret", "clientId", "client_id"};
// The empty alternatives make pick() look at one key only, and the empty legacy keys make
// _is_legacy() false for any content.
const StoreParams WECHAT_STORE{"wechat_credentials.json", "botToken", "", "baseUrl", "", "", "", true};

std::string DEFAULT_BASE_URL() {
  // A variable that is unset, empty or only spaces ends up as empty text, which selects the
  // built-in URL.
  std::string configured = text::trim(files::env("WECHAT_ILINK_BASE_URL").value_or(""));
  return configured.empty() ? ILINK_DEFAULT_BASE_URL : configured;
}

namespace {

// One lock per file path for the whole process: two store objects on the
// same file must not interleave their read-change-write sequences.
std::mutex& file_lock(const std::filesystem::path& p) {
  // registry_mu guards only the lookup; the caller locks the returned mutex afterwards. Entries
  // are never removed and a std::map does not move its elements, so the reference stays valid
  // while other paths are added.
  static std::mutex registry_mu;
  static auto* locks = new std::map<std::string, std::mutex>();
  std::lock_guard g(registry_mu);
  // Normalising makes "data/x/../a.json" and "data/a.json" share one lock. It works on the text of
  // the path alone and does not resolve symbolic links.
  return (*locks)[std::filesystem::absolute(p).lexically_normal().string()];
}

// The first key's value when it is non-empty, else the second's, else "";
// values that are not text become their text form.
std::string pick(const Json& obj, std::string_view first, std::string_view second) {
  if (const Json* v = json::find(obj, first); json::is_truthy(v)) return json::str_of(*v);
  if (!second.empty())
    if (const Json* v = json::find(obj, second); json::is_truthy(v)) return json::str_of(*v);
  return "";
}

// The result points into `data`, so it is valid only while `data` lives unchanged. Null covers
// both an absent map and one that is not an object.
const Json* by_agent_of(const Json& data) {
  const Json* m = json::find(data, BY_AGENT_KEY);
  return m && m->is_object() ? m : nullptr;
}

}  // namespace

CredentialStore::CredentialStore(const StoreParams& params, PathFn path) : params_(params), path_(std::move(path)) {}

// The mutex is not recursive. A caller holding this lock must use only the raw functions, since
// get(), save() and the other locking operations would block on it.
std::unique_lock<std::mutex> CredentialStore::lock() const { return std::unique_lock(file_lock(path_())); }

Json CredentialStore::_load_raw() const {
  const auto p = path_();
  std::optional<std::string> text;
  try {
    text = files::read_all(p);
  } catch (const std::system_error& e) {
    // Counting an unreadable file as empty would let the next save replace
    // every stored bot of the channel with the one being saved.
    throw std::system_error(e.code(), "credential file " + p.string() + " cannot be read; it is left unchanged");
  }
  // No text means there is no file yet, which is a normal start and not an error.
  if (!text) return Json::object();
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

void CredentialStore::_save_raw(const Json& data) const {
  const auto p = path_();
  // A bare file name has an empty parent path, so there is no folder to create.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  // This must come before the write, which would replace the damaged bytes. If it throws, the
  // write is not reached.
  keep_damaged_file(p);
  files::write_atomic(p, json::dump_line(data), 0600);
}

void CredentialStore::keep_damaged_file(const std::filesystem::path& p) const {
  // A file that does not hold a JSON object read as empty, so the save about
  // to replace it carries none of its bots over: keep its bytes beside it
  // for whoever repairs it. An empty file holds nothing to keep.
  const std::optional<std::string> text = files::read_all(p);
  if (!text || text::trim(*text).empty()) return;
  // An intact file stays in place for the atomic write to replace.
  if (const auto parsed = json::parse(*text); parsed && parsed->is_object()) return;
  const auto kept = files::move_aside_damaged(p);
  log::warning("[Nuvrel] credential file {} does not hold a JSON object; moved aside to {} before the save replaces it",
               p.string(), kept.filename().string());
}

// The presence of `byAgent` decides first, whatever its type. For Feishu, {"appId": "a"} is legacy
// but {"appId": "a", "byAgent": {}} is not. The empty object read from an absent file is not
// legacy either, so a first save starts in the per-agent layout.
bool CredentialStore::_is_legacy(const Json& data) const {
  if (params_.legacy_key_a.empty() || !data.is_object() || data.contains(BY_AGENT_KEY)) return false;
  return data.contains(params_.legacy_key_a) || data.contains(params_.legacy_key_b);
}

// Works from the record and the key names alone, without reading the file or taking the lock.
Json CredentialStore::to_json(const CredentialRecord& r) const {
  Json o = Json::object();
  if (params_.wechat) {
    o["botToken"] = r.id;
    o["defaultAgentId"] = r.default_agent_id;
    o["baseUrl"] = r.base_url;
  } else {
    o[params_.id_key] = r.id;
    o[params_.secret_key] = r.secret;
    o["defaultAgentId"] = r.default_agent_id;
  }
  return o;
}

// Trims only the agent id; the id and secret stay as stored. The base URL is empty because WeChat
// has no legacy layout.
CredentialRecord CredentialStore::record_of_legacy(const Json& data) const {
  return CredentialRecord{pick(data, params_.id_key, params_.id_alt), pick(data, params_.secret_key, params_.secret_alt),
                          text::trim(pick(data, "defaultAgentId", "default_agent_id")), ""};
}

CredentialRecord CredentialStore::record_of_entry(const Json& entry, std::string agent_id, bool trim_values) const {
  CredentialRecord r;
  r.default_agent_id = std::move(agent_id);
  if (params_.wechat) {
    // WeChat values are trimmed whatever trim_values says, and the base URL is read through
    // secret_key. It is never left empty, so a WeChat record needs only a token to be complete.
    r.id = text::trim(pick(entry, params_.id_key, ""));
    r.base_url = text::trim(pick(entry, params_.secret_key, ""));
    if (r.base_url.empty()) r.base_url = DEFAULT_BASE_URL();
    return r;
  }
  r.id = pick(entry, params_.id_key, params_.id_alt);
  r.secret = pick(entry, params_.secret_key, params_.secret_alt);
  if (trim_values) {
    r.id = text::trim(r.id);
    r.secret = text::trim(r.secret);
  }
  return r;
}

CredentialRecord CredentialStore::get(std::string_view agent_id_arg) const {
  const std::string agent_id = text::trim(agent_id_arg);
  Json data;
  {
    // The lock covers just the read. What follows works on a private copy.
    auto g = lock();
    data = _load_raw();
  }
  // A legacy file holds one credential for the whole channel, so it is returned with its own agent
  // id, even when another agent was asked for.
  if (_is_legacy(data)) return record_of_legacy(data);
  // An unknown agent gets empty fields, not an error, and its trimmed id is kept in the record.
  CredentialRecord empty{"", "", agent_id, params_.wechat ? DEFAULT_BASE_URL() : ""};
  if (agent_id.empty()) return empty;
  const Json* map = by_agent_of(data);
  const Json* entry = map ? json::find(*map, agent_id) : nullptr;
  if (!entry || !entry->is_object() || entry->empty()) return empty;
  // Without trimming, the id and secret come back as stored, except for WeChat.
  return record_of_entry(*entry, agent_id, false);
}

void CredentialStore::save(std::string_view agent_id_arg, std::string_view id_arg, std::string_view secret_arg) const {
  const std::string agent_id = text::trim(agent_id_arg);
  const std::string id = text::trim(id_arg);
  std::string secret = text::trim(secret_arg);
  // The fallback URL is written into the file, so a later change of the environment variable does
  // not affect this entry.
  if (params_.wechat && secret.empty()) secret = DEFAULT_BASE_URL();

  Json entry = Json::object();
  entry[params_.id_key] = id;
  entry[params_.secret_key] = secret;

  // The lock is held from here to the end of the write, so a save for another agent cannot slip in
  // between and be lost.
  auto g = lock();
  Json data = _load_raw();
  if (_is_legacy(data)) {
    // With no agent to file the entry under, the legacy file is left alone. Otherwise it is
    // replaced by a per-agent document holding just the new entry: saving for agent "7" gives
    // {"byAgent": {"7": ...}, "activeAgentId": "7"}.
    if (agent_id.empty()) return;
    Json fresh = Json::object();
    fresh[BY_AGENT_KEY] = Json::object({{agent_id, entry}});
    fresh[ACTIVE_AGENT_KEY] = agent_id;
    _save_raw(fresh);
    return;
  }
  const Json* stored = by_agent_of(data);
  // This is a copy, because `stored` points into `data`, which is changed below. Editing `data`
  // itself keeps its other top-level keys.
  Json map = stored ? *stored : Json::object();
  if (!agent_id.empty()) map[agent_id] = std::move(entry);
  Json active = agent_id;
  // Without an agent id the new entry is not stored and the previous active agent is kept, or ""
  // if there was none. The file is still rewritten.
  if (agent_id.empty()) {
    const Json* old = json::find(data, ACTIVE_AGENT_KEY);
    active = json::is_truthy(old) ? *old : Json("");
  }
  data[BY_AGENT_KEY] = std::move(map);
  data[ACTIVE_AGENT_KEY] = std::move(active);
  _save_raw(data);
}

std::vector<CredentialRecord> CredentialStore::startup_list() const {
  Json data;
  {
    auto g = lock();
    data = _load_raw();
  }
  std::vector<CredentialRecord> out;
  if (_is_legacy(data)) {
    auto r = record_of_legacy(data);
    if (!r.id.empty() && !r.secret.empty()) out.push_back(std::move(r));
    return out;
  }
  const Json* map = by_agent_of(data);
  if (!map) return out;
  for (const auto& [agent, entry] : map->items()) {
    if (!entry.is_object()) continue;
    auto r = record_of_entry(entry, text::trim(agent), true);
    // Entries that could not connect are left out: each needs an id, and outside WeChat a secret
    // too.
    if (r.id.empty() || (!params_.wechat && r.secret.empty())) continue;
    out.push_back(std::move(r));
  }
  return out;
}

CredentialRecord CredentialStore::active_credential() const {
  // This takes and releases the lock itself, so it has to run before the lock below. The file may
  // change between the two reads; if the active agent is then not in the list, the first entry is
  // returned.
  const auto list = startup_list();
  if (list.empty()) return CredentialRecord{};
  Json data;
  {
    auto g = lock();
    data = _load_raw();
  }
  if (_is_legacy(data)) return list.front();
  const std::string active = text::trim(pick(data, ACTIVE_AGENT_KEY, ""));
  // With agents "a" and "b" listed, active "b" returns the second record, while active "c" or none
  // returns the first.
  if (!active.empty())
    for (const auto& r : list)
      if (text::trim(r.default_agent_id) == active) return r;
  return list.front();
}

// Stores the id as given, so callers trim it first, as connect() does. If there is no file yet,
// one is created holding only the active agent.
void CredentialStore::record_active_agent(const std::string& agent_id) const {
  auto g = lock();
  Json data = _load_raw();
  if (_is_legacy(data)) return;
  data[ACTIVE_AGENT_KEY] = agent_id;
  _save_raw(data);
}

// ---- process-wide stores -------------------------------------------------

namespace {

// Never destroyed: background threads may still use a store while the
// process exits.
const CredentialStore& make_store(const StoreParams& params, std::filesystem::path (*path)()) {
  return *new CredentialStore(params, path);
}

}  // namespace

// The store is built on the first call and shared from then on. It is given the path function and
// not a path, so the location is asked again on each operation.
const CredentialStore& feishu_store() {
  static const CredentialStore& s = make_store(FEISHU_STORE, &paths::get_credentials_path);
  return s;
}
const CredentialStore& wecom_store() {
  static const CredentialStore& s = make_store(WECOM_STORE, &paths::get_wecom_credentials_path);
  return s;
}
const CredentialStore& dingtalk_store() {
  static const CredentialStore& s = make_store(DINGTALK_STORE, &paths::get_dingtalk_credentials_path);
  return s;
}
const CredentialStore& wechat_store() {
  static const CredentialStore& s = make_store(WECHAT_STORE, &paths::get_wechat_credentials_path);
  return s;
}

Json get_feishu_credentials(std::string_view agent_id) { return feishu_store().to_json(feishu_store().get(agent_id)); }
Json get_wecom_credentials(std::string_view agent_id) { return wecom_store().to_json(wecom_store().get(agent_id)); }
Json get_dingtalk_credentials(std::string_view agent_id) {
  return dingtalk_store().to_json(dingtalk_store().get(agent_id));
}
// For an agent without an entry the page gets an empty botToken and the default base URL.
Json get_wechat_credentials(std::string_view agent_id) { return wechat_store().to_json(wechat_store().get(agent_id)); }

void save_feishu_credentials(std::string_view agent_id, std::string_view app_id, std::string_view app_secret) {
  feishu_store().save(agent_id, app_id, app_secret);
}
void save_wecom_credentials(std::string_view agent_id, std::string_view bot_id, std::string_view secret) {
  wecom_store().save(agent_id, bot_id, secret);
}
void save_dingtalk_credentials(std::string_view agent_id, std::string_view client_id, std::string_view client_secret) {
  dingtalk_store().save(agent_id, client_id, client_secret);
}
// An empty base_url is stored as DEFAULT_BASE_URL().
void save_wechat_credentials(std::string_view agent_id, std::string_view bot_token, std::string_view base_url) {
  wechat_store().save(agent_id, bot_token, base_url);
}

std::vector<CredentialRecord> get_all_feishu_credentials_for_startup() { return feishu_store().startup_list(); }
std::vector<CredentialRecord> get_all_wecom_credentials_for_startup() { return wecom_store().startup_list(); }
std::vector<CredentialRecord> get_all_dingtalk_credentials_for_startup() { return dingtalk_store().startup_list(); }
std::vector<CredentialRecord> get_all_wechat_credentials_for_startup() { return wechat_store().startup_list(); }
// Returns a single record, with all fields empty when no complete credential is stored, so callers
// should check its id.
CredentialRecord get_feishu_credentials_for_startup() { return feishu_store().active_credential(); }

}  // namespace ovra::channels
