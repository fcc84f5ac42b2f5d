/*
 * Checks that perform refuses a request whose headers or URL hold a line break or NUL, and that
 * ordinary headers still go out. Each case aims the request at a fresh loopback Listener that
 * never answers. Whether a connection waits in its queue then tells if perform got as far as the
 * network.
 */
#include "common/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace ovra::http {
namespace {

// A listening socket on 127.0.0.1 that nobody serves: it only tells whether
// anyone connected.
class Listener {
 public:
  // Binding to port 0 lets the system pick a free port, so getsockname has to read the real one
  // back before url() can name it.
  Listener() {
    // SOCK_NONBLOCK makes accept return at once when the queue is empty; a blocking socket would
    // hang the refusal tests in connected().
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  // The kernel completes the TCP handshake for a listening socket, so a client counts as connected
  // before accept is called. The call takes that connection off the queue, so asking again reports
  // only a further one.
  bool connected() const {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpHeaders, LineBreaksAndNulAreRefusedBeforeAnyConnection) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string header;
    const char* description;
  };
  // The s suffix keeps the text after the NUL, which a plain literal would lose on conversion to
  // std::string. In the last row each break character in the name is shown as '?', so the message
  // itself stays on one line.
  const Case cases[] = {
      {"CR LF in a value", "Authorization: Bearer tok\r\nX-Evil: 1",
       "request refused: header \"Authorization\" holds a line break or NUL character"},
      {"lone LF", "Authorization: Bearer tok\nX: 1",
       "request refused: header \"Authorization\" holds a line break or NUL character"},
      {"lone CR", "X-Id: a\rb", "request refused: header \"X-Id\" holds a line break or NUL character"},
      {"NUL", "AuthorizationType: ilink_bot_token\0tail"s,
       "request refused: header \"AuthorizationType\" holds a line break or NUL character"},
      {"line break in the name", "X\r\nY: v", "request refused: header \"X??Y\" holds a line break or NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    Request req;
    req.url = l.url();
    req.headers = {"Content-Type: application/json", c.header};
    req.secrets = {"tok"};
    const auto r = perform(req);
    EXPECT_EQ(r.result.outcome, Outcome::transport);
    EXPECT_EQ(r.result.description, c.description);
    EXPECT_FALSE(l.connected());
  }
}

TEST(HttpHeaders, UrlWithLineBreakOrNulIsRefused) {
  using namespace std::string_literals;
  for (const std::string& tail : {"\r\nHost: evil"s, "\0/other"s}) {
    Listener l;
    Request req;
    req.url = l.url() + tail;
    const auto r = perform(req);
    EXPECT_EQ(r.result.outcome, Outcome::transport);
    EXPECT_EQ(r.result.description, "request refused: the URL holds a line break or NUL character");
    EXPECT_FALSE(l.connected());
  }
}

TEST(HttpHeaders, CleanHeadersStillGoOut) {
  Listener l;
  Request req;
  req.url = l.url();
  req.headers = {"Authorization: Bearer tok", "X-Tab:\tvalue"};
  // The connection succeeds but no reply comes, so this limit ends the request. A timeout, unlike
  // a transport error, shows that the tab in X-Tab was let through.
  req.total_timeout = std::chrono::milliseconds(300);  // nobody answers
  const auto r = perform(req);
  EXPECT_EQ(r.result.outcome, Outcome::timeout);
  EXPECT_TRUE(l.connected());
}

}  // namespace
}  // namespace ovra::http
