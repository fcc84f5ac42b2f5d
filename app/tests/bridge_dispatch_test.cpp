/*
 * Tests how a bridge request in JSON text becomes exactly one answer, and which links from a page
 * are opened outside. The dispatcher gets its way of running jobs from the test, so a job can run
 * at once, fail to start or be parked, with no real threads and no waiting. Answers gather in
 * outcomes_, and in_flight() shows whether each call gave its slot back.
 */
#include "app/bridge_dispatch.hpp"

#include <gtest/gtest.h>

#include <system_error>
#include <vector>

#include "app/links.hpp"
#include "tests/support/support.hpp"

namespace ovra::app {
namespace {

// On success the payload is JSON text, so the string x arrives with its quotes; on failure it is
// the bare message.
struct Outcome {
  bool ok = false;
  std::string payload;
};

class DispatchTest : public ::testing::Test {
 protected:
  // echo declares one required argument, which lets the dispatch test provoke the argument count
  // error; boom stands for an operation that throws.
  void SetUp() override {
    bridge_.add("echo", 1, [](const BridgeArgs& a) { return a.value(0); });
    bridge_.add("boom", 0, [](const BridgeArgs&) -> Json { throw std::runtime_error("disk full"); });
  }
  // The callback holds this, so a parked job must not run after the test object is gone. outcomes_
  // has no lock, which is enough as jobs run on the test's own thread.
  Deliver collect() {
    return [this](bool ok, std::string payload) { outcomes_.push_back({ok, std::move(payload)}); };
  }
  Bridge bridge_;
  std::vector<Outcome> outcomes_;
};

TEST_F(DispatchTest, CallsAnswerWithResultOrError) {
  struct Case { const char* request; bool ok; const char* payload; };
  const Case cases[] = {
      {R"({"id":1,"op":"echo","args":["x"]})", true, R"("x")"},
      {R"({"id":2,"op":"boom","args":[]})", false, "disk full"},
      {R"({"id":3,"op":"echo","args":[]})", false, "echo() missing required arguments: expected at least 1, got 0"},
      {R"({"id":4})", false, "malformed bridge request"},
      {"not json", false, "malformed bridge request"},
  };
  // Jobs run at once on the calling thread.
  BridgeDispatcher d(bridge_, [](std::function<void()> job) { job(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Cleared so that the size check counts this request's answers alone and would catch a second
    // one.
    outcomes_.clear();
    d.dispatch(c.request, collect());
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].ok, c.ok);
    EXPECT_EQ(outcomes_[0].payload, c.payload);
  }
  EXPECT_EQ(d.in_flight(), 0u);
}

// The runner throws before the job has run, so the dispatcher itself must answer; otherwise the
// page would wait forever.
TEST_F(DispatchTest, ThreadThatCannotStartRejectsTheCall) {
  BridgeDispatcher d(bridge_, [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  });
  test::LogCapture cap;
  d.dispatch(R"({"id":1,"op":"echo","args":["x"]})", collect());
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_FALSE(outcomes_[0].ok);
  EXPECT_EQ(outcomes_[0].payload.rfind("cannot start the bridge call: ", 0), 0u) << outcomes_[0].payload;
  EXPECT_EQ(d.in_flight(), 0u);  // the slot is given back
  EXPECT_TRUE(cap.contains("[Nuvrel] bridge call not started: "));
}

TEST_F(DispatchTest, CallsBeyondTheLimitAreRefused) {
  std::vector<std::function<void()>> parked;
  BridgeDispatcher d(bridge_, [&](std::function<void()> job) { parked.push_back(std::move(job)); });
  for (std::size_t i = 0; i < BridgeDispatcher::kMaxCallsInFlight; ++i)
    d.dispatch(R"({"op":"echo","args":[1]})", collect());
  EXPECT_TRUE(outcomes_.empty());
  // The refused call is answered at once and never reaches the runner, so it adds nothing to
  // parked.
  d.dispatch(R"({"op":"echo","args":[2]})", collect());
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].payload, "too many bridge calls at once");
  // The finished job stays in the vector, so parked grows to the limit plus one, and the last loop
  // starts at 1 to avoid running it twice.
  parked.front()();  // one ends: room for one more
  d.dispatch(R"({"op":"echo","args":[3]})", collect());
  EXPECT_EQ(outcomes_.size(), 2u);  // only the finished one answered; the new one is parked
  EXPECT_EQ(parked.size(), BridgeDispatcher::kMaxCallsInFlight + 1);
  for (std::size_t i = 1; i < parked.size(); ++i) parked[i]();
  EXPECT_EQ(d.in_flight(), 0u);
}

// The scheme is compared without regard to case and must stand at the start: HTTPS passes, but an
// https address behind another scheme does not. A bare "https:" is refused as well. Refused links
// never reach the launcher and leave a log line.
TEST(Links, OnlyWebAndMailAddressesLeaveTheWindow) {
  struct Case { const char* uri; bool opened; };
  const Case cases[] = {
      {"https://example.com/a", true},  {"http://example.com", true},   {"HTTPS://EXAMPLE.COM", true},
      {"mailto:a@example.com", true},   {"file:///etc/passwd", false},  {"javascript:alert(1)", false},
      {"smb://host/share", false},      {"steam://run/1", false},       {"data:text/html,x", false},
      {"about:blank", false},           {"example.com", false},         {"https:", false},
      {"x-scheme-handler:https://a", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    std::vector<std::string> launched;
    test::LogCapture cap;
    const bool opened = open_link_from_page(c.uri, [&](const std::string& u) {
      launched.push_back(u);
      return std::string();
    });
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(launched.size(), c.opened ? 1u : 0u);
    EXPECT_EQ(cap.contains("[Nuvrel] link not opened: scheme "), !c.opened);
  }
}

}  // namespace
}  // namespace ovra::app
