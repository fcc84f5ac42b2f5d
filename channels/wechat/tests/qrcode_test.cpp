/*
 * Checks the two QR-login calls against a local fake iLink service. The fixture points the
 * base-URL environment variable at the fake, so calls without a base URL reach it too. Tests queue
 * replies per endpoint, make a call, then compare the returned JSON or the request the fake
 * recorded. The last test covers failures, which must surface as std::runtime_error.
 */
#include "channels/wechat/wechat.hpp"

#include <gtest/gtest.h>

#include "tests/fake_ilink/fake_ilink.hpp"
#include "tests/support/support.hpp"

namespace ovra::channels::wechat {
namespace {

using test::FakeIlinkService;
using test::IlinkReply;

class WeChatQrTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("WECHAT_ILINK_BASE_URL", ilink_.base_url()); }

  // Declared before `env_`, so it is destroyed after it: the fake outlives the guard for the
  // variable that names it.
  FakeIlinkService ilink_;
  test::EnvGuard env_;
};

TEST_F(WeChatQrTest, DefaultsAskTheDefaultServiceForBotType3WithoutCredentials) {
  ilink_.push(FakeIlinkService::kGetBotQrcode, IlinkReply::json(Json::parse(R"({"qrcode": "q1", "ret": 0})")));
  const Json answer = wechat_get_bot_qrcode();
  EXPECT_EQ(json::dump_compact(answer), R"({"qrcode":"q1","ret":0})");

  const auto reqs = ilink_.requests(FakeIlinkService::kGetBotQrcode);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, "bot_type=3");
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  EXPECT_FALSE(reqs[0].has_header("X-WECHAT-UIN"));
}

TEST_F(WeChatQrTest, BotTypeValues) {
  struct Case {
    const char* name;
    Json value;
    const char* query;
  };
  // Null, "" and 0 count as absent and give 3. Text is trimmed before it is read (" 7 " gives 7),
  // and a float passes if it is whole (2.0 gives 2).
  const Case cases[] = {
      {"absent", Json(nullptr), "bot_type=3"}, {"empty text", "", "bot_type=3"}, {"zero", 0, "bot_type=3"},
      {"number", 5, "bot_type=5"},             {"numeric text", " 7 ", "bot_type=7"},
      {"whole float", 2.0, "bot_type=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = ilink_.count(FakeIlinkService::kGetBotQrcode);
    wechat_get_bot_qrcode(nullptr, c.value);
    const auto reqs = ilink_.requests(FakeIlinkService::kGetBotQrcode);
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().query, c.query);
  }
  // Blank text is refused although "" falls back to 3.
  for (const Json& bad : {Json("abc"), Json(2.5), Json(" ")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(wechat_get_bot_qrcode("", bad), std::runtime_error);
  }
}

TEST_F(WeChatQrTest, BaseUrlIsTrimmedAndLosesItsTrailingSlashes) {
  test::EnvGuard env;
  env.set("WECHAT_ILINK_BASE_URL", "http://127.0.0.1:9");  // must not be used
  // Spaces go first, then the slashes they hid; otherwise the recorded path would not equal the
  // endpoint exactly.
  wechat_get_bot_qrcode("  " + ilink_.base_url() + "//  ", 3);
  wechat_get_qrcode_status(" q-1 ", "\t" + ilink_.base_url() + "/ ");
  const auto reqs = ilink_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, FakeIlinkService::kGetBotQrcode);
  EXPECT_EQ(reqs[1].path, FakeIlinkService::kGetQrcodeStatus);
  EXPECT_EQ(reqs[1].query, "qrcode=q-1");
}

TEST_F(WeChatQrTest, StatusAnswersPassThroughUnchanged) {
  // The keys are not in alphabetical order, so the text comparison also proves that their order
  // survives parsing and dumping.
  const char* confirmed =
      R"({"status":"confirmed","bot_token":"bt","baseurl":"https://x","ilink_bot_id":"b@im.bot","extra":[1,{"a":null}]})";
  ilink_.push(FakeIlinkService::kGetQrcodeStatus, IlinkReply::raw(confirmed));
  EXPECT_EQ(json::dump_compact(wechat_get_qrcode_status("abc")), confirmed);
  EXPECT_EQ(ilink_.requests(FakeIlinkService::kGetQrcodeStatus).at(0).param("qrcode"), "abc");
}

TEST_F(WeChatQrTest, EmptyBodyOrNonObjectGiveAnEmptyObject) {
  // An empty body and valid JSON of another type give {}; malformed JSON throws instead, as the
  // next test shows.
  for (const char* body : {"", "[1, 2]", "\"text\"", "3"}) {
    SCOPED_TRACE(body);
    ilink_.push(FakeIlinkService::kGetBotQrcode, IlinkReply::raw(body));
    ilink_.push(FakeIlinkService::kGetQrcodeStatus, IlinkReply::raw(body));
    EXPECT_EQ(wechat_get_bot_qrcode(), Json::object());
    EXPECT_EQ(wechat_get_qrcode_status("q"), Json::object());
  }
}

TEST_F(WeChatQrTest, FailuresReachTheCaller) {
  ilink_.push(FakeIlinkService::kGetBotQrcode, IlinkReply::error(404, "no such thing"));
  // Caught by hand because the message must name the status, which EXPECT_THROW cannot check.
  try {
    wechat_get_bot_qrcode();
    ADD_FAILURE() << "a 404 must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
  }
  ilink_.push(FakeIlinkService::kGetQrcodeStatus, IlinkReply::error(500));
  EXPECT_THROW(wechat_get_qrcode_status("q"), std::runtime_error);
  ilink_.push(FakeIlinkService::kGetQrcodeStatus, IlinkReply::raw("{not json"));
  EXPECT_THROW(wechat_get_qrcode_status("q"), std::runtime_error);

  ilink_.push(FakeIlinkService::kGetQrcodeStatus, IlinkReply::stalled());
  // 200 ms replaces the 20-second default to keep the test short.
  EXPECT_THROW(wechat_get_qrcode_status("q", "", QrOptions{std::chrono::milliseconds(200)}), std::runtime_error);

  // Nothing listens on a port that was just released.
  std::string closed;
  {
    FakeIlinkService gone;
    closed = gone.base_url();
  }
  // The explicit URL overrides the environment, which still names the running fake.
  EXPECT_THROW(wechat_get_bot_qrcode(closed), std::runtime_error);
}

}  // namespace
}  // namespace ovra::channels::wechat
