#include "common/http.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fake_chat/fake_chat.hpp"

namespace ovra::http {
namespace {

using namespace std::chrono_literals;
using test::ChatScript;
using test::FakeChatService;

TEST(Http, CollectsBodyAndStatus) {
  FakeChatService srv;
  srv.push(ChatScript::body("hello"));
  Request req;
  req.url = srv.base_url() + "/x";
  const auto r = perform(req);
  EXPECT_TRUE(r.result.ok()) << r.result.description;
  EXPECT_EQ(r.result.status, 200);
  EXPECT_EQ(r.body, "hello");
}

TEST(Http, ErrorStatusWithholdsTheBody) {
  FakeChatService srv;
  srv.push(ChatScript::error(502, "bad gateway body"));
  Request req;
  req.url = srv.base_url() + "/x";
  bool got_body = false;
  const auto r = perform(req, [&](std::string_view) { return got_body = true; });
  EXPECT_EQ(r.result.outcome, Outcome::http_status);
  EXPECT_EQ(r.result.status, 502);
  EXPECT_FALSE(got_body);

  srv.push(ChatScript::error(502, "bad gateway body"));
  req.keep_error_body = true;
  const auto kept = perform(req);
  EXPECT_EQ(kept.result.outcome, Outcome::http_status);
  EXPECT_EQ(kept.body, "bad gateway body");
}

TEST(Http, TimeoutsAreToldApart) {
  FakeChatService srv;
  Request req;
  req.url = srv.base_url() + "/x";

  srv.push(ChatScript::body("a").then_stall());
  req.idle_timeout = 200ms;
  auto r = perform(req);
  EXPECT_EQ(r.result.outcome, Outcome::timeout);
  EXPECT_EQ(r.result.timeout, TimeoutKind::idle);

  // Steady data keeps an idle limit at bay but not a total one.
  srv.push(ChatScript::lines({"a", "b", "c", "d", "e", "f", "g", "h"}).pace(60ms));
  req.idle_timeout = 200ms;
  req.total_timeout = 250ms;
  r = perform(req);
  EXPECT_EQ(r.result.outcome, Outcome::timeout);
  EXPECT_EQ(r.result.timeout, TimeoutKind::total);
}

TEST(Http, StopFlagAndSinkEndTheTransfer) {
  FakeChatService srv;
  Request req;
  req.url = srv.base_url() + "/x";
  srv.push(ChatScript::body("a").then_stall());
  std::atomic<bool> stop{false};
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  auto r = perform(req, {}, &stop);
  t.join();
  EXPECT_EQ(r.result.outcome, Outcome::cancelled);

  srv.push(ChatScript::lines({"a", "b", "c"}).pace(20ms));
  int chunks = 0;
  r = perform(req, [&](std::string_view) { return ++chunks < 1; });
  EXPECT_EQ(r.result.outcome, Outcome::cancelled);
  EXPECT_EQ(chunks, 1);
}

TEST(Http, DescriptionsHoldNoSecret) {
  std::string base;
  {
    FakeChatService gone;
    base = gone.base_url();
  }
  Request req;
  req.url = base + "/x?token=abc%2Bdef&a=1";
  req.secrets = {"abc+def"};
  const auto r = perform(req);
  EXPECT_EQ(r.result.outcome, Outcome::transport);
  EXPECT_FALSE(r.result.description.empty());
  EXPECT_EQ(r.result.description.find("abc"), std::string::npos) << r.result.description;

  FakeChatService srv;
  srv.push(ChatScript::error(500));
  req.url = srv.base_url() + "/x?token=abc%2Bdef&a=1";
  // A secret that happens to be part of a parameter name must not mangle
  // the address that is shown.
  req.secrets.push_back("tok");
  const auto r2 = perform(req);
  EXPECT_EQ(r2.result.outcome, Outcome::http_status);
  EXPECT_NE(r2.result.description.find("token=&a=1"), std::string::npos) << r2.result.description;
  EXPECT_EQ(r2.result.description.find("abc"), std::string::npos) << r2.result.description;
}

}  // namespace
}  // namespace ovra::http
