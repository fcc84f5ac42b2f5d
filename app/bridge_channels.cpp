#include "app/bridge_channels.hpp"

#include <string>

#include "channels/channels.hpp"
#include "channels/wechat/wechat.hpp"

namespace ovra::app {
namespace {

using channels::Channel;

// get_<word>_credentials and save_<word>_credentials. The save's form is
// decided by its last argument alone: absent or null means the two-argument
// form, which names no agent and so stores no credential.
void add_credential_ops(Bridge& b, const std::string& word, const Channel* ch, std::size_t save_required) {
  b.add("get_" + word + "_credentials", 0, [ch](const BridgeArgs& a) {
    return ch->store->to_json(ch->store->get(a.text(0)));
  });
  b.add("save_" + word + "_credentials", save_required, [ch](const BridgeArgs& a) {
    if (a.missing(2)) ch->store->save("", a.text(0), a.text(1));
    else ch->store->save(a.text(0), a.text(1), a.text(2));
    return Json("");
  });
}

// <word>_connect, _disconnect, _status, _events and _set_chat_config. The
// values go to the control operations as the page gave them.
void add_control_ops(Bridge& b, const std::string& word, const Channel* ch, bool disconnect_takes_id = true) {
  const bool wechat = ch->traits().has_base_url;
  if (wechat) {
    b.add(word + "_connect", 1, [ch](const BridgeArgs& a) {
      return channels::connect(*ch, {a.value(0), nullptr, a.value(1), a.value(2), a.value(3), a.value(4), a.value(5)});
    });
  } else {
    b.add(word + "_connect", 2, [ch](const BridgeArgs& a) {
      return channels::connect(*ch, {a.value(0), a.value(1), a.value(2), a.value(3), a.value(4), a.value(5), ""});
    });
  }
  b.add(word + "_disconnect", 0, [ch, disconnect_takes_id](const BridgeArgs& a) {
    return channels::disconnect(*ch, disconnect_takes_id ? a.value(0) : Json(nullptr));
  });
  b.add(word + "_status", 0, [ch](const BridgeArgs& a) { return channels::status(*ch, a.value(0)); });
  b.add(word + "_events", 0, [ch](const BridgeArgs&) { return channels::events(*ch); });
  b.add(word + "_set_chat_config", 0, [ch](const BridgeArgs& a) {
    channels::set_chat_config(*ch, a.value(0), a.value(1), a.value(2), a.value(3));
    return Json("");
  });
}

}  // namespace

void register_channel_ops(Bridge& b, channels::ChannelSet& set) {
  add_credential_ops(b, "feishu", &set.feishu, 2);  // 4, 5
  // Feishu's disconnect takes no id: it always stops every connection.
  add_control_ops(b, "feishu", &set.feishu, false);  // 6 to 10
  add_credential_ops(b, "wecom", &set.wecom, 2);    // 11, 12
  add_control_ops(b, "wecom", &set.wecom);          // 13 to 17
  add_credential_ops(b, "dingtalk", &set.dingtalk, 2);  // 18, 19
  add_control_ops(b, "dingtalk", &set.dingtalk);        // 20 to 24
  add_credential_ops(b, "wechat", &set.wechat, 1);      // 25, 26
  // 27, 28: the QR-code login. iLink's answers go to the page as they came;
  // a failure rejects the page's call with its description.
  b.add("wechat_get_bot_qrcode", 0, [](const BridgeArgs& a) {
    return channels::wechat::wechat_get_bot_qrcode(a.value(0), a.value(1));
  });
  b.add("wechat_get_qrcode_status", 0, [](const BridgeArgs& a) {
    return channels::wechat::wechat_get_qrcode_status(a.value(0), a.value(1));
  });
  add_control_ops(b, "wechat", &set.wechat);  // 29 to 33
}

void register_channel_ops(Bridge& b) { register_channel_ops(b, channels::process_channels()); }

}  // namespace ovra::app
