/*
 * Turns loosely typed JSON settings into a chat configuration and back. from_json sends the four
 * basic settings through from_values, then adds each optional setting whose key is present. The
 * helpers at the top reduce a JSON value of varying type to the text or number that is stored.
 * to_json writes the stored, already converted values, and make_chat_config wraps either way of
 * building in a shared pointer to const.
 */
#include "chat/chat_config.hpp"

#include <charconv>
#include <cmath>

#include "common/text.hpp"

namespace ovra::chat {
namespace {

std::string text_key(const Json* v) { return json::text_of_value(v); }

std::string agent_id_of(const Json* v) {
  // 0 and false name no agent; every other value is its trimmed text.
  return text::trim(json::bridge_text_of_value(v));
}

std::int64_t group_id_of(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? static_cast<std::int64_t>(d) : 0;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // The whole trimmed string must be a number: " 42 " gives 42, while "42abc", "+42", an empty
  // string or a value past 64 bits falls through to 0.
  if (v.is_string()) {
    const auto s = text::trim(v.get_ref<const std::string&>());
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size()) return n;
  }
  return 0;
}

// Lists and objects are flattened to JSON text here, so to_json later emits a string, which
// from_json reads back as text rather than as a list.
std::string file_url_of(const Json& v) {
  if (v.is_null()) return "[]";
  if (v.is_array() || v.is_object()) return json::dump_compact(v);
  return json::text_of_value(&v);
}

}  // namespace

ChatConfig::ChatConfig(std::string api_base_url, std::string platform, std::string default_agent_id,
                       std::string token)
    : api_base_url_(std::move(api_base_url)),
      platform_(std::move(platform)),
      default_agent_id_(text::trim(default_agent_id)),
      token_(std::move(token)) {}

// Pointers may be null, since from_json passes lookup results straight in; the text helpers have
// to accept that.
ChatConfig ChatConfig::from_values(const Json* api_base_url, const Json* platform, const Json* default_agent_id,
                                   const Json* token) {
  ChatConfig c;
  c.api_base_url_ = text_key(api_base_url);
  c.platform_ = text_key(platform);
  c.default_agent_id_ = agent_id_of(default_agent_id);
  c.token_ = text_key(token);
  return c;
}

ChatConfig ChatConfig::from_json(const Json& obj) {
  const Json empty = Json::object();
  // Anything but an object reads as one without keys, so the lookups below need no type check of
  // their own.
  const Json& o = obj.is_object() ? obj : empty;
  ChatConfig c = from_values(json::find(o, "apiBaseUrl"), json::find(o, "platform"), json::find(o, "defaultAgentId"),
                             json::find(o, "token"));
  // A key holding null still counts as present: a null chatGroupId is stored as 0, not left unset.
  if (const Json* v = json::find(o, "chatGroupId")) c.chat_group_id_ = group_id_of(*v);
  if (const Json* v = json::find(o, "fileUrl")) c.file_url_ = file_url_of(*v);
  if (const Json* v = json::find(o, "think")) c.think_ = json::is_truthy(v);
  if (const Json* v = json::find(o, "search")) c.search_ = json::is_truthy(v);
  if (const Json* v = json::find(o, "pluginId")) c.plugin_id_ = text_key(v);
  if (const Json* v = json::find(o, "pluginParam")) c.plugin_param_ = text_key(v);
  if (const Json* v = json::find(o, "templateId")) c.template_id_ = text_key(v);
  return c;
}

Json ChatConfig::to_json() const {
  Json o = Json::object();
  o["apiBaseUrl"] = api_base_url_;
  o["platform"] = platform_;
  o["defaultAgentId"] = default_agent_id_;
  o["token"] = token_;
  // These conditions test whether a value was set, not what it is, so an explicit false or 0 is
  // still written.
  if (chat_group_id_) o["chatGroupId"] = *chat_group_id_;
  if (file_url_) o["fileUrl"] = *file_url_;
  if (think_) o["think"] = *think_;
  if (search_) o["search"] = *search_;
  if (plugin_id_) o["pluginId"] = *plugin_id_;
  if (plugin_param_) o["pluginParam"] = *plugin_param_;
  if (template_id_) o["templateId"] = *template_id_;
  return o;
}

ChatConfigPtr make_chat_config(std::string api_base_url, std::string platform, std::string default_agent_id,
                               std::string token) {
  return std::make_shared<const ChatConfig>(std::move(api_base_url), std::move(platform), std::move(default_agent_id),
                                            std::move(token));
}

ChatConfigPtr make_chat_config(const Json& obj) { return std::make_shared<const ChatConfig>(ChatConfig::from_json(obj)); }

}  // namespace ovra::chat
