/*
 * These tests call the core operations by name through a Bridge, the way a page would. The data
 * directory is a temporary one, and the URL opener is a lambda that records what it was asked to
 * open, so no browser starts. Each test has its own fixture, so nothing saved in one is seen by
 * another.
 */
#include "app/core_ops.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace ovra::app {
namespace {

class CoreOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("FEISHU_CLIENT_DATA_DIR", dir_.path().string());
    register_core_ops(bridge_, [this](const std::string& url) {
      opened_.push_back(url);
      return url.find("fail") != std::string::npos ? std::string("Operation not supported") : std::string();
    });
  }
  test::TempDir dir_;
  test::EnvGuard env_;
  Bridge bridge_;
  std::vector<std::string> opened_;
};

TEST_F(CoreOpsTest, UserDataRoundTrip) {
  // Loading before anything was saved gives an empty object, not an error.
  EXPECT_EQ(bridge_.call("load_user_data", {}), Json::object());
  EXPECT_EQ(bridge_.call("save_user_data", {Json("u1"), Json("t1")}), Json(""));
  EXPECT_EQ(bridge_.call("load_user_data", {}), Json::parse(R"({"userId":"u1","token":"t1"})"));
}

TEST_F(CoreOpsTest, TooFewArgumentsFail) {
  EXPECT_THROW(bridge_.call("save_user_data", {Json("only")}), std::invalid_argument);
  EXPECT_THROW(bridge_.call("open_external_url", {}), std::invalid_argument);
  EXPECT_THROW(bridge_.call("no_such_op", {}), std::invalid_argument);
}

TEST_F(CoreOpsTest, SaveFailureReachesTheCaller) {
  // The data directory would lie beneath a regular file, so it can't be created. The variable
  // changes after registration, so the save must look it up at call time.
  env_.set("FEISHU_CLIENT_DATA_DIR", (dir_ / "file-not-dir").string() + "/sub");
  test::write_file(dir_ / "file-not-dir", "x");
  EXPECT_ANY_THROW(bridge_.call("save_user_data", {Json("u"), Json("t")}));
}

TEST_F(CoreOpsTest, OpenExternalUrl) {
  // A null opened means that the opener must not be called at all.
  struct Case { Json arg; Json expected; const char* opened; };
  const Case cases[] = {
      {Json(" \u3000 "), Json::parse(R"({"ok":false,"error":"url 为空"})"), nullptr},
      {Json(nullptr), Json::parse(R"({"ok":false,"error":"url 为空"})"), nullptr},
      {Json(" https://a.example/x "), Json::parse(R"({"ok":true})"), "https://a.example/x"},
      {Json("https://fail.example"), Json::parse(R"({"ok":false,"error":"Operation not supported"})"),
       "https://fail.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg.dump());
    opened_.clear();
    EXPECT_EQ(bridge_.call("open_external_url", {c.arg}), c.expected);
    if (c.opened) {
      ASSERT_EQ(opened_.size(), 1u);
      EXPECT_EQ(opened_[0], c.opened);
    } else {
      EXPECT_TRUE(opened_.empty());
    }
  }
}

}  // namespace
}  // namespace ovra::app
