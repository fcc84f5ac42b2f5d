// The agent chat settings of one channel connection.
//
// A ChatConfig is immutable once built. Connections hold it through
// `ChatConfigPtr`; new settings replace the pointer, so a reader that took the
// pointer for one message keeps a consistent record even while the page
// reconfigures the channel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace ovra::chat {

class ChatConfig {
 public:
  // The four keys that start-up and the control operations set. The agent id
  // is trimmed; the other values are kept as given.
  ChatConfig(std::string api_base_url, std::string platform, std::string default_agent_id, std::string token);

  // Reads a record of named values with the reading rules of each key:
  // - apiBaseUrl, platform, token, pluginId, pluginParam, templateId: null or
  //   absent give "", a number its decimal text;
  // - defaultAgentId: null, "", 0 (and false) give "", otherwise its text
  //   form trimmed (42 gives "42");
  // - chatGroupId: a whole number (a numeric text is accepted), else 0;
  // - fileUrl: "[]" when absent or null; an array or object is written as
  //   JSON text;
  // - think, search: on for any true or non-empty, non-zero value.
  // A value that is not an object reads as an empty record.
  static ChatConfig from_json(const Json& obj);

  // Page values (nullptr for an absent argument) for the four usual keys,
  // read with the same rules as from_json.
  static ChatConfig from_values(const Json* api_base_url, const Json* platform, const Json* default_agent_id,
                                const Json* token);

  // The four usual keys always, in the order apiBaseUrl, platform,
  // defaultAgentId, token; each of the seven optional keys only when the
  // record was built with it. from_json(to_json()) gives an equal record.
  Json to_json() const;

  const std::string& apiBaseUrl() const noexcept { return api_base_url_; }
  const std::string& platform() const noexcept { return platform_; }
  const std::string& defaultAgentId() const noexcept { return default_agent_id_; }
  const std::string& token() const noexcept { return token_; }

  // The optional keys, with their defaults when absent.
  std::int64_t chatGroupId() const noexcept { return chat_group_id_.value_or(0); }
  std::string fileUrl() const { return file_url_.value_or("[]"); }
  bool think() const noexcept { return think_.value_or(false); }
  bool search() const noexcept { return search_.value_or(false); }
  std::string pluginId() const { return plugin_id_.value_or(""); }
  std::string pluginParam() const { return plugin_param_.value_or(""); }
  std::string templateId() const { return template_id_.value_or(""); }

  bool operator==(const ChatConfig&) const = default;

 private:
  ChatConfig() = default;

  std::string api_base_url_;
  std::string platform_;
  std::string default_agent_id_;
  std::string token_;
  std::optional<std::int64_t> chat_group_id_;
  std::optional<std::string> file_url_;
  std::optional<bool> think_;
  std::optional<bool> search_;
  std::optional<std::string> plugin_id_;
  std::optional<std::string> plugin_param_;
  std::optional<std::string> template_id_;
};

using ChatConfigPtr = std::shared_ptr<const ChatConfig>;

// Shared, immutable records for the registry.
ChatConfigPtr make_chat_config(std::string api_base_url, std::string platform, std::string default_agent_id,
                               std::string token);
ChatConfigPtr make_chat_config(const Json& obj);

}  // namespace ovra::chat
