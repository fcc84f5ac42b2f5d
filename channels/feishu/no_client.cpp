// Built when the Feishu client is not part of the build: starts end in
// "error" with a text that says so.
#include "channels/feishu/feishu.hpp"

namespace ovra::channels::feishu {

void fill_client_factories(FeishuOptions&) {}

}  // namespace ovra::channels::feishu
