#pragma once

#include "app/bridge.hpp"

namespace ovra::channels {
struct ChannelSet;
}

namespace ovra::app {

// Adds the channel operations (credentials, connect, status, events, chat
// settings, WeChat QR login) to the bridge, in the page's declaration order,
// over the process's channels.
void register_channel_ops(Bridge& bridge);
// The same over `channels`, which must outlive the bridge (tests).
void register_channel_ops(Bridge& bridge, channels::ChannelSet& channels);

}  // namespace ovra::app
