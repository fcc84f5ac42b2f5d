// ws::http_get's body bound against a peer on 127.0.0.1 that writes a whole
// canned response in one go, so the body arrives in the same read as the
// header: the case in which Beast's parser used to lose its own limit.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/ws.hpp"

namespace ovra::ws {
namespace {

using namespace std::chrono_literals;
using tcp = net::ip::tcp;

// Answers one request with `response`, then closes the connection.
class CannedPeer {
 public:
  explicit CannedPeer(std::string response)
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), port_(acceptor_.local_endpoint().port()) {
    thread_ = std::thread([this, response = std::move(response)] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::string request;
      char buf[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = socket.read_some(net::buffer(buf), ec);
        if (ec) return;
        request.append(buf, n);
      }
      net::write(socket, net::buffer(response), ec);
      socket.shutdown(tcp::socket::shutdown_send, ec);
      // Until the client has gone, so that it never sees a reset.
      while (!ec) socket.read_some(net::buffer(buf), ec);
    });
  }
  ~CannedPeer() { thread_.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_;
  std::thread thread_;
};

struct Outcome {
  std::optional<HttpResponse> response;
  std::string error;
};

Outcome get(const std::string& url, std::size_t max_body) {
  net::io_context io;
  Outcome out;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    try {
      out.response = co_await http_get(url, 5s, max_body);
    } catch (const WsError& e) {
      out.error = e.what();
    }
  }, net::detached);
  io.run();
  return out;
}

std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

TEST(WsHttpGet, BodyPastTheBoundFailsHoweverItIsFramed) {
  constexpr std::size_t kMax = 1000;
  const std::string fits(kMax, 'a');
  const std::string over(kMax + 1, 'b');
  struct Case {
    const char* name;
    std::string response;
    std::string body;  // expected when it fits; "" for the failure
  } cases[] = {
      {"declared length, one past", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + over, ""},
      {"declared length, exactly the bound", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + fits, fits},
      {"declared length far past, body never sent", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\nxyz", ""},
      {"chunked, one past over two chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(fits) + chunk("c") + "0\r\n\r\n", ""},
      {"chunked, exactly the bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(fits.substr(1)) + chunk("a") + "0\r\n\r\n",
       fits},
      {"to the end of the connection, one past", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedPeer peer(c.response);
    const Outcome out = get(peer.url(), kMax);
    if (c.body.empty()) {
      EXPECT_FALSE(out.response) << "took " << out.response->body.size() << " bytes";
      EXPECT_EQ(out.error, "response body larger than 1000 bytes");
    } else {
      ASSERT_TRUE(out.response) << out.error;
      EXPECT_EQ(out.response->body, c.body);
    }
  }
}

}  // namespace
}  // namespace ovra::ws
