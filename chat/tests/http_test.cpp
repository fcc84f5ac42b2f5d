/*
 * Checks the HTTP client on which outcome it reports, what it hands over of the body and what its
 * descriptions reveal. Most tests queue scripts on a fake service, fill in a Request and call
 * perform(), which gives the body in its result or passes chunks to a sink. A Request is often
 * reused within a test, so settings made for one step stay in force for the next. Responses that
 * must break off at an exact byte come from RawResponder, a bare socket server that sends fixed
 * bytes.
 */
#include "common/http.hpp"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/fake_chat/fake_chat.hpp"
#include "tests/support/support.hpp"
#include "tests/support/test_ca.hpp"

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
  // The assignment yields true, so the sink would ask for more data if it were called; the
  // transfer must end by its status and not by the sink.
  const auto r = perform(req, [&](std::string_view) { return got_body = true; });
  EXPECT_EQ(r.result.outcome, Outcome::http_status);
  EXPECT_EQ(r.result.status, 502);
  EXPECT_FALSE(got_body);

  srv.push(ChatScript::error(502, "bad gateway body"));
  // No sink is given this time, so the kept error body is gathered in the result. The outcome
  // stays http_status: keeping the body does not turn the answer into a success.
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
  // One piece arrives and then nothing, so the silence after it is what runs into the limit. No
  // total limit is set yet.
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
  // Atomic because the other thread sets it while perform() reads it.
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
  // The first call raises the count to 1 and returns false, so the sink refuses further data at
  // once. A second call would leave the count at 2.
  r = perform(req, [&](std::string_view) { return ++chunks < 1; });
  EXPECT_EQ(r.result.outcome, Outcome::cancelled);
  EXPECT_EQ(chunks, 1);
}

TEST(Http, DescriptionsHoldNoSecret) {
  std::string base;
  {
    // The service is gone after this block, so the request fails to connect and the description is
    // that of a transport error.
    FakeChatService gone;
    base = gone.base_url();
  }
  Request req;
  req.url = base + "/x?token=abc%2Bdef&a=1";
  // The secret is given decoded while the address holds it as abc%2Bdef, so the encoded form must
  // be removed as well.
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
  // The value is gone but the parameter's name and its neighbour remain, although "tok" is a
  // secret too and begins that name.
  EXPECT_NE(r2.result.description.find("token=&a=1"), std::string::npos) << r2.result.description;
  EXPECT_EQ(r2.result.description.find("abc"), std::string::npos) << r2.result.description;
}

TEST(Http, BodyPastTheLimitEndsTheRequest) {
  FakeChatService srv;
  Request req;
  req.url = srv.base_url() + "/x";
  // Stays set for the whole test, including the error body at its end.
  req.max_body_bytes = 1000;

  // With a declared length, and streamed without one.
  struct Case {
    const char* name;
    ChatScript script;
    bool fits;
  };
  // Each streamed line gains a line feed: 499 + 1 + 499 + 1 = 1000 bytes just fits, while 600 + 1
  // + 600 + 1 = 1202 does not.
  const std::vector<Case> cases = {
      {"declared, at the limit", ChatScript::body(std::string(1000, 'a')), true},
      {"declared, one byte more", ChatScript::body(std::string(1001, 'a')), false},
      {"streamed, at the limit", ChatScript::lines({std::string(499, 'a'), std::string(499, 'b')}).pace(1ms), true},
      {"streamed, past it", ChatScript::lines({std::string(600, 'a'), std::string(600, 'b')}).pace(1ms), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.push(c.script);
    const auto r = perform(req);
    if (c.fits) {
      EXPECT_TRUE(r.result.ok()) << r.result.description;
      EXPECT_EQ(r.body.size(), 1000u);
    } else {
      EXPECT_EQ(r.result.outcome, Outcome::too_large);
      EXPECT_EQ(r.result.description, "response body larger than 1000 bytes");
      // What was gathered before the limit struck may remain in the result, but it must not exceed
      // the limit.
      EXPECT_LE(r.body.size(), 1000u);
    }
  }

  // An error body a caller keeps is bounded too.
  srv.push(ChatScript::error(500, std::string(2000, 'e')));
  // Keeping the body makes its size count, so the outcome is too_large and no longer http_status.
  req.keep_error_body = true;
  EXPECT_EQ(perform(req).result.outcome, Outcome::too_large);
}

TEST(Http, DefaultBodyLimit) {
  FakeChatService srv;
  Request req;
  req.url = srv.base_url() + "/x";
  // Sixteen chunks of 1 MiB (a line feed follows each line) fit; one byte
  // more does not.
  std::vector<std::string> chunks(16, std::string((std::size_t{1} << 20) - 1, 'a'));
  srv.push(ChatScript::lines(chunks, "\n").pace(1ms));
  // The sink discards its data and the result gathers none, yet the limit still applies: it counts
  // what is received, not what is stored.
  auto r = perform(req, [](std::string_view) { return true; });
  EXPECT_TRUE(r.result.ok()) << r.result.description;

  // An empty line adds just its line feed, the one byte that takes the body past 16 MiB.
  chunks.emplace_back();
  srv.push(ChatScript::lines(chunks, "\n").pace(1ms));
  std::size_t taken = 0;
  r = perform(req, [&](std::string_view chunk) {
    taken += chunk.size();
    return true;
  });
  EXPECT_EQ(r.result.outcome, Outcome::too_large);
  EXPECT_EQ(r.result.description, "response body larger than 16 MiB");
  // The sink must not be handed the bytes beyond the limit before the request fails.
  EXPECT_LE(taken, kMaxBodyBytes);
}

// Each request of /hop/N is sent on to /hop/N-1 on the other server; /hop/0
// answers "end".
void bounce_between(FakeChatService& a, FakeChatService& b) {
  // Each handler keeps a reference to the other server, so both must live as long as either still
  // answers requests.
  auto handler = [](FakeChatService& other) {
    return [&other](const test::RecordedRequest& r) -> std::optional<ChatScript> {
      // The number after the prefix is the count of redirects still to come: /hop/3 leads to
      // /hop/2 on the other server.
      const int n = std::stoi(r.path.substr(std::string("/hop/").size()));
      if (n == 0) return ChatScript::body("end");
      return ChatScript::redirect(other.base_url() + "/hop/" + std::to_string(n - 1));
    };
  };
  a.set_handler(handler(b));
  b.set_handler(handler(a));
}

TEST(Http, RedirectsAreFollowedAFewTimesOnly) {
  FakeChatService a, b;
  bounce_between(a, b);
  Request req;
  // Starting at N takes N redirects and N + 1 requests, so this chain uses up the allowance
  // exactly and still succeeds.
  req.url = a.base_url() + "/hop/" + std::to_string(kMaxRedirects);
  auto r = perform(req);
  EXPECT_TRUE(r.result.ok()) << r.result.description;
  EXPECT_EQ(r.body, "end");

  req.url = a.base_url() + "/hop/" + std::to_string(kMaxRedirects + 1);
  r = perform(req);
  EXPECT_EQ(r.result.outcome, Outcome::transport);
  EXPECT_NE(r.result.description.find("redirect"), std::string::npos) << r.result.description;
  // The second run stops after as many requests as the first, without asking for the hop that is
  // one too many. With a limit of 5 that would be 6 requests each, 12 together.
  EXPECT_EQ(a.request_count() + b.request_count(), static_cast<std::size_t>(2 * (kMaxRedirects + 1)));
}

TEST(Http, RedirectNeverLeavesHttps) {
  test::TempDir dir;
  // This must come before the TLS service is built, which is given certificate and key files from
  // the same directory.
  const auto ca_file = test::TestCa::generate().write_to(dir.path());
  FakeChatService tls(test::TlsFiles{(dir / "server.pem").string(), (dir / "server.key").string()});
  FakeChatService plain;
  // Defaults answer requests for which no script is queued, so a followed redirect shows in the
  // body which server it reached.
  plain.set_default(ChatScript::body("plain"));
  tls.set_default(ChatScript::body("tls"));

  Request req;
  req.ca_file = ca_file.string();
  const std::string token = "tok-123";
  req.secrets = {token};

  // Down from https to http: refused before any request reaches the plain
  // server, and the token does not show in the description.
  tls.push(ChatScript::redirect(plain.base_url() + "/x?token=" + token));
  req.url = tls.base_url() + "/x?token=" + token;
  auto r = perform(req);
  EXPECT_EQ(r.result.outcome, Outcome::transport);
  EXPECT_EQ(plain.request_count(), 0u);
  // Starting with this text shows that the redirect was turned down, not that a connection
  // happened to fail.
  EXPECT_EQ(r.result.description.rfind("redirect refused: ", 0), 0u) << r.result.description;
  EXPECT_EQ(r.result.description.find(token), std::string::npos) << r.result.description;
  // The scheme is matched without regard to case.
  tls.push(ChatScript::redirect(plain.base_url() + "/x"));
  // Replaces the five letters "https" and keeps the rest of the address, so only the case of the
  // scheme differs.
  req.url = "HTTPS" + tls.base_url().substr(5) + "/x";
  EXPECT_EQ(perform(req).result.outcome, Outcome::transport);
  EXPECT_EQ(plain.request_count(), 0u);

  // Within https, and up from http (local servers): followed.
  tls.push(ChatScript::redirect("/y"));
  req.url = tls.base_url() + "/x";
  r = perform(req);
  EXPECT_TRUE(r.result.ok()) << r.result.description;
  EXPECT_EQ(r.body, "tls");
  plain.push(ChatScript::redirect(tls.base_url() + "/y"));
  req.url = plain.base_url() + "/x";
  r = perform(req);
  EXPECT_TRUE(r.result.ok()) << r.result.description;
  EXPECT_EQ(r.body, "tls");
}

// Answers one connection with fixed bytes once the request's headers are in,
// then closes it in order: a response exactly as cut off as a test wants.
class RawResponder {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. Listening
  // starts before the thread does: a client that connects early waits in the queue until serve()
  // accepts it.
  explicit RawResponder(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("raw responder: cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawResponder() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes an accept that never got a client
    // Joined before the socket is closed, so the thread cannot be using a descriptor number that
    // has since been given to something else.
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    // Searches all that has come in so far, as the empty line that ends the headers may be split
    // between two reads.
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    // Reads on until the client closes. Closing with unread data could send a reset, which might
    // cost the client the end of the response.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }
  std::string response_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Has to be joined before it is destroyed, as a std::thread that is still joinable ends the
  // program.
  std::thread thread_;
};

// How the end of a response is judged: a connection closed before the
// response's headers ended is a broken response, whatever status it showed;
// a whole header block with a body as whole as its framing tells is not.
TEST(Http, ResponseCutOffInItsHeadersIsAFailure) {
  struct Case {
    const char* name;
    std::string response;
    Outcome outcome;
    std::string body;
  };
  // The interim case has one whole header block, that of the 100 answer, which must not count as
  // the end of the final one. A length of 5 with the two bytes "hi" fails although its headers are
  // whole.
  const Case cases[] = {
      {"status line only", "HTTP/1.1 200 OK\r\n", Outcome::transport, ""},
      {"mid header line", "HTTP/1.1 200 OK\r\nContent-Type: text/ev", Outcome::transport, ""},
      {"header lines without the empty line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", Outcome::transport, ""},
      {"whole interim answer, final one cut", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-A: b\r\n",
       Outcome::transport, ""},
      {"an error status cut off", "HTTP/1.1 500 Oops\r\nContent-Le", Outcome::transport, ""},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhi", Outcome::transport, ""},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Outcome::ok, ""},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", Outcome::ok, ""},
      {"whole body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", Outcome::ok, "hi"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", Outcome::ok, "hi"},
      // Framed by the close alone: a cut looks like the end.
      {"body to the close", "HTTP/1.0 200 OK\r\n\r\nhi", Outcome::ok, "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A responder serves a single connection, so each case needs a new one.
    RawResponder srv(c.response);
    Request req;
    req.url = srv.url();
    // The server behind an earlier connection has already finished, so a case must not be sent
    // over one left from the case before.
    req.fresh_connection = true;
    const auto r = perform(req);
    EXPECT_EQ(r.result.outcome, c.outcome) << r.result.description;
    // The body is compared for whole responses alone; for a cut one the test asks just for a
    // description.
    if (c.outcome == Outcome::transport) {
      EXPECT_FALSE(r.result.description.empty());
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

}  // namespace
}  // namespace ovra::http
