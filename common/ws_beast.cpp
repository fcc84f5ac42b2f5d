// Beast lives here and only here: WebSocket connections and the one-shot GET
// of every channel. Compiling this unit is expensive, so keep it small.
#include "common/ws.hpp"

#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/tls_trust.hpp"
#include "common/url.hpp"
#include "common/ws_connect.hpp"

namespace ovra::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

std::mutex& tls_mutex() {
  static std::mutex m;
  return m;
}

ssl::context& shared_tls() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    // The system store and SSL_CERT_FILE / SSL_CERT_DIR beside it.
    tls::add_default_anchors(c.native_handle());
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return ctx;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

template <typename SslStream>
void prepare_tls(SslStream& s, const std::string& host) {
  // Name the server for SNI (not allowed for address literals) and check
  // that its certificate is issued for this host.
  if (!is_ip_literal(host)) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
  s.set_verify_mode(ssl::verify_peer);
  s.set_verify_callback(ssl::host_name_verification(host));
}

// Frames are small and each is wanted at once: a stream reply written while
// an earlier one is still unacknowledged by TCP must not wait for that
// acknowledgement (Nagle), which a peer's delayed ACK can hold for tens of
// milliseconds. A refusal only costs that latency, so it is not an error.
void no_delay(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

std::string describe(const error_code& ec, const std::string& what) {
  std::string text = ec.message();
  if (ec.category() == net::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category())
    text += " (" + what + ")";
  return text;
}

// Keeps a single write (or closing handshake) in flight; later callers wait
// their turn in arrival order.
class WriteGate {
 public:
  net::awaitable<void> acquire(const net::any_io_executor& ex) {
    if (!busy_) {
      busy_ = true;
      co_return;
    }
    auto t = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
    waiters_.push_back(t);
    error_code ec;
    co_await t->async_wait(net::redirect_error(net::use_awaitable, ec));
    // release() handed the gate over to us.
  }
  void release() {
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    auto t = waiters_.front();
    waiters_.pop_front();
    t->cancel();
  }

 private:
  bool busy_ = false;
  std::deque<std::shared_ptr<net::steady_timer>> waiters_;
};

struct GateGuard {
  WriteGate& gate;
  ~GateGuard() { gate.release(); }
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

bool is_transport_loss(const error_code& ec) {
  return ec == net::error::eof || ec == ssl::error::stream_truncated || ec == net::error::connection_reset ||
         ec == net::error::connection_aborted || ec == net::error::broken_pipe || ec == beast::error::timeout ||
         ec == net::error::operation_aborted || ec == net::error::not_connected || ec == net::error::bad_descriptor;
}

// Runs `abort` on the loop when `limit` passes before the deadline is
// disarmed; the caller then reports a time-out.
class Deadline {
 public:
  Deadline(const net::any_io_executor& ex, std::chrono::milliseconds limit, std::function<void()> abort)
      : s_(std::make_shared<State>(ex)) {
    s_->abort = std::move(abort);
    s_->timer.expires_after(limit);
    s_->timer.async_wait([s = s_](const error_code& ec) {
      if (ec || s->disarmed) return;
      s->fired = true;
      if (auto f = std::move(s->abort)) f();
    });
  }
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void disarm() {
    s_->disarmed = true;
    s_->abort = nullptr;
    s_->timer.cancel();
  }
  bool fired() const { return s_->fired; }

 private:
  struct State {
    explicit State(const net::any_io_executor& ex) : timer(ex) {}
    net::steady_timer timer;
    std::function<void()> abort;
    bool fired = false;
    bool disarmed = false;
  };
  std::shared_ptr<State> s_;
};

std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// A limit of zero or less would fire before any work could be done; such
// values fall back to the defaults.
TransportSettings sane(TransportSettings s) {
  const TransportSettings d;
  if (s.close_timeout.count() <= 0) s.close_timeout = d.close_timeout;
  if (s.open_timeout.count() <= 0) s.open_timeout = d.open_timeout;
  if (s.write_timeout.count() <= 0) s.write_timeout = d.write_timeout;
  if (s.address_timeout.count() <= 0) s.address_timeout = d.address_timeout;
  if (s.max_message_size == 0) s.max_message_size = d.max_message_size;
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class BeastWs final : public WsTransport, public std::enable_shared_from_this<BeastWs> {
 public:
  BeastWs(const net::any_io_executor& ex, TransportSettings settings)
      : ex_(ex), settings_(sane(settings)), opener_(ex), write_watch_(ex) {}

  net::awaitable<void> open(std::string address) override {
    auto self = shared_from_this();
    const auto u = url::parse_url(address);
    if (!u || (u->scheme != "ws" && u->scheme != "wss")) throw WsError("Invalid WebSocket URL: " + url::without_query(address));
    if (cancelled_) throw WsError("Operation canceled");
    // One limit over resolve, TCP, TLS and the upgrade: a peer that accepts
    // and never speaks must not hold an opening for ever.
    Deadline deadline(ex_, settings_.open_timeout, [this, self] {
      opener_.cancel();
      drop();
    });
    const auto check = [&](const error_code& ec, const std::string& what) {
      if (deadline.fired())
        throw WsError("WebSocket opening timed out after " + ms_text(settings_.open_timeout), WsError::Kind::timeout);
      if (cancelled_) throw WsError("Operation canceled");
      if (ec) throw WsError(what.empty() ? ec.message() : describe(ec, what));
    };
    error_code ec;
    // Directly or through the environment's proxy.
    std::optional<tcp::socket> socket;
    try {
      socket.emplace(co_await opener_.open(u->scheme, u->host, u->port, settings_.address_timeout,
                                           settings_.open_timeout));
    } catch (const WsError&) {
      check({}, "");
      throw;
    }
    no_delay(*socket);
    if (u->secure()) {
      tls_ = std::make_unique<TlsWs>(std::move(*socket), shared_tls());
      prepare_tls(tls_->next_layer(), u->host);
      co_await tls_->next_layer().async_handshake(ssl::stream_base::client,
                                                  net::redirect_error(net::use_awaitable, ec));
      check(ec, "TLS handshake with " + u->host);
      co_await handshake(*tls_, *u, check);
    } else {
      plain_ = std::make_unique<PlainWs>(std::move(*socket));
      co_await handshake(*plain_, *u, check);
    }
    deadline.disarm();
  }

  net::awaitable<ReadResult> read() override {
    auto self = shared_from_this();
    if (tls_) co_return co_await read_on(*tls_);
    if (plain_) co_return co_await read_on(*plain_);
    ReadResult r;
    r.error = "WebSocket not connected, unable to send data";
    co_return r;
  }

  net::awaitable<void> write_text(std::string text) override { co_await write(std::move(text), false); }
  net::awaitable<void> write_binary(std::string data) override { co_await write(std::move(data), true); }

  net::awaitable<void> close(int code, std::string reason) override {
    auto self = shared_from_this();
    if (!is_open()) co_return;
    // Waiting here is bounded: the write ahead of us has its own deadline.
    co_await gate_.acquire(ex_);
    GateGuard guard{gate_};
    if (!is_open()) co_return;
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    close_sent_ = true;
    // Sending our close frame can stall like any write; the answer is then
    // bounded by Beast's handshake time-out (close_timeout).
    Deadline deadline(ex_, settings_.write_timeout + settings_.close_timeout, [this, self] { drop(); });
    error_code ec;
    if (tls_) co_await tls_->async_close(cr, net::redirect_error(net::use_awaitable, ec));
    else co_await plain_->async_close(cr, net::redirect_error(net::use_awaitable, ec));
    stop_watch();
  }

  bool is_open() const override {
    if (dropped_) return false;
    if (tls_) return tls_->is_open();
    if (plain_) return plain_->is_open();
    return false;
  }

  void cancel() override {
    cancelled_ = true;
    opener_.cancel();
    drop();
  }

 private:
  // Closes the socket under the stream: every pending operation ends at once.
  void drop() {
    // The loop must not be kept busy by a connection that is gone.
    stop_watch();
    if (tls_) {
      dropped_ = true;
      beast::get_lowest_layer(*tls_).close();
    }
    if (plain_) {
      dropped_ = true;
      beast::get_lowest_layer(*plain_).close();
    }
  }

  net::awaitable<void> write(std::string data, bool binary) {
    auto self = shared_from_this();
    if (!is_open()) throw WsError("WebSocket not connected, unable to send data");
    // Waiting here is bounded: the write ahead of us has its own deadline.
    co_await gate_.acquire(ex_);
    GateGuard guard{gate_};
    if (!is_open()) throw WsError("WebSocket not connected, unable to send data");
    // A peer that stops reading fills its window and our send buffer; past
    // the deadline the connection counts as lost, so the owner's usual
    // reconnect runs instead of everything queueing behind this write.
    write_started_ = std::chrono::steady_clock::now();
    watch_writes();
    error_code ec;
    if (tls_) co_await write_on(*tls_, data, binary, ec);
    else co_await write_on(*plain_, data, binary, ec);
    write_started_.reset();
    if (write_timed_out_)
      throw WsError("WebSocket write timed out after " + ms_text(settings_.write_timeout), WsError::Kind::timeout);
    if (ec) throw WsError(ec.message());
  }

  // The write deadline. One timer per connection, armed by the first write
  // and re-armed only when it fires during a later write, rather than a
  // timer set and cancelled around every frame of a streamed answer: it
  // checks how long the write in flight (if any) has been running.
  void watch_writes() {
    if (watch_armed_) return;
    watch_armed_ = true;
    write_watch_.expires_after(settings_.write_timeout);
    write_watch_.async_wait([weak = weak_from_this(), gen = watch_gen_](const error_code& ec) {
      auto self = weak.lock();
      if (!self || gen != self->watch_gen_) return;  // gone, or a wait stopped since
      self->watch_armed_ = false;
      if (ec || self->dropped_ || !self->write_started_) return;
      const auto due = *self->write_started_ + self->settings_.write_timeout;
      if (std::chrono::steady_clock::now() >= due) {
        self->write_timed_out_ = true;
        self->drop();
        return;
      }
      self->watch_writes();
    });
  }

  void stop_watch() {
    if (!watch_armed_) return;
    watch_armed_ = false;
    ++watch_gen_;
    write_watch_.cancel();
  }

  template <typename Ws, typename Check>
  net::awaitable<void> handshake(Ws& ws, const url::Url& u, const Check& check) {
    beast::get_lowest_layer(ws).expires_never();
    // No protocol pings: liveness is each protocol's own heartbeat business.
    // The opening is bounded by our own deadline.
    websocket::stream_base::timeout opening{websocket::stream_base::none(), websocket::stream_base::none(), false};
    ws.set_option(opening);
    ws.read_message_max(settings_.max_message_size);
    websocket::response_type res;
    error_code ec;
    co_await ws.async_handshake(res, u.host_header(), u.target, net::redirect_error(net::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined && !cancelled_) {
      // Some servers explain a refusal in header fields; hand them up.
      std::map<std::string, std::string> headers;
      for (const auto& field : res) headers[lower(std::string(field.name_string()))] = std::string(field.value());
      const unsigned status = res.result_int();
      throw WsError("WebSocket upgrade refused with HTTP status " + std::to_string(status), WsError::Kind::handshake,
                    status, std::move(headers));
    }
    check(ec, "");
    // From here on the handshake time-out bounds only our closing handshake.
    websocket::stream_base::timeout open{settings_.close_timeout, websocket::stream_base::none(), false};
    ws.set_option(open);
  }

  template <typename Ws>
  net::awaitable<ReadResult> read_on(Ws& ws) {
    ReadResult r;
    buffer_.clear();
    error_code ec;
    co_await ws.async_read(buffer_, net::redirect_error(net::use_awaitable, ec));
    if (!ec) {
      r.status = ReadResult::Status::message;
      r.data = beast::buffers_to_string(buffer_.data());
      r.binary = ws.got_binary();
      buffer_.clear();
    } else if (cancelled_) {
      r.status = ReadResult::Status::cancelled;
    } else if (ec == websocket::error::closed || (close_sent_ && ws.reason().code != websocket::close_code::none)) {
      // Either side started the closing handshake and the peer's close
      // frame arrived (Beast ends a read with operation_aborted when the
      // close was ours).
      r.status = ReadResult::Status::closed;
      r.close_code = ws.reason().code;
      r.reason = std::string(ws.reason().reason.c_str());
      r.error = ec.message();
    } else if (dropped_ || is_transport_loss(ec) || !ws.is_open()) {
      // Lost without a close frame (or a protocol failure after which Beast
      // has failed the stream, or a write past its deadline): code 1006, as
      // the protocol defines for an abnormal end. Protocol failures keep
      // their text as the description.
      r.status = ReadResult::Status::closed;
      r.close_code = 1006;
      if (write_timed_out_) r.reason = "WebSocket write timed out after " + ms_text(settings_.write_timeout);
      else if (!is_transport_loss(ec) && !dropped_) r.reason = ec.message();
      r.error = ec.message();
    } else {
      r.status = ReadResult::Status::failed;
      r.error = ec.message();
    }
    // A connection that has ended keeps no deadline armed (a write still in
    // flight keeps its own).
    if (r.status != ReadResult::Status::message && !write_started_) stop_watch();
    co_return r;
  }

  template <typename Ws>
  net::awaitable<void> write_on(Ws& ws, const std::string& data, bool binary, error_code& ec) {
    ws.binary(binary);
    co_await ws.async_write(net::buffer(data), net::redirect_error(net::use_awaitable, ec));
  }

  net::any_io_executor ex_;
  TransportSettings settings_;
  detail::TcpOpener opener_;
  std::unique_ptr<PlainWs> plain_;
  std::unique_ptr<TlsWs> tls_;
  beast::flat_buffer buffer_;
  bool cancelled_ = false;
  bool close_sent_ = false;
  bool dropped_ = false;
  bool write_timed_out_ = false;
  WriteGate gate_;
  net::steady_timer write_watch_;
  bool watch_armed_ = false;
  unsigned watch_gen_ = 0;  // tells a stopped wait's late handler from the current one
  std::optional<std::chrono::steady_clock::time_point> write_started_;  // of the write in flight
};

// ---- HTTP GET ----

struct Watchdog {
  bool fired = false;
  std::function<void()> abort;
};

std::string bytes_text(std::size_t n) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (n >= kMiB && n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  return std::to_string(n) + " bytes";
}

template <typename Stream>
net::awaitable<HttpResponse> exchange(Stream& stream, const url::Url& u, std::shared_ptr<Watchdog> dog,
                                      std::size_t max_body) {
  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  req.set(http::field::host, u.host_header());
  error_code ec;
  co_await http::async_write(stream, req, net::redirect_error(net::use_awaitable, ec));
  if (ec) throw WsError(dog->fired ? "timed out" : ec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The body is held whole in memory: a peer that sends without end (or
  // declares a huge length) ends the download instead of the process.
  parser.body_limit(max_body);
  // The header is read on its own and its declared length checked here:
  // Boost 1.74's parser, reading eagerly, loses its own body_limit error for
  // a declared length whenever body bytes came in the same read as the
  // header, and then takes the whole body.
  co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
  if (!ec && parser.content_length() && *parser.content_length() > max_body) ec = http::error::body_limit;
  if (!ec) co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
  if (ec == http::error::body_limit || (!ec && parser.get().body().size() > max_body))
    throw WsError("response body larger than " + bytes_text(max_body));
  if (ec) throw WsError(dog->fired ? "timed out" : ec.message());
  auto& res = parser.get();
  HttpResponse out;
  out.status = res.result_int();
  if (auto it = res.find(http::field::content_disposition); it != res.end())
    out.content_disposition = std::string(it->value());
  out.body = std::move(res.body());
  co_return out;
}

}  // namespace

std::shared_ptr<WsTransport> make_ws_transport(const net::any_io_executor& ex, TransportSettings settings) {
  return std::make_shared<BeastWs>(ex, settings);
}

void add_trusted_ca_file(const std::string& pem_path) {
  std::lock_guard lock(tls_mutex());
  shared_tls().load_verify_file(pem_path);
}

net::awaitable<HttpResponse> http_get(std::string url, std::chrono::milliseconds timeout, std::size_t max_body) {
  auto ex = co_await net::this_coro::executor;
  const auto u = url::parse_url(url);
  if (!u || (u->scheme != "http" && u->scheme != "https")) throw WsError("Invalid URL: " + url::without_query(url));

  auto dog = std::make_shared<Watchdog>();
  net::steady_timer timer(ex);
  timer.expires_after(timeout);
  timer.async_wait([dog](const error_code& ec) {
    if (ec) return;
    dog->fired = true;
    if (dog->abort) dog->abort();
  });
  struct Disarm {
    net::steady_timer& t;
    std::shared_ptr<Watchdog> d;
    ~Disarm() { d->abort = nullptr; t.cancel(); }
  } disarm{timer, dog};

  const auto timed_out = [&] {
    return WsError("Request timed out after " + std::to_string(timeout.count()) + " ms",
                      WsError::Kind::timeout);
  };

  detail::TcpOpener opener(ex);
  dog->abort = [&opener] { opener.cancel(); };
  error_code ec;
  std::optional<tcp::socket> socket;
  try {
    socket.emplace(co_await opener.open(u->scheme, u->host, u->port, TransportSettings{}.address_timeout, timeout));
  } catch (const WsError&) {
    if (dog->fired) throw timed_out();
    throw;
  }

  HttpResponse res;
  if (u->secure()) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(*socket), shared_tls());
    dog->abort = [&stream] { beast::get_lowest_layer(stream).close(); };
    prepare_tls(stream, u->host);
    co_await stream.async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
    if (dog->fired) throw timed_out();
    if (ec) throw WsError(describe(ec, "TLS handshake with " + u->host));
    try {
      res = co_await exchange(stream, *u, dog, max_body);
    } catch (const WsError&) {
      if (dog->fired) throw timed_out();
      throw;
    }
    dog->abort = nullptr;
    beast::get_lowest_layer(stream).close();
  } else {
    beast::tcp_stream stream(std::move(*socket));
    dog->abort = [&stream] { stream.close(); };
    try {
      res = co_await exchange(stream, *u, dog, max_body);
    } catch (const WsError&) {
      if (dog->fired) throw timed_out();
      throw;
    }
    dog->abort = nullptr;
    stream.close();
  }
  if (res.status >= 400)
    throw WsError("HTTP error " + std::to_string(res.status) , WsError::Kind::http);
  co_return res;
}

}  // namespace ovra::ws
