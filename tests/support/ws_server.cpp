// The loopback WebSocket server's Beast side, in a unit of its own because
// Beast is expensive to compile.
#include "tests/support/ws_server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/asio.hpp"

namespace ovra::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// One piece of work for a session's writer. For text and binary, `data` is the payload; for close
// it is the reason that goes with `code`; a drop uses neither.
struct Out {
  enum class Kind { text, binary, close, drop } kind;
  std::string data;
  int code = 1000;
};

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Hides the stream type, so plain and TLS sessions fit in one map and callers need not know which
// they address.
struct LoopbackSessionBase {
  virtual ~LoopbackSessionBase() = default;
  // All three run on the server thread.
  virtual void enqueue(Out out) = 0;
  virtual void drop_now() = 0;
  virtual void set_reading(bool on) = 0;
};

struct LoopbackWsServer::Impl {
  // First member: destroyed last, taking the pending session coroutines with
  // it while everything they point at still lives.
  net::io_context ioc;
  Options options;
  tcp::acceptor acceptor{ioc};
  // Null for a plain server; accept_loop() picks the session type by it.
  std::unique_ptr<ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;

  // Guards `callbacks` and `open`, which the server thread shares with the test's threads.
  mutable std::mutex mu;
  Callbacks callbacks;
  // Weak references: the map lets callers find a session but does not keep it alive, which its
  // coroutines do.
  std::map<ConnId, std::weak_ptr<LoopbackSessionBase>> open;  // ordered by id: oldest first
  // Looked at once per accepted connection, so a change does not touch connections already
  // accepted.
  std::atomic<AcceptMode> mode{AcceptMode::normal};
  std::atomic<ConnId> next_id{1};

  std::atomic<int> tcp_accepts{0}, accepted{0}, refused{0}, open_count{0}, close_frames{0}, pings{0};
  std::atomic<long long> messages{0};

  // Returns a copy, so the lock is free again when a callback runs and the callback may call the
  // server's own methods.
  Callbacks current_callbacks() const {
    std::lock_guard lock(mu);
    return callbacks;
  }

  std::shared_ptr<LoopbackSessionBase> find(ConnId id) const {
    std::lock_guard lock(mu);
    auto it = open.find(id);
    return it == open.end() ? nullptr : it->second.lock();
  }

  // Runs `f(session)` on the server thread; false when `id` is not open.
  template <typename F>
  bool with_session(ConnId id, F f) {
    // The posted handler holds the session, so it is still there when `f` runs. True means only
    // that the work was posted: the session may end first, and enqueue() then ignores the item.
    auto s = find(id);
    if (!s) return false;
    net::post(ioc, [s, f = std::move(f)]() mutable { f(*s); });
    return true;
  }

  // One connection, served by two coroutines: serve() reads and writer() sends. Both run on the
  // one server thread, as do the posted calls, so the fields need no lock. They signal each other
  // by cancelling timers, `wake` for the writer and `read_gate` for the reader, and whoever wakes
  // checks the state again. Each coroutine holds a reference, so the session lives until both have
  // ended.
  template <typename Ws>
  struct Session : LoopbackSessionBase, std::enable_shared_from_this<Session<Ws>> {
    Impl* server;
    ConnId id = 0;
    Ws ws;
    std::deque<Out> outbox;
    net::steady_timer wake;       // the writer waits on it for work
    net::steady_timer read_gate;  // the reader waits on it while reading is off
    bool is_open = false;
    bool reading = true;
    bool ended = false;       // dropped or closed: the reader stops
    bool closing = false;     // our close frame is queued or out
    // Empty until the handshake is over; then a value without an error means that it completed
    // properly.
    std::optional<error_code> close_result;  // our closing handshake finished

    template <typename... A>
    Session(Impl* s, A&&... a)
        : server(s),
          ws(std::forward<A>(a)...),
          wake(s->ioc, net::steady_timer::time_point::max()),
          read_gate(s->ioc, net::steady_timer::time_point::max()) {}

    void enqueue(Out out) override {
      // Nothing may follow a close frame, so items that come after a queued close are discarded,
      // even though send_text() returned true for them.
      if (!is_open || closing || ended) return;
      if (out.kind == Out::Kind::close) closing = true;
      outbox.push_back(std::move(out));
      // If the writer is busy sending, this has no effect and needs none: it looks at the queue
      // again before it waits.
      wake.cancel();
    }

    void drop_now() override {
      if (ended) return;
      // Set before the socket is closed, so that the reader, whose read then fails, can tell a
      // drop from a network error.
      ended = true;
      // Messages still queued are lost; a drop that goes through the queue lets them out first.
      outbox.clear();
      error_code ec;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws).close();
      // Both coroutines may be waiting on their timers; they must wake to see `ended` and finish.
      wake.cancel();
      read_gate.cancel();
    }

    void set_reading(bool on) override {
      // A read already under way is not interrupted, so one more message may be delivered after
      // reading is switched off.
      reading = on;
      read_gate.cancel();
    }

    // The TLS handshake (when `Tls`), the upgrade request and its answer,
    // then the read loop.
    template <bool Tls>
    static net::awaitable<void> run(std::shared_ptr<Session> self) {
      try {
        co_await self->template serve<Tls>();
      } catch (...) {
      }
    }

    // Takes a connection from its first byte to on_close. A connection that fails or is refused
    // before the upgrade is accepted calls neither on_open nor on_close.
    template <bool Tls>
    net::awaitable<void> serve() {
      auto self = this->shared_from_this();
      error_code ec;
      auto& lowest = beast::get_lowest_layer(ws);
      // One deadline for the TLS handshake, the request and a refusal's answer together; it is not
      // restarted between them.
      lowest.expires_after(server->options.handshake_timeout);
      if constexpr (Tls) {
        co_await ws.next_layer().async_handshake(ssl::stream_base::server,
                                                 net::redirect_error(net::use_awaitable, ec));
        if (ec) co_return;
      }
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      // The request is read here and not by async_accept(), so that the hook can see it and refuse
      // before anything is answered.
      co_await http::async_read(ws.next_layer(), buffer, req, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;

      WsRequest request;
      request.target = std::string(req.target());
      // Header names are case-insensitive, so they are stored in lower case; of a repeated header
      // the last value stays.
      for (const auto& field : req) request.headers[lower(std::string(field.name_string()))] = std::string(field.value());

      // A request that is no upgrade gets 400 without reaching the hook; without a hook, every
      // proper upgrade is accepted.
      WsUpgrade decision = WsUpgrade::accepted();
      if (!websocket::is_upgrade(req)) {
        decision = WsUpgrade::refused(400, {}, "not a WebSocket upgrade");
      } else if (auto hook = server->current_callbacks().on_upgrade) {
        decision = hook(request);
      }
      if (!decision.accept) {
        ++server->refused;
        http::response<http::string_body> res{static_cast<http::status>(decision.status), req.version()};
        for (const auto& [name, value] : decision.headers) res.set(name, value);
        res.body() = decision.body;
        res.keep_alive(false);
        // Derives Content-Length from the body, so it has to come after the body is set.
        res.prepare_payload();
        co_await http::async_write(ws.next_layer(), res, net::redirect_error(net::use_awaitable, ec));
        lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
        lowest.close();
        co_return;
      }

      // The WebSocket stream keeps its own timeouts from here on; the TCP stream's deadline would
      // otherwise still run and cut the connection.
      lowest.expires_never();
      // Handshakes, the closing one included, are limited; none() sets no idle limit and false
      // sends no keep-alive pings, so a silent client stays connected.
      ws.set_option(websocket::stream_base::timeout{server->options.handshake_timeout, websocket::stream_base::none(),
                                                    false});
      ws.set_option(websocket::stream_base::decorator([headers = decision.headers](websocket::response_type& res) {
        for (const auto& [name, value] : headers) res.set(name, value);
      }));
      ws.read_message_max(server->options.max_message_size);
      // Beast handles control frames inside a read, so a ping is counted only when the reader gets
      // to it.
      ws.control_callback([srv = server](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++srv->pings;
      });
      co_await ws.async_accept(req, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;

      // Must be set before the writer is spawned and on_open runs: the writer's loop ends, and
      // enqueue() discards, while it is false.
      is_open = true;
      ++server->accepted;
      ++server->open_count;
      {
        std::lock_guard lock(server->mu);
        // Registered before on_open is called, so that the callback can already send to this id.
        server->open[id] = self;
      }
      net::co_spawn(server->ioc, writer(self), net::detached);  // writer() catches everything itself
      if (auto cb = server->current_callbacks().on_open) cb(id, request);

      buffer.consume(buffer.size());
      for (;;) {
        // The gate is checked again after each wake-up, because a cancelled timer does not say
        // why: reading may be on again, the session dropped, or our close finished.
        if (!reading && !ended && !close_result) {
          read_gate.expires_at(net::steady_timer::time_point::max());
          error_code gate_ec;
          co_await read_gate.async_wait(net::redirect_error(net::use_awaitable, gate_ec));
          continue;
        }
        if (ended) {
          ec = net::error::connection_aborted;
          break;
        }
        if (close_result) {  // our closing handshake ran while we were not reading
          // A handshake that completed is turned into the same error a read returns when the peer
          // closes, so both take one path below.
          ec = *close_result ? *close_result : error_code(websocket::error::closed);
          break;
        }
        co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
        if (ec) break;
        ++server->messages;
        const std::string data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        const bool binary = ws.got_binary();
        if (auto cb = server->current_callbacks().on_message) cb(id, data, binary);
      }

      // A read cut short by our own closing handshake: its outcome is the
      // handshake's, which the writer reports when it is over.
      while (ec && ec != websocket::error::closed && closing && !close_result && !ended) {
        read_gate.expires_at(net::steady_timer::time_point::max());
        error_code gate_ec;
        co_await read_gate.async_wait(net::redirect_error(net::use_awaitable, gate_ec));
      }
      // A completed handshake outweighs the error of the read it cut short: with operation_aborted
      // from the read and no error in close_result, the connection counts as properly closed.
      if (close_result && !*close_result && !ended) ec = websocket::error::closed;

      WsCloseInfo info;
      if (ec == websocket::error::closed) {
        info.close_frame = true;
        info.code = ws.reason().code;
        info.reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
        ++server->close_frames;
      } else {
        // Up to here only drop_now() sets `ended`, so it identifies a drop made by the server.
        info.error = ended ? "dropped by the server" : ec.message();
      }
      // All state is withdrawn before on_close is called: inside the callback this id is no longer
      // listed and sending to it returns false.
      is_open = false;
      ended = true;
      --server->open_count;
      {
        std::lock_guard lock(server->mu);
        server->open.erase(id);
      }
      // The writer may be waiting for work; it wakes, sees is_open false and returns, giving up
      // its reference.
      wake.cancel();
      if (lowest.socket().is_open()) lowest.close();
      if (auto cb = server->current_callbacks().on_close) cb(id, info);
    }

    // Static with the session passed in: a member coroutine would only take
    // its own reference once it first runs, when the session may be gone.
    static net::awaitable<void> writer(std::shared_ptr<Session> self) {
      try {
        while (self->is_open && !self->ended) {
          if (self->outbox.empty()) {
            error_code ec;
            self->wake.expires_at(net::steady_timer::time_point::max());
            co_await self->wake.async_wait(net::redirect_error(net::use_awaitable, ec));
            continue;
          }
          // Moved out of the queue because the data must outlive the asynchronous write, and
          // drop_now() may clear the queue meanwhile.
          Out out = std::move(self->outbox.front());
          self->outbox.pop_front();
          error_code ec;
          switch (out.kind) {
            case Out::Kind::text:
            case Out::Kind::binary:
              // The message type is a setting of the stream, so it is set anew before each write.
              self->ws.binary(out.kind == Out::Kind::binary);
              // The next item waits for this write to end, which keeps the order and meets Beast's
              // rule of one write at a time.
              co_await self->ws.async_write(net::buffer(out.data), net::redirect_error(net::use_awaitable, ec));
              break;
            case Out::Kind::close:
              // Sends the close frame and completes once the peer has answered it, or with an
              // error.
              co_await self->ws.async_close(
                  websocket::close_reason(static_cast<websocket::close_code>(out.code), out.data),
                  net::redirect_error(net::use_awaitable, ec));
              self->close_result = ec;
              // The reader may be waiting at its gate for this result, so it is stored first and
              // the reader woken after.
              self->read_gate.cancel();
              co_return;
            case Out::Kind::drop:
              // Reached only after the items queued earlier were written: send_text() followed by
              // drop(id, false) sends the text and then cuts the connection.
              self->drop_now();
              co_return;
          }
          // A failed write ends only the writer; reporting the end of the connection is left to
          // the reader.
          if (ec) co_return;
        }
      } catch (...) {
      }
    }
  };

  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  static net::awaitable<void> silent(std::shared_ptr<tcp::socket> socket) {
    // Holds the connection until the peer gives up; what it sends is never answered.
    try {
      char sink[4096];
      error_code ec;
      while (!ec) co_await socket->async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
    } catch (...) {
    }
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket(ioc);
      co_await acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      // Other errors concern a single connection attempt, so the loop goes on accepting.
      if (ec) continue;
      // Counted before the mode is looked at, so connections that are closed at once or never
      // answered are included.
      ++tcp_accepts;
      if (options.socket_buffer_size > 0) {
        socket.set_option(net::socket_base::receive_buffer_size(options.socket_buffer_size), ec);
        socket.set_option(net::socket_base::send_buffer_size(options.socket_buffer_size), ec);
      }
      switch (mode.load()) {
        case AcceptMode::close_tcp:
          socket.close(ec);
          continue;
        case AcceptMode::never_answer:
          net::co_spawn(ioc, silent(std::make_shared<tcp::socket>(std::move(socket))), net::detached);
          continue;
        case AcceptMode::normal:
          break;
      }
      // Only connections that get a session take an id; ids start at 1 and are not reused, so
      // their order is the order of acceptance.
      const ConnId id = next_id++;
      if (tls) {
        auto s = std::make_shared<Session<TlsWs>>(this, beast::tcp_stream(std::move(socket)), *tls);
        s->id = id;
        net::co_spawn(ioc, Session<TlsWs>::template run<true>(s), net::detached);
      } else {
        auto s = std::make_shared<Session<PlainWs>>(this, beast::tcp_stream(std::move(socket)));
        s->id = id;
        net::co_spawn(ioc, Session<PlainWs>::template run<false>(s), net::detached);
      }
    }
  }

  // An exception ends the task quietly; for accept_loop() this means that no more connections are
  // taken.
  static net::awaitable<void> guarded(net::awaitable<void> task) {
    try {
      co_await std::move(task);
    } catch (...) {
    }
  }
};

LoopbackWsServer::LoopbackWsServer() : LoopbackWsServer(Options{}) {}

LoopbackWsServer::LoopbackWsServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(impl_->options.cert_pem));
    impl_->tls->use_private_key(net::buffer(impl_->options.key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back once the socket is bound.
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  // Comes before listen() because accepted sockets inherit the size, and TCP settles its window
  // scaling during the handshake, before accept returns.
  if (impl_->options.socket_buffer_size > 0)
    impl_->acceptor.set_option(net::socket_base::receive_buffer_size(impl_->options.socket_buffer_size));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(1024);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when it has no work.
  net::co_spawn(impl_->ioc, Impl::guarded(impl_->accept_loop()), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

LoopbackWsServer::~LoopbackWsServer() {
  // Once the thread is stopped and joined, no coroutine runs any more and the rest can be torn
  // down from this thread. Sessions still open get no close frame and no on_close.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard lock(impl_->mu);
  impl_->open.clear();
}

void LoopbackWsServer::set_callbacks(Callbacks callbacks) {
  std::lock_guard lock(impl_->mu);
  // Each event fetches the callbacks anew, so new ones also apply to connections already open.
  impl_->callbacks = std::move(callbacks);
}

void LoopbackWsServer::set_accept_mode(AcceptMode mode) { impl_->mode = mode; }

std::uint16_t LoopbackWsServer::port() const { return impl_->port; }

std::string LoopbackWsServer::url(const std::string& host) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port);
}

std::vector<LoopbackWsServer::ConnId> LoopbackWsServer::connections() const {
  std::lock_guard lock(impl_->mu);
  std::vector<ConnId> ids;
  for (const auto& [id, weak] : impl_->open)
    if (!weak.expired()) ids.push_back(id);
  return ids;
}

bool LoopbackWsServer::send_text(ConnId id, std::string data) {
  // The lambda is mutable so that the text can be moved on into the queue instead of copied.
  return impl_->with_session(id, [d = std::move(data)](LoopbackSessionBase& s) mutable {
    s.enqueue(Out{Out::Kind::text, std::move(d)});
  });
}

bool LoopbackWsServer::send_binary(ConnId id, std::string data) {
  return impl_->with_session(id, [d = std::move(data)](LoopbackSessionBase& s) mutable {
    s.enqueue(Out{Out::Kind::binary, std::move(d)});
  });
}

bool LoopbackWsServer::close(ConnId id, int code, std::string reason) {
  return impl_->with_session(id, [code, r = std::move(reason)](LoopbackSessionBase& s) mutable {
    s.enqueue(Out{Out::Kind::close, std::move(r), code});
  });
}

bool LoopbackWsServer::drop(ConnId id, bool now) {
  // With `now` the connection is cut ahead of anything queued; otherwise the drop waits its turn
  // behind earlier messages.
  return impl_->with_session(id, [now](LoopbackSessionBase& s) {
    if (now)
      s.drop_now();
    else
      s.enqueue(Out{Out::Kind::drop, {}});
  });
}

bool LoopbackWsServer::stop_reading(ConnId id) {
  return impl_->with_session(id, [](LoopbackSessionBase& s) { s.set_reading(false); });
}

bool LoopbackWsServer::resume_reading(ConnId id) {
  return impl_->with_session(id, [](LoopbackSessionBase& s) { s.set_reading(true); });
}

int LoopbackWsServer::close_all(int code, const std::string& reason) {
  int n = 0;
  // Works on a copy of the ids, since close() takes the mutex itself and sessions may end
  // meanwhile. The count is of sessions still found, not of closes completed.
  for (ConnId id : connections()) n += close(id, code, reason) ? 1 : 0;
  return n;
}

int LoopbackWsServer::drop_all(bool now) {
  int n = 0;
  for (ConnId id : connections()) n += drop(id, now) ? 1 : 0;
  return n;
}

int LoopbackWsServer::tcp_accepts() const { return impl_->tcp_accepts; }
int LoopbackWsServer::upgrades_accepted() const { return impl_->accepted; }
int LoopbackWsServer::upgrades_refused() const { return impl_->refused; }
int LoopbackWsServer::open_connections() const { return impl_->open_count; }
long long LoopbackWsServer::messages_received() const { return impl_->messages; }
int LoopbackWsServer::close_frames_received() const { return impl_->close_frames; }
int LoopbackWsServer::pings_received() const { return impl_->pings; }

}  // namespace ovra::test
