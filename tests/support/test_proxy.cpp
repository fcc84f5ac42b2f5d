/*
 * Runs a small proxy on loopback that turns an accepted client into a tunnel to the target it asks
 * for. An acceptor thread hands each connection it admits to a worker thread, which does the
 * CONNECT or SOCKS5 handshake, dials the target and relays bytes until both directions have ended.
 * Workers record targets, refusals and byte counts under one mutex, and the getters for these take
 * the same mutex. Shutdown depends on the list of open sockets: the destructor shuts them down to
 * wake blocked workers and then joins the threads.
 */
#include "tests/support/test_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/random.hpp"

namespace ovra::test {
namespace {

using Clock = std::chrono::steady_clock;

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into a
// false result instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

// False also when the stream ends partway through. With n = 0 it succeeds without reading, which
// the SOCKS code needs for an empty password.
bool recv_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, out, n, 0);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The TCP connection to the target, or -1.
int dial(const std::string& host, int port) {
  std::string address = host;
  if (address.size() > 8 && address.compare(address.size() - 8, 8, ".invalid") == 0) address = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // Tries the resolved addresses in order and stops at the first that connects; a failed socket is
  // closed and fd reset to -1 so that the loop goes on.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// "host:port" (or "[v6]:port") split; port 0 when malformed.
std::pair<std::string, int> split_host_port(const std::string& s) {
  // The last colon separates the port, so "[::1]:443" splits into "[::1]" and 443, and the
  // brackets are then removed to give "::1", the form getaddrinfo takes.
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return {s, 0};
  std::string host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    port = std::stoi(s.substr(colon + 1));
  } catch (...) {
    port = 0;
  }
  return {host, port};
}

std::string lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Options, listen_fd and port are set before the acceptor starts and do not change afterwards, so
// the threads read them without the lock.
struct TestProxy::Impl {
  Options options;
  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;
  // Atomic because the acceptor and the relay loops poll it without holding mu.
  std::atomic<bool> stopping{false};

  // Guards the lists and counters below. It is not held during relaying or dialling, so one slow
  // tunnel does not hold up the others.
  mutable std::mutex mu;
  std::vector<std::string> targets;
  // Counts failed authentication as well as connections beyond kMaxConnections.
  std::size_t refused = 0;
  std::size_t bytes = 0;
  std::vector<int> open_fds;  // every socket of a running connection, shut down at the end
  // Finished threads stay here until the destructor joins them; running, not the size of this
  // list, is what the connection limit looks at.
  std::vector<std::thread> workers;
  std::size_t running = 0;

  void track(int fd) {
    std::lock_guard lock(mu);
    open_fds.push_back(fd);
  }
  void close_fd(int fd) {
    {
      std::lock_guard lock(mu);
      // The number leaves the list before the close, because the system may give a closed
      // descriptor's number to a new socket at once, and a late erase would then remove that
      // socket's entry.
      std::erase(open_fds, fd);
    }
    ::close(fd);
  }
  void note_target(const std::string& t) {
    std::lock_guard lock(mu);
    targets.push_back(t);
  }
  void note_refused() {
    std::lock_guard lock(mu);
    ++refused;
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Checked straight after accept4 returns, since the destructor sets the flag and then shuts
      // the listening socket down to wake this call.
      if (stopping.load()) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      // Held until the worker is stored, so the limit check, the count, the socket list and the
      // thread list change together. A worker that finishes early waits in close_fd for this lock.
      std::lock_guard lock(mu);
      if (running >= kMaxConnections) {
        ++refused;
        ::close(fd);
        continue;
      }
      ++running;
      open_fds.push_back(fd);
      workers.emplace_back([this, fd] {
        serve(fd);
        close_fd(fd);
        std::lock_guard l(mu);
        --running;
      });
    }
  }

  // The request head of an HTTP client ("" when the client went away or
  // sent too much); `extra` gets the bytes after it.
  static std::string read_head(int fd, std::string& extra) {
    std::string buf;
    char chunk[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      // Checked before each read, so the buffer can pass 64 KiB by at most one 4096-byte chunk.
      if (buf.size() > 64 * 1024) return "";
      const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
      if (r <= 0) return "";
      buf.append(chunk, static_cast<std::size_t>(r));
    }
    const auto end = buf.find("\r\n\r\n") + 4;
    // A client may send tunnel data right behind its request. Those bytes have already left the
    // socket, so they are handed to relay, or they would be lost.
    extra = buf.substr(end);
    return buf.substr(0, end);
  }

  // The target as if it were far away: its TCP handshake takes a round trip.
  int dial_far(const std::string& host, int port) {
    // The handshake costs one round trip, which is two one-way delays: 50 ms each way makes the
    // client wait 100 ms before the dial.
    if (options.one_way_delay.count() > 0) std::this_thread::sleep_for(2 * options.one_way_delay);
    return dial(host, port);
  }

  bool credentials_ok(const std::string& user, const std::string& password) const {
    // An empty user in the options admits everyone, whatever password is set there.
    return options.user.empty() || (user == options.user && password == options.password);
  }

  void serve(int client) {
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options.kind == Kind::socks5) serve_socks(client);
    else serve_http(client);
  }

  void serve_http(int client) {
    std::string extra;
    std::string head = read_head(client, extra);
    if (head.empty()) return;
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    // Testing after both searches is fine: when sp1 is npos, sp1 + 1 wraps to 0 and the second
    // search finds nothing either.
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);

    // The credentials, if any.
    std::string auth;
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      const auto e = head.find("\r\n", pos);
      // An empty line (e == pos) marks the end of the header fields.
      if (e == std::string::npos || e == pos) break;
      const std::string field = head.substr(pos, e - pos);
      pos = e + 2;
      const auto colon = field.find(':');
      const std::string name = lower(field.substr(0, colon));
      std::string value = colon == std::string::npos ? "" : field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // If the field is repeated, the last one counts.
      if (name == "proxy-authorization") auth = value;
    }
    if (!options.user.empty()) {
      std::string decoded;
      bool ok = auth.rfind("Basic ", 0) == 0 && random::base64_decode(auth.substr(6), decoded);
      // Splits at the first colon, so the password may contain more: "u:a:b" gives user "u" and
      // password "a:b".
      const auto colon = decoded.find(':');
      ok = ok && colon != std::string::npos && credentials_ok(decoded.substr(0, colon), decoded.substr(colon + 1));
      if (!ok) {
        note_refused();
        send_all(client,
                 "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                 "Content-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
    }

    if (method == "CONNECT") {
      const auto [host, port] = split_host_port(target);
      // A malformed target has port 0 and gets the 502 answer without a dial.
      const int upstream = port > 0 ? dial_far(host, port) : -1;
      if (upstream < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      track(upstream);
      // Noted before the 200 goes out, so a client that has its tunnel already finds the target in
      // targets().
      note_target(target);
      if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) relay(client, upstream, extra);
      close_fd(upstream);
      return;
    }

    // The program tunnels everything; a forwarded request is not expected.
    send_all(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

  void serve_socks(int client) {
    unsigned char hello[2];
    if (!recv_exact(client, reinterpret_cast<char*>(hello), 2) || hello[0] != 5) return;
    std::string methods(hello[1], '\0');
    if (!recv_exact(client, methods.data(), methods.size())) return;
    // Method 0 is no authentication and 2 is user name and password. A client that offers both is
    // given the one the options call for; one that doesn't offer it is refused with 0xff.
    const char wanted = options.user.empty() ? 0x00 : 0x02;
    if (methods.find(wanted) == std::string::npos) {
      note_refused();
      send_all(client, std::string("\x05\xff", 2));
      return;
    }
    if (!send_all(client, std::string{'\x05', wanted})) return;
    if (wanted == 0x02) {
      unsigned char v[2];
      if (!recv_exact(client, reinterpret_cast<char*>(v), 2)) return;
      std::string user(v[1], '\0');
      if (!recv_exact(client, user.data(), user.size())) return;
      unsigned char plen;
      if (!recv_exact(client, reinterpret_cast<char*>(&plen), 1)) return;
      std::string password(plen, '\0');
      if (!recv_exact(client, password.data(), password.size())) return;
      if (!credentials_ok(user, password)) {
        note_refused();
        send_all(client, std::string("\x01\x01", 2));
        return;
      }
      if (!send_all(client, std::string("\x01\x00", 2))) return;
    }
    unsigned char req[4];
    if (!recv_exact(client, reinterpret_cast<char*>(req), 4) || req[0] != 5) return;
    std::string host;
    if (req[3] == 1 || req[3] == 4) {
      // Address type 1 is IPv4 with 4 bytes, 4 is IPv6 with 16, and 3 is a name preceded by its
      // length byte.
      const std::size_t n = req[3] == 1 ? 4 : 16;
      unsigned char raw[16];
      if (!recv_exact(client, reinterpret_cast<char*>(raw), n)) return;
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(req[3] == 1 ? AF_INET : AF_INET6, raw, text, sizeof text);
      host = text;
    } else if (req[3] == 3) {
      unsigned char len;
      if (!recv_exact(client, reinterpret_cast<char*>(&len), 1)) return;
      host.assign(len, '\0');
      if (!recv_exact(client, host.data(), host.size())) return;
    } else {
      return;
    }
    unsigned char p[2];
    if (!recv_exact(client, reinterpret_cast<char*>(p), 2)) return;
    // Network byte order: the bytes 0x01 0xBB give 256 + 187 = 443.
    const int port = (p[0] << 8) | p[1];
    // The explicit length keeps the zero bytes; without it the string would end after the first
    // two.
    const std::string failure("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    // Only command 1 (connect) is served. The check comes after the address and port have been
    // read, so the whole request is consumed before the answer.
    if (req[1] != 1) {
      send_all(client, std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      return;
    }
    const int upstream = dial_far(host, port);
    if (upstream < 0) {
      send_all(client, failure);
      return;
    }
    track(upstream);
    // A colon in the host means IPv6, so "::1" with port 443 is recorded as "[::1]:443", in the
    // same form as a CONNECT target.
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    note_target(shown + ":" + std::to_string(port));
    // No early data here: recv_exact takes just the handshake bytes, and whatever follows is still
    // in the socket for relay to read.
    if (send_all(client, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))) relay(client, upstream, "");
    close_fd(upstream);
  }

  // Copies both ways until both directions have ended (a half-closed side
  // may still be answering); with a delay, every chunk waits its turn in a
  // queue of its direction.
  void relay(int client, int upstream, const std::string& early) {
    struct Pending {
      Clock::time_point due;
      std::string data;
    };
    struct Direction {
      int from;
      int to;
      bool reading = true;
      bool shut = false;
      std::deque<Pending> queue;
    };
    Direction dirs[2] = {{client, upstream}, {upstream, client}};
    if (!early.empty()) dirs[0].queue.push_back({Clock::now() + options.one_way_delay, early});
    char chunk[16384];
    while (!stopping.load()) {
      for (auto& d : dirs) {
        // Looking at the front is enough: each chunk gets the same delay on a steady clock, so due
        // times never decrease along the queue.
        while (!d.queue.empty() && d.queue.front().due <= Clock::now()) {
          if (!send_all(d.to, d.queue.front().data)) return;
          {
            std::lock_guard lock(mu);
            bytes += d.queue.front().data.size();
          }
          d.queue.pop_front();
        }
        // The end of stream is passed on only once the queue is empty, so delayed data still
        // arrives before it.
        if (!d.reading && d.queue.empty() && !d.shut) {
          ::shutdown(d.to, SHUT_WR);
          d.shut = true;
        }
      }
      if (dirs[0].shut && dirs[1].shut) return;
      pollfd fds[2];
      Direction* of[2];
      nfds_t n = 0;
      // The cap of 100 ms makes an idle tunnel look at stopping regularly.
      int wait_ms = 100;
      for (auto& d : dirs) {
        // A direction that has ended is left out, because its socket would stay readable and make
        // poll return at once every time. The of array maps the remaining entries back to their
        // directions.
        if (d.reading) {
          fds[n] = {d.from, POLLIN, 0};
          of[n++] = &d;
        }
        if (!d.queue.empty()) {
          // The cast rounds down, so 1 ms is added to wake after the due time: 2.6 ms left becomes
          // 2, then a wait of 3. Overdue chunks give a wait of 0.
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d.queue.front().due - Clock::now());
          wait_ms = std::max(0, std::min(wait_ms, static_cast<int>(left.count()) + 1));
        }
      }
      ::poll(fds, n, wait_ms);
      for (nfds_t i = 0; i < n; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        Direction& d = *of[i];
        const ssize_t r = ::recv(d.from, chunk, sizeof chunk, 0);
        if (r < 0) return;
        if (r == 0) {
          d.reading = false;
          continue;
        }
        // Writing directly can't overtake early data: without a delay that data is due at once and
        // goes out at the top of the first pass, before the first read.
        if (options.one_way_delay.count() == 0) {
          if (!send_all(d.to, chunk, static_cast<std::size_t>(r))) return;
          std::lock_guard lock(mu);
          bytes += static_cast<std::size_t>(r);
        } else {
          d.queue.push_back({Clock::now() + options.one_way_delay, std::string(chunk, static_cast<std::size_t>(r))});
        }
      }
    }
  }
};

TestProxy::TestProxy(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding with port 0 lets the system choose a free port, which getsockname then reads back into
  // addr. The socket is listening before the constructor returns, so clients can connect straight
  // away.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("test proxy: cannot listen on 127.0.0.1");
  }
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  // Started last, since the loop uses listen_fd. The raw pointer stays valid because the
  // destructor joins this thread before impl_ is released.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

TestProxy::~TestProxy() {
  // Set before the shutdown, so that the woken acceptor sees it and leaves. Once the acceptor is
  // joined, no further worker can appear and the list taken below is complete.
  impl_->stopping.store(true);
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // Shut down rather than closed: this wakes workers blocked on a socket, while each worker
    // still closes its own descriptors.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  // Joined without the lock, because each worker takes mu on its way out and would otherwise wait
  // forever.
  for (auto& t : workers) t.join();
}

int TestProxy::port() const { return impl_->port; }

std::string TestProxy::url(const std::string& user, const std::string& password, bool resolve_here) const {
  // With socks5h the client leaves name resolution to the proxy; with socks5 it resolves the name
  // itself. resolve_here has no effect for HTTP.
  std::string scheme = impl_->options.kind == Kind::http ? "http://" : (resolve_here ? "socks5://" : "socks5h://");
  const std::string creds = user.empty() && password.empty() ? "" : user + ":" + password + "@";
  return scheme + creds + "127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> TestProxy::targets() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, as workers may append at any time.
  return impl_->targets;
}

bool TestProxy::saw_target_port(int port) const {
  // The colon keeps port 80 from matching a target such as "host:8080".
  const std::string suffix = ":" + std::to_string(port);
  for (const auto& t : targets())
    if (t.size() > suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
  return false;
}

std::size_t TestProxy::refused() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refused;
}

std::size_t TestProxy::bytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bytes;
}

}  // namespace ovra::test
