#include "app/bridge_channels.hpp"

namespace ovra::app {

void register_channel_ops(Bridge&) {}

}  // namespace ovra::app
