/*
 * Answers HTTP GET requests for the metrics, liveness and readiness pages on one background thread
 * with its own io_context. The constructor binds and listens on the caller's thread, so an
 * unusable address fails there, and then starts the accept loop. Each connection it admits becomes
 * a session coroutine that reads one request head, lets respond build the whole answer, writes it
 * and closes. The callbacks in HealthChecks run on that same thread, so a slow one holds up all
 * other connections.
 */
#include "app/metrics_server.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

#include "common/asio.hpp"
#include "common/log.hpp"
#include "common/threads.hpp"

namespace ovra::app {
namespace {

using tcp = net::ip::tcp;

// `extra` is either empty or whole header lines, each with its own CRLF, such as "Allow: GET\r\n";
// the format adds the blank line that ends the head. Content-Length counts bytes, not characters.
std::string response(int code, std::string_view reason, std::string_view content_type, std::string_view body,
                     std::string_view extra = "") {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: close\r\n"
      "{}\r\n{}",
      code, reason, content_type, body.size(), extra, body);
}

std::string plain(int code, std::string_view reason, std::string_view body, std::string_view extra = "") {
  return response(code, reason, "text/plain; charset=utf-8", body, extra);
}

// At most five digits, so std::stoul cannot overflow on what passes; "99999" passes here and is
// refused by the caller's range check. Empty text is refused because std::stoul would throw on it.
bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<ListenAddress> {
    if (error) *error = fmt::format("'{}': {}", text, why);
    return std::nullopt;
  };
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The size check comes before the index, so "[::1]" is refused without reading past the end.
    // "[::1]:" gets through with an empty port, which the digit check then refuses.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail("an IPv6 address is written [address]:port");
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    // The split is at the last colon, so a bare "::1:9090" leaves "::1" as host; the colon left in
    // it gives the missing brackets away.
    if (host.find(':') != std::string::npos) return fail("an IPv6 address is written [address]:port");
  } else {
    port_text = text;
  }
  if (!all_digits(port_text) || std::stoul(std::string(port_text)) > 65535)
    return fail("the port must be a number from 0 to 65535");
  // Names are not resolved, so localhost is mapped by hand. Leaving the host out listens on
  // loopback only, not on every interface.
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  const auto ip = net::ip::make_address(host, ec);
  if (ec) return fail("not a numeric IP address (names are not looked up)");
  return ListenAddress{ip.to_string(), static_cast<unsigned short>(std::stoul(std::string(port_text)))};
}

// Looks only at the request line; the headers are ignored. "GET /metrics?x=1 HTTP/1.1" has its
// spaces at 3 and 16, giving the target "/metrics?x=1", which is cut to "/metrics" before the
// match.
std::string respond(std::string_view head, const HealthChecks& checks) {
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are required; a missing one or a third makes the request malformed.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return plain(400, "Bad Request", "bad request\n");
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return plain(400, "Bad Request", "bad request\n");
  if (method != "GET") return plain(405, "Method Not Allowed", "GET only\n", "Allow: GET\r\n");
  target = target.substr(0, target.find('?'));
  try {
    // A callback that is not set counts as good: empty metrics, live and ready.
    if (target == "/metrics")
      return response(200, "OK", "text/plain; version=0.0.4; charset=utf-8", checks.metrics ? checks.metrics() : "");
    if (target == "/healthz") {
      if (!checks.live || checks.live()) return plain(200, "OK", "ok\n");
      return plain(503, "Service Unavailable", "main loop stalled\n");
    }
    if (target == "/readyz") {
      if (!checks.ready || checks.ready()) return plain(200, "OK", "ready\n");
      return plain(503, "Service Unavailable", "not ready: a bot is not connected\n");
    }
  } catch (const std::exception& e) {
    log::error("[Nuvrel] metrics: {} failed: {}", target, e.what());
    return plain(500, "Internal Server Error", "internal error\n");
  }
  return plain(404, "Not Found", "not found\n");
}

// State shared by the accept loop and the sessions, all of which run on `thread`. `io` is declared
// before `acceptor` because the acceptor is constructed from it.
struct MetricsServer::Impl {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  HealthChecks checks;
  Limits limits;
  std::atomic<std::size_t> active{0};
  std::thread thread;

  net::awaitable<void> session(tcp::socket socket) {
    // Gives back the slot that accept_loop took, however the coroutine ends, exceptions included.
    struct Count {
      std::atomic<std::size_t>& n;
      ~Count() { --n; }
    } count{active};
    // A client that sends its request slowly, or never, is closed at the
    // deadline; the timer only touches the socket while the session runs.
    net::steady_timer deadline(socket.get_executor());
    // Set once for the whole session, so reading the request and writing the answer share this
    // time.
    deadline.expires_after(limits.request_timeout);
    bool done = false;
    deadline.async_wait([&socket, &done](boost::system::error_code ec) {
      if (!ec && !done) {
        boost::system::error_code ignored;
        // Closing the socket makes the pending read or write fail, which resumes the coroutine and
        // lets it finish.
        socket.close(ignored);
      }
    });
    std::string buffer;
    boost::system::error_code ec;
    const std::size_t n = co_await net::async_read_until(
        socket, net::dynamic_buffer(buffer, limits.max_request_bytes), "\r\n\r\n",
        net::redirect_error(net::use_awaitable, ec));
    std::string out;
    if (!ec) {
      // The buffer can hold bytes beyond the blank line, so only the first n, the head with its
      // terminator, are passed on.
      out = respond(std::string_view(buffer).substr(0, n), checks);
    } else if (ec == net::error::not_found) {  // the head outgrew its limit
      out = plain(431, "Request Header Fields Too Large", "request too large\n");
    }
    // After any other read error, such as a client that hung up or the deadline, `out` is empty
    // and the connection closes without an answer.
    if (!out.empty() && socket.is_open())
      co_await net::async_write(socket, net::buffer(out), net::redirect_error(net::use_awaitable, ec));
    done = true;
    deadline.cancel();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning.
        net::steady_timer pause(io, std::chrono::milliseconds(100));
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      // Connections over the limit are accepted and closed at once, without an answer, instead of
      // waiting in the listen queue.
      if (active.load() >= limits.max_connections) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      // Counted before the session is spawned, so the next accept already sees it.
      ++active;
      net::co_spawn(io, session(std::move(socket)), net::detached);
    }
  }
};

MetricsServer::MetricsServer(const ListenAddress& address, HealthChecks checks, Limits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->checks = std::move(checks);
  impl_->limits = limits;
  try {
    const tcp::endpoint endpoint(net::ip::make_address(address.host), address.port);
    impl_->acceptor.open(endpoint.protocol());
    // Lets a restarted process bind the port while connections of the previous one are still in
    // TIME_WAIT.
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(64);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(fmt::format("cannot listen on {}:{}: {}", address.host, address.port, e.code().message()));
  }
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] {
    set_thread_name("metrics http");
    // An exception from a handler leaves run() with the other work still queued, so run() is
    // entered again; a normal return, as after stop(), ends the thread.
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (const std::exception& e) {
        log::error("[Nuvrel] metrics: {}", e.what());
      }
    }
  });
}

MetricsServer::~MetricsServer() {
  // Stop first, then join: run() returns once the handler in progress is done. The thread uses a
  // raw pointer to Impl, so it must end before impl_ is freed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Reads the address from the socket, so a configured port 0 shows the port the system chose. IPv6
// gets brackets, the form parse_listen_address accepts.
std::string MetricsServer::bound() const {
  const auto ep = impl_->acceptor.local_endpoint();
  return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                              : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

unsigned short MetricsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace ovra::app
