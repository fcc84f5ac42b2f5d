#pragma once

#include <string>

namespace ovra::channels {
struct ChannelSet;
}

namespace ovra::app {

// Starts one background connection per complete stored credential, Feishu,
// WeCom, DingTalk then WeChat, and returns at once. The chat settings come
// from API_BASE_URL and PLATFORM and the login token ("" when none).
void run_startup_autoconnect(const std::string& login_token);
void run_startup_autoconnect(const std::string& login_token, channels::ChannelSet& channels);

}  // namespace ovra::app
