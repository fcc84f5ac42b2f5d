// Beast lives in this file only.
#include "tests/fake_dingtalk/stream_side.hpp"

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/asio.hpp"

namespace ovra::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::string ticket_of(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.rfind("ticket=", 0) == 0) {
      // Tickets handed out by the fake need no decoding beyond %XX.
      std::string out;
      const std::string_view v = pair.substr(7);
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size()) {
          out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

struct Out {
  enum class Kind { text, close, drop } kind;
  std::string data;
};

}  // namespace

struct FakeDingTalk::Stream::Impl {
  struct Session : std::enable_shared_from_this<Session> {
    Session(Impl* s, tcp::socket sock, std::size_t index)
        : server(s), ws(std::move(sock)), wake(s->ioc, net::steady_timer::time_point::max()), index(index) {}
    Impl* server;
    websocket::stream<beast::tcp_stream> ws;
    net::steady_timer wake;
    std::deque<Out> outbox;
    std::size_t index;
    bool is_open = false;

    void enqueue(Out out) {
      if (!is_open) return;
      outbox.push_back(std::move(out));
      wake.cancel();
    }
  };

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::function<bool(const std::string&)> accept_ticket;
  std::function<void(std::size_t, const std::string&)> on_frame;
  std::vector<std::shared_ptr<Session>> sessions;  // loop thread only; index = acceptance order
  std::atomic<std::size_t> open_count{0};
  std::atomic<std::size_t> accepted{0};
  int port = 0;
  std::thread thread;

  static net::awaitable<void> writer(std::shared_ptr<Session> s) {
    while (s->is_open) {
      if (s->outbox.empty()) {
        error_code ec;
        s->wake.expires_at(net::steady_timer::time_point::max());
        co_await s->wake.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      Out out = std::move(s->outbox.front());
      s->outbox.pop_front();
      error_code ec;
      if (out.kind == Out::Kind::text) {
        s->ws.text(true);
        co_await s->ws.async_write(net::buffer(out.data), net::redirect_error(net::use_awaitable, ec));
      } else if (out.kind == Out::Kind::close) {
        co_await s->ws.async_close(websocket::close_code::normal, net::redirect_error(net::use_awaitable, ec));
      } else {
        beast::get_lowest_layer(s->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(s->ws).close();
        break;
      }
      if (ec) break;
    }
  }

  net::awaitable<void> run_session(tcp::socket socket) {
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    error_code ec;
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(std::chrono::seconds(10));
    co_await bhttp::async_read(stream, buffer, req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    if (!websocket::is_upgrade(req) || !accept_ticket(ticket_of(std::string_view(req.target().data(), req.target().size())))) {
      bhttp::response<bhttp::string_body> res{bhttp::status::unauthorized, req.version()};
      res.set(bhttp::field::content_type, "application/json");
      res.body() = R"({"code":"invalidTicket","message":"ticket is invalid or used"})";
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    stream.expires_never();
    auto s = std::make_shared<Session>(this, stream.release_socket(), 0);
    s->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
    co_await s->ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    s->index = sessions.size();
    sessions.push_back(s);
    s->is_open = true;
    ++accepted;
    ++open_count;
    net::co_spawn(ioc, writer(s), net::detached);
    beast::flat_buffer in;
    for (;;) {
      co_await s->ws.async_read(in, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      on_frame(s->index, beast::buffers_to_string(in.data()));
      in.consume(in.size());
    }
    s->is_open = false;
    --open_count;
    s->wake.cancel();
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket(ioc);
      error_code ec;
      co_await acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      net::co_spawn(ioc, run_session(std::move(socket)), [](std::exception_ptr) {});
    }
  }

  std::shared_ptr<Session> pick(std::optional<std::size_t> conn) {
    if (conn) return *conn < sessions.size() ? sessions[*conn] : nullptr;
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
      if ((*it)->is_open) return *it;
    return nullptr;
  }
  void post_out(Out out, std::optional<std::size_t> conn) {
    net::post(ioc, [this, out = std::move(out), conn]() mutable {
      if (auto s = pick(conn)) s->enqueue(std::move(out));
    });
  }
};

FakeDingTalk::Stream::Stream(std::function<bool(const std::string&)> accept_ticket,
                             std::function<void(std::size_t, const std::string&)> on_frame)
    : impl(std::make_unique<Impl>()) {
  impl->accept_ticket = std::move(accept_ticket);
  impl->on_frame = std::move(on_frame);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(net::socket_base::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen(1024);
  impl->port = impl->acceptor.local_endpoint().port();
  net::co_spawn(impl->ioc, impl->accept_loop(), [](std::exception_ptr) {});
  impl->thread = std::thread([this] { impl->ioc.run(); });
}

FakeDingTalk::Stream::~Stream() {
  net::post(impl->ioc, [this] {
    error_code ec;
    impl->acceptor.close(ec);
    for (auto& s : impl->sessions) {
      s->is_open = false;
      beast::get_lowest_layer(s->ws).close();
      s->wake.cancel();
    }
    impl->ioc.stop();
  });
  if (impl->thread.joinable()) impl->thread.join();
}

int FakeDingTalk::Stream::port() const { return impl->port; }
std::size_t FakeDingTalk::Stream::open_connections() const { return impl->open_count; }
std::size_t FakeDingTalk::Stream::accepted_connections() const { return impl->accepted; }
void FakeDingTalk::Stream::send(std::string text, std::optional<std::size_t> conn) {
  impl->post_out(Out{Out::Kind::text, std::move(text)}, conn);
}
void FakeDingTalk::Stream::close(std::optional<std::size_t> conn) { impl->post_out(Out{Out::Kind::close, {}}, conn); }
void FakeDingTalk::Stream::drop(std::optional<std::size_t> conn) { impl->post_out(Out{Out::Kind::drop, {}}, conn); }

}  // namespace ovra::test
