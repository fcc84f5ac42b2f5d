/*
 * Plays scripted HTTP answers to a client under test and keeps a record of what it asked. For a
 * GET, the handler registered in start() copies the request, picks a script through next_script(),
 * stores the record, and then sends a redirect, a whole body or a chunked stream. Streams run
 * after that handler has returned, so their progress lives in a shared StreamState. The mutex mu_
 * guards the queue, the records, the limits and the stream counters, while cv_ wakes both waiting
 * tests and pausing streams. Scripts and handlers should be in place before the client sends its
 * request.
 */
#include "tests/fake_chat/fake_chat.hpp"

#include <stdexcept>

#include <httplib.h>

#include "tests/support/http_server.hpp"

namespace ovra::test {

ChatScript ChatScript::sse(const std::vector<std::string>& data, std::string_view eol) {
  ChatScript s;
  // With the default eol, the text "Hi" becomes "data: Hi\n\n"; the second eol is the blank line
  // that ends an event.
  for (const auto& d : data) s.chunks.push_back({{}, "data: " + d + std::string(eol) + std::string(eol)});
  return s;
}

ChatScript ChatScript::lines(const std::vector<std::string>& raw, std::string_view eol) {
  ChatScript s;
  for (const auto& l : raw) s.chunks.push_back({{}, l + std::string(eol)});
  return s;
}

ChatScript ChatScript::body(std::string raw) {
  ChatScript s;
  s.chunks.push_back({{}, std::move(raw)});
  return s;
}

ChatScript ChatScript::error(int status, std::string raw_body) {
  ChatScript s;
  s.status = status;
  s.content_type = "text/plain; charset=utf-8";
  // An empty body adds no chunk, so the answer is a bare status with nothing in it.
  if (!raw_body.empty()) s.chunks.push_back({{}, std::move(raw_body)});
  return s;
}

ChatScript ChatScript::redirect(std::string location, int status) {
  ChatScript s;
  s.status = status;
  s.redirect_location = std::move(location);
  return s;
}

ChatScript& ChatScript::then(std::string bytes, std::chrono::milliseconds delay) {
  chunks.push_back({delay, std::move(bytes)});
  return *this;
}

ChatScript& ChatScript::pace(std::chrono::milliseconds delay) {
  // Only chunks already in the script change; one added later with then() keeps its own delay.
  for (auto& c : chunks) c.delay = delay;
  return *this;
}

ChatScript& ChatScript::then_drop() {
  ending = Ending::drop;
  return *this;
}

ChatScript& ChatScript::then_stall() {
  ending = Ending::stall;
  return *this;
}

std::string RecordedRequest::param(const std::string& name) const {
  const auto it = params.find(name);
  // When the name was sent more than once, this yields just one of its values.
  return it == params.end() ? "" : it->second;
}

std::vector<std::string> RecordedRequest::param_names() const {
  std::vector<std::string> names;
  std::size_t pos = 0;
  // For "a=1&b" the passes start at 0 and 4, give "a" and "b", and leave pos at 6, past the size
  // of 5. Because the test is <=, a trailing "&" still yields one last empty name. The separate
  // check for an empty query keeps it from yielding a name at all.
  while (pos <= query.size() && !query.empty()) {
    auto amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const auto part = query.substr(pos, amp - pos);
    names.push_back(part.substr(0, part.find('=')));
    pos = amp + 1;
  }
  return names;
}

std::optional<std::string> RecordedRequest::raw_param(const std::string& name) const {
  std::size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    auto amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const auto part = query.substr(pos, amp - pos);
    const auto eq = part.find('=');
    // The name is compared in its encoded form and the first match wins. A parameter without "="
    // gives "", which differs from nullopt for an absent one.
    if (part.substr(0, eq) == name) return eq == std::string::npos ? "" : part.substr(eq + 1);
    pos = amp + 1;
  }
  return std::nullopt;
}

// Progress of one streamed response, shared by the content provider and its release callback.
// `next` is the index of the chunk to send; `counted_end` makes sure active_ is lowered just once,
// whichever of the two sees the end first.
struct FakeChatService::StreamState {
  ChatScript script;
  std::size_t next = 0;
  bool counted_end = false;
};

FakeChatService::FakeChatService() : server_(std::make_unique<httplib::Server>()) { start(); }

FakeChatService::FakeChatService(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str())), tls_(true) {
  // Checked before start(), so a bad certificate or key throws before a runner exists.
  if (!server_->is_valid()) throw std::runtime_error("fake chat service: cannot load the TLS certificate or key");
  start();
}

void FakeChatService::start() {
  // Every open stream holds a worker; stalled ones hold theirs until the end.
  // Channels answer many messages at once, so the pool is sized for bursts.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kFakeServerWorkers); };
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    const auto q = req.target.find('?');
    // Taken from the target because req.params is already decoded: "/chat?prompt=a%20b" leaves
    // "prompt=a%20b" here.
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
    // Must run before the lock below, as next_script() takes mu_ itself, and before rec is moved
    // away. A handler therefore sees a request that is not yet in requests().
    ChatScript script = next_script(rec);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(rec));
      // With a limit of 3 and 4 records, the oldest one is erased.
      if (record_limit_ > 0 && requests_.size() > record_limit_)
        requests_.erase(requests_.begin(), requests_.end() - static_cast<std::ptrdiff_t>(record_limit_));
    }
    cv_.notify_all();

    // A redirect ignores the script's headers, chunks and ending.
    if (!script.redirect_location.empty()) {
      res.set_redirect(script.redirect_location, script.status);
      return;
    }
    res.status = script.status;
    for (const auto& [k, v] : script.headers) res.set_header(k, v);
    bool paced = false;
    for (const auto& c : script.chunks) paced = paced || c.delay.count() > 0;
    // Without pauses and with a normal ending, the chunks are joined and sent as one body. Such
    // answers never touch the active, finished or aborted counts; a test that relies on those
    // needs a delay or another ending.
    if (!paced && script.ending == ChatScript::Ending::finish) {
      std::string all;
      for (const auto& c : script.chunks) all += c.bytes;
      res.set_content(all, script.content_type);
      return;
    }
    // Shared ownership is needed because the library calls both lambdas after this handler has
    // returned.
    auto state = std::make_shared<StreamState>();
    state->script = std::move(script);
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    res.set_chunked_content_provider(
        state->script.content_type,
        [this, state](std::size_t, httplib::DataSink& sink) {
          // Settles the stream's counts and wakes waiters. A null counter lowers active_ without
          // recording a finish or an abort, as for a drop, a stall or a service stop. It locks
          // mu_, so callers must not hold it.
          auto end = [&](std::size_t FakeChatService::*counter) {
            std::lock_guard lock(mu_);
            if (counter != nullptr) ++(this->*counter);
            if (!state->counted_end) {
              state->counted_end = true;
              --active_;
            }
            cv_.notify_all();
          };
          auto& chunks = state->script.chunks;
          // Each call sends one chunk and returns true to be called again; the ending is reached
          // once `next` equals the number of chunks.
          if (state->next < chunks.size()) {
            const auto& c = chunks[state->next];
            if (c.delay.count() > 0 && !pause(c.delay)) {
              end(nullptr);
              return false;
            }
            if (!sink.write(c.bytes.data(), c.bytes.size())) {
              end(&FakeChatService::aborted_);
              return false;
            }
            ++state->next;
            return true;
          }
          switch (state->script.ending) {
            case ChatScript::Ending::finish:
              // Counted before done(), so a client that has read the complete body finds
              // finished_streams() already raised.
              end(&FakeChatService::finished_);
              sink.done();
              return true;
            case ChatScript::Ending::drop:
              end(nullptr);
              return false;
            case ChatScript::Ending::stall: {
              std::chrono::milliseconds limit;
              {
                std::lock_guard lock(mu_);
                // Copied under the lock and used after it, since pause() locks mu_ too.
                limit = stall_limit_;
              }
              pause(limit);
              end(nullptr);
              return false;
            }
          }
          return false;
        },
        [this, state](bool) {
          // The provider is not called again once the client is gone or the
          // server stops; settle the count here in that case.
          std::lock_guard lock(mu_);
          if (!state->counted_end) {
            state->counted_end = true;
            --active_;
            ++aborted_;
            cv_.notify_all();
          }
        });
  });
  // Built last: the worker pool and the route must be set before requests can arrive.
  runner_ = std::make_unique<LoopbackHttpServer>(*server_, "fake chat service");
  port_ = runner_->port();
}

// The flag is set under mu_ so that a pause between its check and its sleep cannot miss it. The
// runner is reset by hand because it is declared before mu_ and cv_; left to member destruction,
// it would outlive the mutex and condition variable that the request handlers use.
FakeChatService::~FakeChatService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  runner_.reset();
}

std::string FakeChatService::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeChatService::push(ChatScript script) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(script));
}

void FakeChatService::set_default(ChatScript script) {
  std::lock_guard lock(mu_);
  default_script_ = std::move(script);
}

void FakeChatService::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeChatService::set_record_limit(std::size_t n) {
  std::lock_guard lock(mu_);
  // Takes effect when the next request is recorded; older entries are not trimmed here.
  record_limit_ = n;
}

void FakeChatService::set_stall_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  // Read when a stall begins, so a stall already under way keeps its old limit.
  stall_limit_ = limit;
}

// Tries the queue, then the handler, then the default. The handler is copied and called without
// mu_, so it may itself call push() or other methods of this service. The default is returned as a
// copy and can answer again and again.
ChatScript FakeChatService::next_script(const RecordedRequest& rec) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      ChatScript s = std::move(queue_.front());
      queue_.pop_front();
      return s;
    }
    handler = handler_;
  }
  if (handler) {
    if (auto s = handler(rec)) return std::move(*s);
  }
  std::lock_guard lock(mu_);
  return default_script_;
}

bool FakeChatService::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for returns the value of stopping_ at the end, hence the negation. Notifications meant
  // for other waiters only cause a recheck and do not cut the pause short.
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

std::vector<RecordedRequest> FakeChatService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeChatService::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeChatService::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts the records still kept, so n must not exceed a record limit that is in force.
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::size_t FakeChatService::aborted_streams() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

std::size_t FakeChatService::finished_streams() const {
  std::lock_guard lock(mu_);
  return finished_;
}

std::size_t FakeChatService::active_streams() const {
  std::lock_guard lock(mu_);
  return active_;
}

}  // namespace ovra::test
