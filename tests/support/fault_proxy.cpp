#include "tests/support/fault_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace ovra::test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kKeptConnections = 100'000;
constexpr std::size_t kKeptFaults = 10'000;
constexpr auto kArmedFor = std::chrono::seconds(2);
constexpr auto kTick = std::chrono::milliseconds(10);

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes with RST instead of FIN: unsent data is discarded.
void close_with_reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

int connect_target(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Loopback connects complete at once or fail at once.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_nonblocking(fd);
  return fd;
}

}  // namespace

struct FaultProxy::Impl {
  struct Chunk {
    Clock::time_point release;
    std::string bytes;
  };
  // One direction of a connection: bytes read from `from`, waiting for `to`.
  struct Flow {
    std::deque<Chunk> pending;
    std::size_t pending_bytes = 0;
    std::size_t front_sent = 0;  // of pending.front()
    bool eof = false;            // `from` ended; `to` is shut once flushed
    bool shut = false;
    Clock::time_point dropping_until{};
    Clock::time_point delaying_until{};
    std::chrono::milliseconds delay{0};
    bool cut_next = false;
    std::optional<std::uint64_t> cut_at;  // of `written`
    bool cut_with_reset = false;
    std::uint64_t written = 0;
  };
  struct Conn {
    ConnId id = 0;
    int client = -1;
    int server = -1;
    Clock::time_point stalled_until{};
    Flow up;    // client -> server
    Flow down;  // server -> client
    std::uint64_t delivered = 0;
  };

  explicit Impl(Options o) : options(std::move(o)), rng(options.seed.value_or(0)), random_on(options.seed.has_value()) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) throw std::runtime_error("fault proxy: socket failed");
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listener);
      throw std::runtime_error("fault proxy: cannot listen on 127.0.0.1");
    }
    port = ntohs(a.sin_port);
    set_nonblocking(listener);
    started = Clock::now();
    schedule_next(started);
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    stopping = true;
    thread.join();
  }

  void schedule_next(Clock::time_point now) {
    std::uniform_real_distribution<double> f(0.5, 1.5);
    next_fault = now + std::chrono::duration_cast<Clock::duration>(options.mean_interval * f(rng));
  }

  // ---- with mu held
  void record_delivered(Conn& c) {
    int outq = 0;
    if (c.client >= 0 && ::ioctl(c.client, SIOCOUTQ, &outq) == 0 && outq >= 0 &&
        static_cast<std::uint64_t>(outq) <= c.down.written)
      c.delivered = std::max(c.delivered, c.down.written - static_cast<std::uint64_t>(outq));
    auto& h = history[c.id];
    h.first = c.down.written;
    h.second = c.delivered;
  }

  void close_conn(Conn& c, bool reset) {
    record_delivered(c);
    for (int* fd : {&c.client, &c.server}) {
      if (*fd < 0) continue;
      if (reset) close_with_reset(*fd);
      else ::close(*fd);
      *fd = -1;
    }
    while (history.size() > kKeptConnections) history.erase(history.begin());
  }

  bool apply(Fault fault, Conn& c, Direction dir, std::chrono::milliseconds spell, Clock::time_point now) {
    Flow& f = dir == Direction::to_server ? c.up : c.down;
    switch (fault) {
      case Fault::reset: close_conn(c, true); break;
      case Fault::stall: c.stalled_until = now + spell; break;
      case Fault::delay:
        f.delaying_until = now + spell;
        f.delay = options.delay;
        if (spell.count() == 0)
          for (auto& ch : f.pending) ch.release = std::min(ch.release, now);
        break;
      case Fault::half_open: f.dropping_until = now + spell; break;
      case Fault::cut_short: f.cut_next = true; break;
    }
    // A spell of 0 lifts a fault; it is none itself.
    if (spell.count() > 0 || fault == Fault::reset || fault == Fault::cut_short) {
      ++fault_counts[static_cast<std::size_t>(fault)];
      log.push_back({std::chrono::system_clock::now(), c.id, fault, dir});
      if (log.size() > kKeptFaults) log.pop_front();
    }
    return true;
  }

  Conn* find(std::optional<ConnId> id) {
    for (auto it = conns.rbegin(); it != conns.rend(); ++it)
      if (it->client >= 0 && (!id || it->id == *id)) return &*it;
    return nullptr;
  }

  // TCP never leaves a hole in a stream: a direction that loses bytes
  // loses all that follow, so a random half-open lasts as long as its
  // connection (a NAT or firewall that forgot it).
  std::chrono::milliseconds spell_of(Fault kind) const {
    return kind == Fault::half_open ? std::chrono::hours(24 * 365) : options.spell;
  }

  void set_cut(Conn& c, Direction dir, std::uint64_t at, bool reset) {
    Flow& f = dir == Direction::to_server ? c.up : c.down;
    f.cut_at = at;
    f.cut_with_reset = reset;
    const Fault kind = reset ? Fault::reset : Fault::cut_short;
    ++fault_counts[static_cast<std::size_t>(kind)];
    log.push_back({std::chrono::system_clock::now(), c.id, kind, dir});
    if (log.size() > kKeptFaults) log.pop_front();
  }

  void random_fault(Clock::time_point now) {
    if (!random_on || options.kinds.empty() || now < next_fault) return;
    schedule_next(now);
    std::vector<Conn*> open;
    for (auto& c : conns)
      if (c.client >= 0) open.push_back(&c);
    const Fault kind = options.kinds[std::uniform_int_distribution<std::size_t>(0, options.kinds.size() - 1)(rng)];
    const Direction dir = std::bernoulli_distribution(0.5)(rng) ? Direction::to_client : Direction::to_server;
    // Short exchanges (an HTTP request) are rarely open when a fault is
    // due: it then waits for the next connection.
    if (open.empty()) armed = Armed{kind, dir, now};
    else
      apply(kind, *open[std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(rng)], dir, spell_of(kind), now);
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::size_t open = 0;
      for (const auto& c : conns) open += c.client >= 0;
      const int server = open < options.max_connections ? connect_target(options.target_port) : -1;
      if (server < 0) {
        close_with_reset(fd);
        ++refused_count;
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      set_nonblocking(fd);
      Conn c;
      c.id = ++last_id;
      c.client = fd;
      c.server = server;
      conns.push_back(std::move(c));
      ++accepted_count;
      // Only soon after it was due: a client that retries once a minute
      // must not meet every fault of the minute.
      const auto t = Clock::now();
      if (armed && random_on && t - armed->due <= kArmedFor)
        apply(armed->kind, conns.back(), armed->dir, spell_of(armed->kind), t);
      armed.reset();
      if (armed_cut) set_cut(conns.back(), armed_cut->dir, armed_cut->bytes, armed_cut->reset);
      armed_cut.reset();
    }
  }

  // Reads what `from` has for `f`. False when the connection must end with
  // a reset (a read error).
  bool read_side(int from, Flow& f, Clock::time_point now) {
    std::array<char, kReadChunk> buf;
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n == 0) {
      f.eof = true;
      return true;
    }
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (now < f.dropping_until) return true;  // half-open: gone
    Chunk ch;
    ch.release = now;
    if (now < f.delaying_until) ch.release = now + f.delay;
    if (!f.pending.empty()) ch.release = std::max(ch.release, f.pending.back().release);
    ch.bytes.assign(buf.data(), static_cast<std::size_t>(n));
    f.pending_bytes += ch.bytes.size();
    f.pending.push_back(std::move(ch));
    return true;
  }

  struct Written {
    std::uint64_t offset;
    std::string bytes;
  };
  enum class WriteEnd { ok, cut, failed };
  static WriteEnd cut_end(const Flow& f) { return f.cut_with_reset ? WriteEnd::failed : WriteEnd::cut; }
  // Writes what is due of `f` to `to`; pieces written to the client go to
  // `out` for the observer.
  WriteEnd write_side(int to, Flow& f, Clock::time_point now, std::vector<Written>* out) {
    while (!f.pending.empty() && f.pending.front().release <= now) {
      Chunk& ch = f.pending.front();
      std::size_t len = ch.bytes.size() - f.front_sent;
      if (f.cut_at && f.written >= *f.cut_at) return cut_end(f);
      if (f.cut_at) len = std::min<std::size_t>(len, *f.cut_at - f.written);
      const bool cut = f.cut_next;
      if (cut) len = std::max<std::size_t>(1, len / 2) - (len > 1 ? 0 : 1);
      ssize_t n = len == 0 ? 0 : ::send(to, ch.bytes.data() + f.front_sent, len, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return WriteEnd::ok;
        return WriteEnd::failed;
      }
      if (out != nullptr && n > 0)
        out->push_back({f.written, ch.bytes.substr(f.front_sent, static_cast<std::size_t>(n))});
      f.written += static_cast<std::uint64_t>(n);
      f.front_sent += static_cast<std::size_t>(n);
      if (cut) return WriteEnd::cut;
      if (f.cut_at && f.written >= *f.cut_at) return cut_end(f);
      if (f.front_sent < ch.bytes.size()) return WriteEnd::ok;
      f.pending_bytes -= ch.bytes.size();
      f.front_sent = 0;
      f.pending.pop_front();
    }
    if (f.pending.empty() && f.eof && !f.shut) {
      ::shutdown(to, SHUT_WR);
      f.shut = true;
    }
    return WriteEnd::ok;
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Conn*, int>> owners;  // index into conns; 0 client, 1 server
    while (!stopping) {
      const auto now = Clock::now();
      std::vector<Written> seen;
      std::vector<ConnId> seen_conn;
      std::function<void(ConnId, std::uint64_t, std::string_view)> notify;
      {
        std::lock_guard g(mu);
        if (now - started >= options.lifetime) break;
        random_fault(now);
        fds.clear();
        owners.clear();
        fds.push_back({listener, POLLIN, 0});
        owners.push_back({nullptr, 0});
        for (auto& c : conns) {
          if (c.client < 0) continue;
          record_delivered(c);
          if (now < c.stalled_until) continue;
          short ce = 0, se = 0;
          if (!c.up.eof && c.up.pending_bytes < options.buffer_limit) ce |= POLLIN;
          if (!c.down.eof && c.down.pending_bytes < options.buffer_limit) se |= POLLIN;
          if (!c.up.pending.empty() && c.up.pending.front().release <= now) se |= POLLOUT;
          if (!c.down.pending.empty() && c.down.pending.front().release <= now) ce |= POLLOUT;
          fds.push_back({c.client, ce, 0});
          owners.push_back({&c, 0});
          fds.push_back({c.server, se, 0});
          owners.push_back({&c, 1});
        }
      }
      ::poll(fds.data(), fds.size(), static_cast<int>(kTick.count()));
      {
        std::lock_guard g(mu);
        const auto t = Clock::now();
        if (fds[0].revents & POLLIN) accept_all();
        for (std::size_t i = 1; i < fds.size(); ++i) {
          Conn& c = *owners[i].first;
          if (c.client < 0 || fds[i].revents == 0) continue;
          const bool is_client = owners[i].second == 0;
          Flow& in = is_client ? c.up : c.down;
          if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) {
            if (!in.eof && !read_side(is_client ? c.client : c.server, in, t)) {
              close_conn(c, true);
              continue;
            }
          }
        }
        // Writes of everything due, also chunks whose delay ran out.
        for (auto& c : conns) {
          if (c.client < 0 || t < c.stalled_until) continue;
          std::vector<Written> out;
          const WriteEnd up = write_side(c.server, c.up, t, nullptr);
          const WriteEnd down = up == WriteEnd::ok ? write_side(c.client, c.down, t, &out) : up;
          for (auto& w : out) {
            seen.push_back(std::move(w));
            seen_conn.push_back(c.id);
          }
          if (up == WriteEnd::failed || down == WriteEnd::failed) close_conn(c, true);
          else if (up == WriteEnd::cut || down == WriteEnd::cut) close_conn(c, false);
          else if (c.up.shut && c.down.shut) close_conn(c, false);
        }
        conns.erase(std::remove_if(conns.begin(), conns.end(), [](const Conn& c) { return c.client < 0; }),
                    conns.end());
        if (!seen.empty()) notify = observer;
      }
      if (notify)
        for (std::size_t i = 0; i < seen.size(); ++i) notify(seen_conn[i], seen[i].offset, seen[i].bytes);
    }
    std::lock_guard g(mu);
    // The listener goes first: a client that sees its connection reset may
    // try again at once and must be refused, not queued in the backlog.
    ::close(listener);
    listener = -1;
    for (auto& c : conns)
      if (c.client >= 0) close_conn(c, true);
    conns.clear();
  }

  Options options;
  std::mt19937 rng;
  int listener = -1;
  std::uint16_t port = 0;
  Clock::time_point started;
  std::atomic<bool> stopping{false};
  std::function<void(ConnId, std::uint64_t, std::string_view)> observer;

  mutable std::mutex mu;
  bool random_on;
  Clock::time_point next_fault;
  struct Armed {
    Fault kind;
    Direction dir;
    Clock::time_point due;
  };
  std::optional<Armed> armed;  // for the next connection
  struct ArmedCut {
    std::uint64_t bytes;
    Direction dir;
    bool reset;
  };
  std::optional<ArmedCut> armed_cut;  // for the next connection
  std::deque<Conn> conns;  // stable addresses while the loop holds pointers
  ConnId last_id = 0;
  std::size_t accepted_count = 0;
  std::size_t refused_count = 0;
  std::array<std::size_t, kFaultKinds> fault_counts{};
  std::deque<FaultRecord> log;
  std::map<ConnId, std::pair<std::uint64_t, std::uint64_t>> history;  // forwarded, delivered
  std::thread thread;  // last: started once everything else is in place
};

FaultProxy::FaultProxy(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FaultProxy::~FaultProxy() = default;

std::uint16_t FaultProxy::port() const { return impl_->port; }
std::string FaultProxy::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

bool FaultProxy::inject(Fault fault, std::optional<ConnId> conn, Direction dir,
                        std::optional<std::chrono::milliseconds> spell) {
  std::lock_guard g(impl_->mu);
  Impl::Conn* c = impl_->find(conn);
  if (c == nullptr) return false;
  return impl_->apply(fault, *c, dir, spell.value_or(impl_->options.spell), Clock::now());
}

bool FaultProxy::cut_after(std::uint64_t bytes, Direction dir, bool reset, std::optional<ConnId> conn) {
  std::lock_guard g(impl_->mu);
  if (!conn) {
    impl_->armed_cut = Impl::ArmedCut{bytes, dir, reset};
    return true;
  }
  Impl::Conn* c = impl_->find(conn);
  if (c == nullptr) return false;
  const Impl::Flow& f = dir == Direction::to_server ? c->up : c->down;
  impl_->set_cut(*c, dir, f.written + bytes, reset);
  return true;
}

void FaultProxy::set_random(bool on) {
  std::lock_guard g(impl_->mu);
  impl_->random_on = on && impl_->options.seed.has_value();
}

std::vector<FaultProxy::ConnId> FaultProxy::open_connections() const {
  std::lock_guard g(impl_->mu);
  std::vector<ConnId> out;
  for (const auto& c : impl_->conns)
    if (c.client >= 0) out.push_back(c.id);
  return out;
}

std::size_t FaultProxy::accepted() const {
  std::lock_guard g(impl_->mu);
  return impl_->accepted_count;
}
std::size_t FaultProxy::refused() const {
  std::lock_guard g(impl_->mu);
  return impl_->refused_count;
}
std::size_t FaultProxy::faults(Fault kind) const {
  std::lock_guard g(impl_->mu);
  return impl_->fault_counts[static_cast<std::size_t>(kind)];
}
std::size_t FaultProxy::faults() const {
  std::lock_guard g(impl_->mu);
  std::size_t n = 0;
  for (auto f : impl_->fault_counts) n += f;
  return n;
}

std::vector<FaultProxy::FaultRecord> FaultProxy::fault_log() const {
  std::lock_guard g(impl_->mu);
  return {impl_->log.begin(), impl_->log.end()};
}

std::uint64_t FaultProxy::forwarded_to_client(ConnId conn) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->history.find(conn);
  return it == impl_->history.end() ? 0 : it->second.first;
}
std::uint64_t FaultProxy::delivered_to_client(ConnId conn) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->history.find(conn);
  return it == impl_->history.end() ? 0 : it->second.second;
}

void FaultProxy::on_to_client(std::function<void(ConnId, std::uint64_t, std::string_view)> observer) {
  std::lock_guard g(impl_->mu);
  impl_->observer = std::move(observer);
}

const char* FaultProxy::name(Fault fault) {
  switch (fault) {
    case Fault::reset: return "reset";
    case Fault::stall: return "stall";
    case Fault::delay: return "delay";
    case Fault::half_open: return "half_open";
    case Fault::cut_short: return "cut_short";
  }
  return "?";
}

}  // namespace ovra::test
