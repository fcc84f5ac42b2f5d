// A channel as the rest of the program sees it: its registry and its
// credential store, and the control operations the page drives it with.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "channels/credential_store.hpp"
#include "channels/registry.hpp"
#include "common/json.hpp"

namespace ovra::channels {

struct Channel {
  std::shared_ptr<ConnectionRegistry> registry;
  std::shared_ptr<const CredentialStore> store;

  const ChannelTraits& traits() const { return registry->traits(); }
};

struct ChannelSet {
  Channel feishu, wecom, dingtalk, wechat;
};

// The four channels of the process, on the data directory's files (the
// credential stores, and each channel's handled-message journal). Created on
// first use and never destroyed, so detached runner threads can use them
// until the process ends.
ChannelSet& process_channels();

// Four fresh channels whose credential files and handled-message journals
// live in `dir`, without runners (tests).
ChannelSet make_channel_set(const std::filesystem::path& dir);

// ---- control operations ---------------------------------------------------
// Values come from the page as given: null stands for an absent argument.

// Absent, null, "", 0 and false give ""; anything else its text form,
// trimmed.
std::string value_text(const Json& v);
// The agent id of a page value: text trimmed; a number its whole-number part
// (42.9 gives "42"), or with `number_as_text` its text form (42.9 stays).
std::string agent_id_text(const Json& v, bool number_as_text);
// value_text without any trailing "/".
std::string base_url_text(const Json& v);

struct ConnectArgs {
  Json id;      // app id, bot id, client id or bot token
  Json secret;  // unused for WeChat
  Json api_base_url = "";
  Json platform = "";
  Json default_agent_id = "";
  Json token = "";
  Json base_url = "";  // WeChat's iLink base URL
};

// A ControlResult: {ok, status} after a start, {ok: false, error} when a
// required value is missing. Failures to record the agent in the credential
// file propagate, and then nothing is started.
Json connect(const Channel& ch, const ConnectArgs& args);
// Stops the connection under the id, or all of them when it is empty.
// Returns {ok: true}.
Json disconnect(const Channel& ch, const Json& id);
// StatusReport as JSON.
Json status(const Channel& ch, const Json& agent_id);
Json events(const Channel& ch);
void set_chat_config(const Channel& ch, const Json& api_base_url, const Json& platform, const Json& default_agent_id,
                     const Json& token);

}  // namespace ovra::channels
