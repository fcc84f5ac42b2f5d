/*
 * Runs an in-process HTTP server that plays a bot messaging service from scripted replies. One
 * handler serves the four routes: it records the request, wakes waiters, runs the observer, picks
 * a reply through take_reply, puts a sendmessage through the text limits, then drops, delays,
 * stalls or answers. Test threads and server workers share the queues, defaults, records and
 * counters under mu_. cv_ carries news both ways: pushes, releases and shutdown to held requests,
 * arrivals to wait_for. mu_ is not recursive, so the helpers that lock it must be called with it
 * released.
 */
#include "tests/fake_ilink/fake_ilink.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "tests/support/http_server.hpp"

namespace ovra::test {

namespace {

// Code points of UTF-8 text (continuation bytes not counted).
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the top bits 10, so what is counted is the first byte of a character:
  // "é" (C3 A9) adds 1.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The first `n` code points of `s`.
std::string first_code_points(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cut falls on the first byte of character n + 1, so no character is split. For "aéb" and
    // n = 2, 'a' and C3 raise seen to 2, A9 is passed over, and 'b' at index 3 returns "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because this form of std::equal reads as many characters of
  // b as a has. The casts keep bytes above 0x7F from reaching tolower as negative values, which is
  // undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Closes this process's server side of the connection from 127.0.0.1:`peer_port`
// to `local_port` without a word. cpp-httplib gives a handler no socket, so it
// is found by its addresses; /dev/null takes over its descriptor, so that the
// server's own late write and close fail quietly instead of raising SIGPIPE
// or touching a descriptor reused meanwhile.
bool close_without_answer(int local_port, int peer_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool done = false;
  while (const dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // atoi turns "." and ".." into 0, so this also skips them, along with the standard streams and
    // the descriptor that readdir is using.
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_in self{}, peer{};
    socklen_t self_len = sizeof self, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 || self.sin_family != AF_INET) continue;
    // A listening socket has no peer and drops out here.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    // Both ports must match: accepted connections share the local port, and a client socket in
    // this same process has the two ports the other way round.
    if (ntohs(self.sin_port) != local_port || ntohs(peer.sin_port) != peer_port) continue;
    shutdown(fd, SHUT_RDWR);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      // dup2 closes the socket and puts /dev/null under the same number in one step, so no other
      // thread can be given that number in between.
      dup2(null_fd, fd);
      close(null_fd);
    }
    done = true;
    break;
  }
  closedir(dir);
  return done;
}

}  // namespace

IlinkReply IlinkReply::dropped() {
  IlinkReply r;
  r.drop = true;
  r.body.clear();
  return r;
}

IlinkReply IlinkReply::json(const Json& value, int status) {
  IlinkReply r;
  r.status = status;
  r.body = json::dump_compact(value);
  return r;
}

IlinkReply IlinkReply::raw(std::string body, int status) {
  IlinkReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

IlinkReply IlinkReply::error(int status, std::string body) {
  IlinkReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

IlinkReply IlinkReply::stalled() {
  IlinkReply r;
  r.stall = true;
  return r;
}

IlinkReply IlinkReply::updates(Json msgs, std::string cursor, int ret) {
  Json body = Json::object();
  body["ret"] = ret;
  body["msgs"] = std::move(msgs);
  body["get_updates_buf"] = std::move(cursor);
  return json(body);
}

std::string IlinkRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return "";
}

bool IlinkRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

std::string IlinkRequest::param(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

Json IlinkRequest::json() const {
  auto v = json::parse(body);
  return v ? std::move(*v) : Json();
}

Json FakeIlinkService::text_message(std::string_view from_user_id, std::string_view context_token,
                                    std::string_view text) {
  Json item = Json::object();
  item["type"] = 1;
  item["text_item"] = Json::object({{"text", std::string(text)}});
  Json m = Json::object();
  m["from_user_id"] = std::string(from_user_id);
  m["to_user_id"] = "bot@im.bot";
  m["message_type"] = 1;
  m["item_list"] = Json::array({item});
  m["context_token"] = std::string(context_token);
  return m;
}

FakeIlinkService::FakeIlinkService() : server_(std::make_unique<httplib::Server>()) {
  defaults_[std::string(kGetUpdates)] = IlinkReply::json(Json::object({{"ret", 0}, {"msgs", Json::array()}}));
  defaults_[std::string(kSendMessage)] = IlinkReply::json(Json::object({{"ret", 0}}));
  defaults_[std::string(kGetBotQrcode)] = IlinkReply::json(Json::object(
      {{"ret", 0}, {"qrcode", "fake-qrcode"}, {"qrcode_img_content", "https://example.invalid/qr/fake-qrcode"}}));
  defaults_[std::string(kGetQrcodeStatus)] = IlinkReply::json(Json::object({{"status", "wait"}}));

  // Held long polls, stalls and every answer being sent each keep a worker
  // busy; a channel answering many messages at once must never queue here.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kFakeServerWorkers); };

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    IlinkRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    const auto q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
    rec.body = req.body;
    const std::string path = req.path;
    std::function<void(const IlinkRequest&)> observer;
    {
      // The record and both counters change under one lock, so a thread woken by wait_for also
      // finds the request in requests(), subject to the record limit. The observer is copied here
      // so that it can be called after the lock is released.
      std::lock_guard lock(mu_);
      observer = observer_;
      requests_.push_back(rec);
      if (record_limit_ > 0 && requests_.size() > record_limit_)
        requests_.erase(requests_.begin(), requests_.end() - static_cast<std::ptrdiff_t>(record_limit_));
      ++counts_[path];
      ++in_flight_[path];
    }
    cv_.notify_all();
    if (observer) observer(rec);

    bool queued = false;
    IlinkReply reply = take_reply(path, &queued);
    // Deliveries are recorded before any delay or stall, so delivered() can show a text whose
    // sender is still waiting for the answer. A dropped() reply has an empty body, which does not
    // count as accepted.
    if (path == kSendMessage) reply = send_message_reply(rec, std::move(reply), queued);
    if (reply.drop) {
      if (!close_without_answer(port_, req.remote_port)) res.status = 599;  // seen as a fault of the fake
      // This branch returns early, so it has to lower in_flight_ itself.
      std::lock_guard lock(mu_);
      --in_flight_[path];
      cv_.notify_all();
      return;
    }
    bool answer = true;
    if (reply.delay.count() > 0) answer = pause(reply.delay);
    if (answer && reply.stall) {
      // The limit is copied out because pause locks mu_ itself; calling it with the lock held
      // would deadlock.
      std::chrono::milliseconds limit;
      {
        std::lock_guard lock(mu_);
        limit = stall_limit_;
      }
      pause(limit);
    }
    // Also reached when a delay or stall ends, whether by time or by shutdown: a stalled() reply
    // then goes out as status 200 with an empty body.
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
    {
      std::lock_guard lock(mu_);
      // The library sends the response after the handler returns, so a count of 0 does not mean
      // the client has its answer yet.
      --in_flight_[path];
    }
    cv_.notify_all();
  };
  server_->Post(std::string(kGetUpdates), handler);
  server_->Post(std::string(kSendMessage), handler);
  server_->Get(std::string(kGetBotQrcode), handler);
  server_->Get(std::string(kGetQrcodeStatus), handler);

  // Comes after the defaults, the pool and the routes, so that the server is handed over fully set
  // up.
  runner_ = std::make_unique<LoopbackHttpServer>(*server_, "fake iLink service");
  port_ = runner_->port();
}

FakeIlinkService::~FakeIlinkService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Members are destroyed in reverse order of declaration, so without this reset the runner would
  // outlive mu_, cv_ and the queues the handler uses.
  runner_.reset();
}

std::string FakeIlinkService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeIlinkService::push(std::string_view path, IlinkReply reply) {
  {
    std::lock_guard lock(mu_);
    queues_[std::string(path)].push_back(std::move(reply));
  }
  // Waiters with different conditions share cv_, so notify_one could wake one that has no use for
  // the reply.
  cv_.notify_all();
}

void FakeIlinkService::drop_next(std::string_view path, std::size_t n) {
  {
    std::lock_guard lock(mu_);
    auto& q = queues_[std::string(path)];
    // With [A] queued and n = 2 the queue becomes [drop, drop, A]. A getupdates held at that
    // moment takes the first drop.
    for (std::size_t i = 0; i < n; ++i) q.push_front(IlinkReply::dropped());
  }
  cv_.notify_all();
}

void FakeIlinkService::push_updates(Json msgs, std::string cursor, int ret) {
  push(kGetUpdates, IlinkReply::updates(std::move(msgs), std::move(cursor), ret));
}

void FakeIlinkService::set_default(std::string_view path, IlinkReply reply) {
  std::lock_guard lock(mu_);
  defaults_[std::string(path)] = std::move(reply);
}

void FakeIlinkService::set_hold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  // A poll already being held keeps the deadline it started with.
  hold_ = hold;
}

void FakeIlinkService::release_held() {
  {
    std::lock_guard lock(mu_);
    ++releases_;
  }
  cv_.notify_all();
}

void FakeIlinkService::set_record_limit(std::size_t n) {
  std::lock_guard lock(mu_);
  record_limit_ = n;
}

void FakeIlinkService::on_request(std::function<void(const IlinkRequest&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void FakeIlinkService::set_stall_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  stall_limit_ = limit;
}

IlinkReply FakeIlinkService::send_message_reply(const IlinkRequest& rec, IlinkReply reply, bool queued) {
  Json body = rec.json();
  // Each level is checked before the next is read, so a malformed body gives an empty recipient
  // instead of an exception.
  std::string to = body.is_object() && body["msg"].is_object() && body["msg"]["to_user_id"].is_string()
                       ? body["msg"]["to_user_id"].get<std::string>()
                       : std::string();
  std::vector<std::string> texts;
  if (body.is_object() && body["msg"].is_object() && body["msg"]["item_list"].is_array()) {
    for (const auto& item : body["msg"]["item_list"])
      if (item.is_object() && item["text_item"].is_object() && item["text_item"]["text"].is_string())
        texts.push_back(item["text_item"]["text"].get<std::string>());
  }
  std::lock_guard lock(mu_);
  if (!queued) {
    for (auto& t : texts) {
      const std::size_t n = code_points(t);
      // One text above the limit refuses the whole message: delivered_ is filled further down, so
      // earlier items are not delivered either. With limits 2000 and 5000, a text of 5001
      // characters gets ret -2, one of 2500 is cut to 2000, and one of exactly 2000 passes whole.
      if (refuse_above_ > 0 && n > refuse_above_) return IlinkReply::json(Json::object({{"ret", -2}}));
      if (cut_above_ > 0 && n > cut_above_) t = first_code_points(t, cut_above_);
    }
  }
  const auto answer = json::parse(reply.body);
  // Queued replies are judged here too: one with another status, a body that is not JSON or a
  // non-zero ret delivers nothing, while one with ret 0 delivers the texts uncut.
  const bool accepted = reply.status == 200 && answer && answer->is_object() && answer->contains("ret") &&
                        (*answer)["ret"].is_number() && (*answer)["ret"] == 0;
  if (accepted)
    for (auto& t : texts) delivered_.emplace_back(to, std::move(t));
  return reply;
}

void FakeIlinkService::set_text_limits(std::size_t cut_above, std::size_t refuse_above) {
  std::lock_guard lock(mu_);
  cut_above_ = cut_above;
  refuse_above_ = refuse_above;
}

std::vector<std::string> FakeIlinkService::delivered(std::string_view to_user_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [to, text] : delivered_)
    if (to_user_id.empty() || to == to_user_id) out.push_back(text);
  return out;
}

IlinkReply FakeIlinkService::take_reply(const std::string& path, bool* queued) {
  std::unique_lock lock(mu_);
  // The reference stays valid while the wait below releases the lock, because map entries do not
  // move and no code erases them.
  auto& queue = queues_[path];
  if (path == kGetUpdates && queue.empty() && !stopping_) {
    // Each poll compares the counter with its own starting value, so one release frees all polls
    // held now and none that come later: a poll that began at 4 ends when it turns 5, and the next
    // begins at 5 and waits.
    const auto releases = releases_;
    // If two polls are held and one reply is pushed, both wake, the first takes it, and the other
    // finds the queue empty and waits on. Time-out, release and shutdown fall through to the
    // default.
    cv_.wait_for(lock, hold_, [&] { return stopping_ || !queue.empty() || releases_ != releases; });
  }
  if (!queue.empty()) {
    IlinkReply r = std::move(queue.front());
    queue.pop_front();
    if (queued) *queued = true;
    return r;
  }
  const auto it = defaults_.find(path);
  return it == defaults_.end() ? IlinkReply::error(404) : it->second;
}

bool FakeIlinkService::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The wait returns the condition's value, true when stopping, hence the negation. Once stopping_
  // is set, a pause ends at once.
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

std::vector<IlinkRequest> FakeIlinkService::requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  if (path.empty()) return requests_;
  std::vector<IlinkRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeIlinkService::count(std::string_view path) const {
  std::lock_guard lock(mu_);
  const auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

bool FakeIlinkService::wait_for(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The count runs from construction and does not fall, so an arrival before this call is not
  // missed. After three requests, n = 3 returns at once; waiting for the next one takes n = 4.
  return cv_.wait_for(lock, limit, [&] {
    const auto it = counts_.find(path);
    return it != counts_.end() && it->second >= n;
  });
}

std::size_t FakeIlinkService::in_flight(std::string_view path) const {
  std::lock_guard lock(mu_);
  const auto it = in_flight_.find(path);
  return it == in_flight_.end() ? 0 : it->second;
}

}  // namespace ovra::test
