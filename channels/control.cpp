/*
 * Carries out the page's requests on one channel, with the differences between channels read from
 * its traits. Page values are first turned into trimmed text, then used to build a chat
 * configuration, update the credential store and drive the registry. connect() is the one
 * operation here that touches the store.
 */
#include <cmath>
#include <cstdint>

#include <fmt/core.h>

#include "channels/channel.hpp"
#include "common/text.hpp"

namespace ovra::channels {

std::string value_text(const Json& v) { return text::trim(json::bridge_text_of_value(&v)); }

std::string agent_id_text(const Json& v, bool number_as_text) {
  if (v.is_null()) return "";
  if (v.is_string()) return text::trim(v.get_ref<const std::string&>());
  if (v.is_number_float() && !number_as_text) {
    const double whole = std::trunc(v.get<double>());
    if (!std::isfinite(whole)) return json::str_of(v);
    // Below 9.0e18 the value fits a signed 64-bit integer, so the cast is defined. Larger ones are
    // printed in full, without an exponent: 1e19 gives "10000000000000000000".
    if (std::fabs(whole) < 9.0e18) return std::to_string(static_cast<std::int64_t>(whole));
    return fmt::format("{:.0f}", whole);
  }
  return text::trim(json::str_of(v));
}

std::string base_url_text(const Json& v) { return text::rstrip_char(value_text(v), '/'); }

namespace {

Json refusal(const ChannelTraits& t) { return Json::object({{"ok", false}, {"error", t.refusal}}); }

chat::ChatConfigPtr build_config(const ChannelTraits& t, const Json& api_base_url, const Json& platform,
                                 const Json& default_agent_id, const Json& token) {
  return chat::make_chat_config(base_url_text(api_base_url), value_text(platform),
                                agent_id_text(default_agent_id, t.agent_number_as_text), value_text(token));
}

}  // namespace

Json connect(const Channel& ch, const ConnectArgs& a) {
  const ChannelTraits& t = ch.traits();
  const std::string id = value_text(a.id);
  const std::string secret = t.has_base_url ? std::string() : value_text(a.secret);
  // Refuses before anything is stored or started.
  if (id.empty() || (!t.has_base_url && secret.empty())) return refusal(t);

  const std::string agent_id = agent_id_text(a.default_agent_id, t.agent_number_as_text);
  chat::ChatConfigPtr cfg = build_config(t, a.api_base_url, a.platform, a.default_agent_id, a.token);
  if (t.config_needs_base_url && cfg->apiBaseUrl().empty()) cfg = nullptr;

  std::string ilink_base_url;
  if (t.has_base_url) {
    ilink_base_url = value_text(a.base_url);
    if (ilink_base_url.empty()) ilink_base_url = DEFAULT_BASE_URL();
  }

  if (!agent_id.empty()) {
    // The store is written before the start, so a write failure throws and leaves the connection
    // unstarted. save() gets the base URL in its third position, which suits only stores that keep
    // one there.
    if (t.save_on_connect) ch.store->save(agent_id, id, ilink_base_url);
    else ch.store->record_active_agent(agent_id);
  }

  ch.registry->start(id, secret, cfg, ilink_base_url);
  // Aggregate channels report on an empty agent id, not on this agent.
  const StatusReport report = ch.registry->status(t.status_is_aggregate ? std::string() : agent_id);
  return Json::object({{"ok", true}, {"status", to_string(report.status)}});
}

Json disconnect(const Channel& ch, const Json& id_value) {
  const std::string id = value_text(id_value);
  if (id.empty()) ch.registry->stop();
  else ch.registry->stop(std::string_view(id));
  return Json::object({{"ok", true}});
}

Json status(const Channel& ch, const Json& agent_id) {
  return ch.registry->to_json(ch.registry->status(value_text(agent_id)));
}

Json events(const Channel& ch) { return ch.registry->events(); }

void set_chat_config(const Channel& ch, const Json& api_base_url, const Json& platform, const Json& default_agent_id,
                     const Json& token) {
  // A blank URL clears the configuration for every channel, whereas connect() does so only under
  // config_needs_base_url.
  if (value_text(api_base_url).empty()) {
    ch.registry->set_chat_config(nullptr);
    return;
  }
  ch.registry->set_chat_config(build_config(ch.traits(), api_base_url, platform, default_agent_id, token));
}

}  // namespace ovra::channels
