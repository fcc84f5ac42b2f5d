#pragma once

#include <string>

namespace ovra::app {

// Starts one background connection per complete stored credential, Feishu,
// WeCom, DingTalk then WeChat, and returns at once.
void run_startup_autoconnect(const std::string& login_token);

}  // namespace ovra::app
