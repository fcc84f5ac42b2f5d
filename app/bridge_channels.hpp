#pragma once

#include "app/bridge.hpp"

namespace ovra::app {

// Adds the channel operations (credentials, connect, status, events, chat
// settings, WeChat QR login) to the bridge, in the page's declaration order.
void register_channel_ops(Bridge& bridge);

}  // namespace ovra::app
