/*
 * Opens the TCP connection a WebSocket or HTTP exchange then runs on. A coroutine asks for the
 * proxy first: if there is one, a worker thread drives libcurl while the coroutine polls a shared
 * job for the finished descriptor; otherwise the name is resolved, the addresses are reordered and
 * tried one after another. Cancelling sets a flag that stays set and aborts whatever is pending,
 * so the coroutine checks that flag after each stage to tell a cancel from an ordinary failure. An
 * opener that was cancelled cannot open again.
 */
#include "common/ws_connect.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/proxy.hpp"
#include "common/threads.hpp"
#include "common/ws.hpp"

namespace ovra::ws::detail {
namespace {

using boost::system::error_code;

std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

std::string endpoint_text(const tcp::endpoint& ep) {
  const std::string a = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(ep.port());
}

// A tunnel opened on a worker thread. Whoever lets go of it last closes a
// socket nobody took (the opening was abandoned meanwhile).
struct TunnelJob {
  std::atomic<bool> done{false};
  std::atomic<bool> cancel{false};
  // Owned by the job while it is not negative; written by the worker before `done` is set, read by
  // the coroutine only afterwards.
  int fd = -1;
  std::string error;
  ~TunnelJob() {
    if (fd >= 0) ::close(fd);
  }
};

// The worker's stack: libcurl's connect path, name lookup included.
constexpr std::size_t kTunnelStack = 256 * 1024;

}  // namespace

std::vector<tcp::endpoint> order_addresses(std::vector<tcp::endpoint> addresses, bool prefer_ipv4) {
  if (addresses.empty()) return addresses;
  std::vector<tcp::endpoint> v4, v6;
  for (const auto& a : addresses) (a.address().is_v4() ? v4 : v6).push_back(a);
  // The preference counts only if there is an IPv4 address at all. For the resolver's order A6,
  // B6, C4 the result is C4, A6, B6 with the preference and A6, C4, B6 without it.
  const bool v4_first = prefer_ipv4 ? !v4.empty() : addresses.front().address().is_v4();
  auto& first = v4_first ? v4 : v6;
  auto& second = v4_first ? v6 : v4;
  std::vector<tcp::endpoint> out;
  out.reserve(addresses.size());
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

int open_tunnel(const std::string& proxy_url, const std::string& host, const std::string& port,
                std::chrono::milliseconds timeout, const std::atomic<bool>& cancel, std::string& error) {
  // Several workers may get here at once, and libcurl's global setup must run once before any
  // handle is made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string shown = "proxy " + proxy::describe_proxy(proxy_url);
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    error = "could not create a handle for the " + shown;
    return -1;
  }
  // Starts out empty so that the error path can tell whether libcurl wrote a message, and falls
  // back to the generic text for the code if not.
  char errbuf[CURL_ERROR_SIZE] = {};
  // libcurl speaks to the proxy only (CONNECT or SOCKS5) and stops once the
  // connection to the target stands; TLS and the upgrade are ours. Plain
  // http targets get a CONNECT tunnel too, never a forwarded request.
  const std::string target = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port + "/";
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");  // the proxy was chosen already
  curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  // Keeps libcurl from using signals for its timeouts, since this runs on a worker of a threaded
  // program.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // At least 1 ms, because libcurl reads 0 as its own long default and not as "no time left".
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, timeout.count())));
  curl_multi_add_handle(multi, easy);

  int fd = -1;
  bool finished = false;
  CURLcode code = CURLE_OK;
  while (!finished) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        code = msg->data.result;
      }
    }
    if (finished) break;
    // Looked at once per turn, and the poll below sleeps 50 ms at most, so a cancel is noticed
    // soon. A result that has already arrived wins over it. Relaxed order is enough: the flag
    // carries no other data.
    if (cancel.load(std::memory_order_relaxed)) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  // The descriptor is duplicated because the cleanup below closes libcurl's own; the copy keeps
  // the connection open and belongs to the caller.
  if (finished && code == CURLE_OK) {
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) == CURLE_OK && s != CURL_SOCKET_BAD)
      fd = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) error = shown + ": the tunnel's socket could not be taken over";
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    error = "Operation canceled";
  } else {
    // Stays 0 if the proxy sent no HTTP answer, as with SOCKS5. A status is reported ahead of
    // libcurl's code because it names the reason: 403 gives "refused the tunnel", while 0 goes on
    // to the timeout and general cases.
    long connect_status = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    const std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
    if (connect_status == 407)
      error = shown + " refused the credentials (HTTP 407 Proxy Authentication Required)";
    else if (connect_status >= 300)
      error = fmt::format("{} refused the tunnel to {}:{} (HTTP {})", shown, host, port, connect_status);
    else if (code == CURLE_OPERATION_TIMEDOUT)
      error = fmt::format("{}: no tunnel to {}:{} within {} ({})", shown, host, port, ms_text(timeout), detail);
    else
      error = fmt::format("{} failed: {}", shown, detail);
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  return fd;
}

// Shared by the coroutine, the timer's handler and cancel(), so it lives until the last of them
// lets go. For a proxy only `tunnel` is used; the socket and timer stay idle.
struct TcpOpener::Attempt {
  explicit Attempt(const net::any_io_executor& ex) : socket(ex), timer(ex) {}
  tcp::socket socket;
  net::steady_timer timer;
  bool timed_out = false;
  bool over = false;
  std::shared_ptr<TunnelJob> tunnel;
};

void TcpOpener::cancel() {
  // Set before anything is aborted: connect_any() would otherwise take the closed socket for a
  // failed address and go on to the next.
  cancelled_ = true;
  resolver_.cancel();
  if (auto a = attempt_) {
    error_code ignored;
    a->socket.close(ignored);
    a->timer.cancel();
    if (a->tunnel) a->tunnel->cancel.store(true);
  }
}

net::awaitable<tcp::socket> TcpOpener::open(std::string scheme, std::string host, std::string port,
                                            std::chrono::milliseconds per_address, std::chrono::milliseconds budget) {
  if (cancelled_) throw WsError("Operation canceled");
  const std::string proxy_url = proxy::proxy_for(scheme, host);
  if (!proxy_url.empty()) {
    auto attempt = std::make_shared<Attempt>(ex_);
    auto job = std::make_shared<TunnelJob>();
    attempt->tunnel = job;
    attempt_ = attempt;
    // The job is shared and the strings are copied, since the worker may outlive this coroutine.
    start_detached(
        [job, proxy_url, host, port, budget] {
          job->fd = open_tunnel(proxy_url, host, port, budget, job->cancel, job->error);
          // Release pairs with the acquire load in the loop below, which makes `fd` and `error`
          // visible to the coroutine.
          job->done.store(true, std::memory_order_release);
        },
        kTunnelStack);
    // The worker is watched rather than made to post back: it may finish
    // after this loop has gone away.
    net::steady_timer poll(ex_);
    // The waits double up to a ceiling: 1, 2, 4, 8, 16, then 20 ms, so a quick tunnel is picked up
    // at once and a slow one costs few wakeups.
    auto step = std::chrono::milliseconds(1);
    while (!job->done.load(std::memory_order_acquire)) {
      poll.expires_after(step);
      error_code ec;
      co_await poll.async_wait(net::redirect_error(net::use_awaitable, ec));
      step = std::min(step * 2, std::chrono::milliseconds(20));
    }
    attempt_.reset();
    // If the tunnel was finished all the same, its descriptor is closed with the job.
    if (cancelled_) throw WsError("Operation canceled");
    if (job->fd < 0) throw WsError(job->error);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(job->fd, reinterpret_cast<sockaddr*>(&local), &len);
    tcp::socket socket(ex_);
    error_code ec;
    // The family is that of the connection to the proxy, read from the socket itself; the target's
    // may differ.
    socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), job->fd, ec);
    if (ec) throw WsError("the proxy's tunnel could not be used: " + ec.message());
    // The socket owns the descriptor from here on, so the job must not close it too. After a
    // failed assign the job still does.
    job->fd = -1;
    co_return socket;
  }

  error_code ec;
  auto results = co_await resolver_.async_resolve(host, port, net::redirect_error(net::use_awaitable, ec));
  if (cancelled_) throw WsError("Operation canceled");
  if (ec) throw WsError(ec.message());
  std::vector<tcp::endpoint> addresses;
  for (const auto& r : results) addresses.push_back(r.endpoint());
  co_return co_await connect_any(order_addresses(std::move(addresses), proxy::prefer_ipv4()), per_address, host);
}

net::awaitable<tcp::socket> TcpOpener::connect_any(std::vector<tcp::endpoint> addresses,
                                                   std::chrono::milliseconds per_address, const std::string& host) {
  error_code ec;
  // Holds the latest address's failure, which is what gets thrown at the end; this first text is
  // seen only when the list is empty.
  std::string failure = "no address for " + host;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    auto a = std::make_shared<Attempt>(ex_);
    attempt_ = a;
    a->socket.open(addresses[i].protocol(), ec);
    if (ec) {
      failure = ec.message();
      continue;
    }
    // The last address keeps whatever the caller's overall deadline leaves.
    if (i + 1 < addresses.size()) {
      // With three addresses and 5 s each, the first two take 10 s at most together.
      a->timer.expires_after(per_address);
      a->timer.async_wait([a](const error_code& e) {
        // Cancelling a timer cannot call back a handler that is already queued, so `over` keeps a
        // late one from closing a connected socket.
        if (e || a->over) return;
        a->timed_out = true;
        error_code ignored;
        a->socket.close(ignored);
      });
    }
    co_await a->socket.async_connect(addresses[i], net::redirect_error(net::use_awaitable, ec));
    a->over = true;
    a->timer.cancel();
    attempt_.reset();
    if (cancelled_) throw WsError("Operation canceled");
    if (!ec) co_return std::move(a->socket);
    // A timeout shows up as an aborted connect, so the flag is needed to report it as "no answer".
    failure = a->timed_out ? "no answer from " + endpoint_text(addresses[i]) + " within " + ms_text(per_address)
                           : ec.message();
  }
  throw WsError(failure);
}

}  // namespace ovra::ws::detail
