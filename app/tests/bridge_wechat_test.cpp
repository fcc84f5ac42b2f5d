// The bridge's QR-code operations against the fake iLink service.
#include <gtest/gtest.h>

#include "app/bridge_channels.hpp"
#include "channels/channel.hpp"
#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/support/support.hpp"

namespace ovra::app {
namespace {

using test::FakeIlinkService;
using test::IlinkReply;

// Each test gets a bridge whose WeChat operations are pointed at a fake iLink service through the
// environment. A test pushes a scripted reply, calls an operation by name, then checks the
// returned JSON and the request that arrived.
struct QrFixture {
  FakeIlinkService ilink;
  test::TempDir dir;
  test::EnvGuard env;
  channels::ChannelSet set = channels::make_channel_set(dir.path());
  // Declared after set, so it is destroyed first, while the channel set its operations were
  // registered with still exists.
  Bridge bridge;

  QrFixture() {
    env.set("WECHAT_ILINK_BASE_URL", ilink.base_url());
    register_channel_ops(bridge, set);
  }
};

TEST(BridgeWeChatQr, AnswersReachThePageAndFailuresRejectTheCall) {
  QrFixture fx;
  fx.ilink.push(FakeIlinkService::kGetBotQrcode, IlinkReply::raw(R"({"qrcode": "q", "qrcode_img_content": "u"})"));
  EXPECT_EQ(json::dump_compact(fx.bridge.call("wechat_get_bot_qrcode", {})), R"({"qrcode":"q","qrcode_img_content":"u"})");
  // at(0) throws when no request arrived, which fails the test instead of reading past the end.
  EXPECT_EQ(fx.ilink.requests(FakeIlinkService::kGetBotQrcode).at(0).query, "bot_type=3");

  fx.ilink.push(FakeIlinkService::kGetQrcodeStatus, IlinkReply::raw(R"({"status": "scaned"})"));
  // The blanks around the id must be gone from the request, and the trailing slash on the base URL
  // must do no harm.
  EXPECT_EQ(fx.bridge.call("wechat_get_qrcode_status", {" q ", fx.ilink.base_url() + "/"})["status"], "scaned");
  EXPECT_EQ(fx.ilink.requests(FakeIlinkService::kGetQrcodeStatus).at(0).param("qrcode"), "q");

  fx.ilink.push(FakeIlinkService::kGetQrcodeStatus, IlinkReply::error(404, "gone"));
  try {
    fx.bridge.call("wechat_get_qrcode_status", {"q"});
    // This records a failure without throwing, so the handler below can't swallow it.
    ADD_FAILURE() << "a 404 must reject the call";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
  }
  EXPECT_THROW(fx.bridge.call("wechat_get_bot_qrcode", {"", "not a number"}), std::exception);
  // The registry is not touched: no event.
  EXPECT_EQ(fx.set.wechat.registry->events(), Json::array());
}

}  // namespace
}  // namespace ovra::app
