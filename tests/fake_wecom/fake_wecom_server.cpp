// The fake server's Beast side, kept out of every other unit because Beast
// is expensive to compile.
#include "tests/fake_wecom/fake_wecom_server.hpp"

#include <atomic>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/asio.hpp"
#include "common/threads.hpp"

namespace ovra::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// One queued item for a session's writer. Text and binary carry their payload in `data`; close
// sends `data` as the reason with `code`; drop uses neither.
struct Out {
  enum class Kind { text, binary, close, drop } kind;
  std::string data;
  int code = 1000;
};

std::string wire(const FakeJson& j) { return j.dump(-1, ' ', true); }

// The generator is seeded once and shared, and the lock is there because callers may be on
// different threads. The modulus gives a number of at most 12 digits, without padding; ids differ
// by chance, not by a check against earlier ones.
std::string fresh_req_id(const std::string& prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex m;
  std::lock_guard lock(m);
  return prefix + "_" + std::to_string(rng() % 1000000000000ULL);
}

// Reads the members of FrameSummary in one pass over the text, keeping only
// the strings it wants (moved out of the lexer's buffer).
class SummaryReader : public nlohmann::json_sax<FakeJson> {
 public:
  explicit SummaryReader(FrameSummary& out) : out_(out) {}
  bool is_object() const { return root_object_; }
  // headers.req_id is there but not a string: an acknowledgement must echo
  // it as it came.
  bool odd_req_id() const { return odd_req_id_; }

  bool null() override { return other(); }
  bool boolean(bool v) override {
    // Only a real boolean counts; a `finish` of another type leaves the summary's value as it was.
    if (at("body", "stream", "finish")) out_.stream_finish = v;
    return other();
  }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  // A repeated key overwrites what its earlier occurrence left, so the last string wins.
  bool string(string_t& v) override {
    if (at("cmd")) out_.cmd = std::move(v);
    else if (at("headers", "req_id")) out_.req_id = std::move(v);
    else if (at("body", "stream", "content")) out_.stream_content = std::move(v);
    else if (at("body", "stream", "id")) out_.stream_id = std::move(v);
    return true;
  }
  bool binary(binary_t&) override { return true; }
  // The new level's slot starts blank and is filled by the first key() inside it.
  bool start_object(std::size_t) override { return enter(""); }
  // A key is stored under the depth of the object holding it. For {"body":{"stream":{"id":"x"}}},
  // keys_[1] is body, keys_[2] is stream and keys_[3] is id, so the string x arrives at depth 3
  // and matches the three-part at(). Deeper keys are dropped, as no path asked for is that long.
  bool key(string_t& k) override {
    if (depth_ < kDepth) keys_[depth_] = k;
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter("[]"); }  // no key matches inside arrays
  bool end_array() override { return leave(); }
  // Returning false makes sax_parse() report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Slots 1 to 3 hold the path, matching the longest at(). Slot 0 stays unused because keys exist
  // only inside an object, at depth 1 or more.
  static constexpr int kDepth = 4;
  // Every value that is not a string passes through here, so a req_id of null, 7 or {} is noticed.
  bool other() {
    if (at("headers", "req_id")) odd_req_id_ = true;
    return true;
  }
  // other() must run before the depth grows: an object or array given as the req_id is judged at
  // the path of its own key, not at the level it opens.
  bool enter(const char* key) {
    other();
    if (depth_ == 0 && *key == '\0') root_object_ = true;
    ++depth_;
    if (depth_ < kDepth) keys_[depth_] = key;
    return true;
  }
  // The deeper slots keep stale keys, which is harmless: at() wants the exact depth, and enter()
  // resets a slot before it is used again.
  bool leave() {
    --depth_;
    return true;
  }
  bool at(std::string_view a) const { return depth_ == 1 && keys_[1] == a; }
  bool at(std::string_view a, std::string_view b) const { return depth_ == 2 && keys_[1] == a && keys_[2] == b; }
  bool at(std::string_view a, std::string_view b, std::string_view c) const {
    return depth_ == 3 && keys_[1] == a && keys_[2] == b && keys_[3] == c;
  }
  FrameSummary& out_;
  int depth_ = 0;
  bool root_object_ = false;
  bool odd_req_id_ = false;
  std::string keys_[kDepth];
};

// False for text that is not a JSON object. `ack_from_summary` tells whether
// the summary's request id is all an acknowledgement needs.
bool summarize(std::string_view text, FrameSummary& out, bool& ack_from_summary) {
  out.text = text;
  SummaryReader reader(out);
  // The parse fails on malformed text and on anything left after the value. The summary may be
  // partly filled by then, so callers must look at the result first.
  const bool ok = FakeJson::sax_parse(text.begin(), text.end(), &reader) && reader.is_object();
  ack_from_summary = ok && !reader.odd_req_id();
  return ok;
}

// The wire form of AckPlan::ok() for `req_id`, as wire() writes it.
std::string ok_ack(const std::string& req_id) {
  // Built by hand to spare a JSON tree per frame. The id still goes through dump(), which adds the
  // quotes and escapes what needs it: msg_1 gives
  // {"headers":{"req_id":"msg_1"},"errcode":0,"errmsg":"ok"}.
  std::string out = "{\"headers\":{\"req_id\":";
  out += FakeJson(req_id).dump(-1, ' ', true);
  out += "},\"errcode\":0,\"errmsg\":\"ok\"}";
  return out;
}

// WeCom's answer to a stream frame refused for its size or age.
constexpr int kStreamRefusedCode = 846608;
constexpr const char* kStreamExpiredMsg = "stream message update expired";
constexpr const char* kStreamTooLargeMsg = "stream content exceeds the size limit";

// The members of a stream reply (aibot_respond_msg with body.stream).
struct StreamReply {
  std::string req_id, id, content;
  bool finish = false;
};

// Nullopt means the frame has no body.stream object and the stream limits do not concern it.
// Inside that object, a member that is missing or of the wrong type keeps its default, so a stream
// without an id still counts as one, under the empty id.
std::optional<StreamReply> stream_reply_of(const FakeJson& frame) {
  if (!frame.is_object() || frame.value("cmd", "") != "aibot_respond_msg") return std::nullopt;
  const auto body = frame.find("body");
  if (body == frame.end() || !body->is_object()) return std::nullopt;
  const auto stream = body->find("stream");
  if (stream == body->end() || !stream->is_object()) return std::nullopt;
  StreamReply r;
  if (const auto h = frame.find("headers"); h != frame.end() && h->is_object()) {
    if (const auto id = h->find("req_id"); id != h->end() && id->is_string()) r.req_id = id->get<std::string>();
  }
  if (const auto v = stream->find("id"); v != stream->end() && v->is_string()) r.id = v->get<std::string>();
  if (const auto v = stream->find("content"); v != stream->end() && v->is_string()) r.content = v->get<std::string>();
  if (const auto v = stream->find("finish"); v != stream->end() && v->is_boolean()) r.finish = v->get<bool>();
  return r;
}

std::string error_ack(const std::string& req_id, int code, const std::string& msg) {
  return wire(FakeJson{{"headers", {{"req_id", req_id}}}, {"errcode", code}, {"errmsg", msg}});
}

}  // namespace

// Hides the WebSocket type, so that plain and TLS sessions share one list. Its members belong to
// the server thread; other threads reach them through on_thread().
struct SessionBase {
  virtual ~SessionBase() = default;
  std::string bot_id;  // from its auth frame
  virtual void enqueue(Out out) = 0;
  virtual bool open() const = 0;
};

struct FakeWeComServer::Impl {
  Options options;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // Null for a plain server; accept_loop() picks the session type by it.
  std::unique_ptr<ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;

  // Guards the plans, the recorded frames, the close codes, the stream limits and the stream
  // records, which test threads and the server thread share. The two observers are not under it:
  // they are set and called on the server thread only.
  mutable std::mutex mu;
  AckPlan auth_plan;
  // Called with `mu` held, so a plan must not call back into anything that locks it, such as
  // frames() or streams().
  std::function<AckPlan(const FakeJson&)> ack_plan;
  std::function<void(const FakeJson&)> observer;
  std::function<void(const FrameSummary&)> summary_observer;
  std::vector<FakeJson> frames;
  std::vector<int> close_codes;
  // The stream limits (from Options) and every stream taken so far.
  std::size_t stream_max_bytes = 0;
  std::chrono::milliseconds stream_lifetime{0};
  struct StreamState {
    std::size_t index;  // into stream_list
    std::chrono::steady_clock::time_point first;
  };
  // Keyed by request id and stream id together, so the same stream id under another request is a
  // separate stream. The stored index stays valid because stream_list only grows.
  std::map<std::pair<std::string, std::string>, StreamState> stream_states;
  std::vector<FakeWeComStream> stream_list;
  std::atomic<bool> refuse{false};
  std::atomic<bool> hold{false};
  std::atomic<bool> paused{false};
  // Sockets taken while `hold` was on. Keeping them here keeps the connections open with nobody
  // answering; they stay until the server is destroyed, even once `hold` is off.
  std::vector<tcp::socket> held;  // server thread only
  // `accepted` also counts connections that were refused or held, `handshakes` counts completed
  // WebSocket upgrades, and only `open_count` goes down again.
  std::atomic<int> accepted{0}, handshakes{0}, open_count{0};

  // Touched on the server thread only.
  std::list<std::weak_ptr<SessionBase>> sessions;

  // Whether a received frame must become a whole JSON value: for the
  // record, an observer of values or an ack plan.
  bool needs_values() {
    // Asked afresh for each frame, so a new plan or observer takes effect with the next one.
    if (options.record_frames || observer) return true;
    std::lock_guard lock(mu);
    return static_cast<bool>(ack_plan);
  }

  void record(const FakeJson& frame) {
    if (!options.record_frames) return;  // copies nothing then: benchmarks send thousands
    std::lock_guard lock(mu);
    frames.push_back(frame);
  }

  // WeCom's verdict on a stream reply from its limits: a refusal, or
  // nullopt when it is within them. Called with `mu` held.
  std::optional<AckPlan> stream_refusal(const StreamReply& r) {
    // Counts bytes, not characters, and a limit of 0 means none. With a limit of 10, content of 10
    // bytes passes and 11 is refused. This comes before the age check, so a frame that is both too
    // large and too late gets the size message and does not mark the stream expired.
    if (stream_max_bytes > 0 && r.content.size() > stream_max_bytes)
      return AckPlan::error(kStreamRefusedCode, kStreamTooLargeMsg);
    // The first frame of a stream finds no entry and so cannot be too old. With a lifetime of 100
    // ms, a frame 100 ms after the first taken one still passes and a later one is refused.
    const auto it = stream_states.find({r.req_id, r.id});
    if (it != stream_states.end() && stream_lifetime.count() > 0 &&
        std::chrono::steady_clock::now() - it->second.first > stream_lifetime) {
      stream_list[it->second.index].expired = true;
      return AckPlan::error(kStreamRefusedCode, kStreamExpiredMsg);
    }
    return std::nullopt;
  }

  // Keeps the outcome of a stream reply in the record of streams. Called
  // with `mu` held.
  void stream_outcome(const StreamReply& r, bool taken) {
    // The stream's age runs from its first taken frame, since the entry is made only here.
    auto it = stream_states.find({r.req_id, r.id});
    if (it == stream_states.end()) {
      if (!taken) return;  // a stream whose first frame was refused never showed
      // The index is read before the push_back() below, so it is the position the new record will
      // get.
      const StreamState fresh_state{stream_list.size(), std::chrono::steady_clock::now()};
      it = stream_states.emplace(std::make_pair(r.req_id, r.id), fresh_state).first;
      FakeWeComStream fresh;
      fresh.req_id = r.req_id;
      fresh.id = r.id;
      stream_list.push_back(std::move(fresh));
    }
    FakeWeComStream& s = stream_list[it->second.index];
    if (!taken) {
      ++s.refused;
      return;
    }
    // Replaced, not appended: the record holds the content of the last taken frame alone.
    s.content = r.content;
    // Once set it stays set, even if a later frame comes without `finish`.
    s.finished = s.finished || r.finish;
    ++s.frames;
  }

  // The acknowledgement of a stream reply in the lean path (no ack plan).
  std::string lean_stream_ack(const FrameSummary& summary) {
    // Works on the summary's members only. The verdict and its outcome are settled under one lock,
    // so a test reading streams() does not see one without the other.
    StreamReply r{summary.req_id, summary.stream_id, summary.stream_content, summary.stream_finish};
    std::lock_guard lock(mu);
    if (auto refused = stream_refusal(r)) {
      stream_outcome(r, false);
      return error_ack(r.req_id, kStreamRefusedCode, refused->errmsg);
    }
    stream_outcome(r, true);
    return ok_ack(r.req_id);
  }

  // What to send back for one received frame (nullopt: nothing).
  std::optional<std::pair<FakeJson, std::chrono::milliseconds>> answer_for(const FakeJson& frame) {
    // Stays as constructed when none of the branches below replaces it.
    AckPlan plan;
    const bool is_auth = cmd_is(frame, "aibot_subscribe");
    const std::optional<StreamReply> stream = is_auth ? std::nullopt : stream_reply_of(frame);
    {
      std::lock_guard lock(mu);
      // The limits come before the ack plan: for a refused stream frame the plan is not even
      // called.
      std::optional<AckPlan> refused = stream ? stream_refusal(*stream) : std::nullopt;
      if (refused) {
        plan = *refused;
      } else if (is_auth) {
        const FakeJson body = frame.value("body", FakeJson::object());
        // An empty id or secret in the options accepts whatever the client sends for it.
        const bool good = (options.bot_id.empty() || body.value("bot_id", "") == options.bot_id) &&
                          (options.secret.empty() || body.value("secret", "") == options.secret);
        // Right credentials get auth_plan, so a test can still have them turned down; wrong ones
        // get the error whatever that plan says.
        plan = good ? auth_plan : AckPlan::error(40058, "invalid bot_id or secret");
      } else if (ack_plan) {
        plan = ack_plan(frame);
      }
      if (stream) {
        // A null errcode counts as success, like 0. A silent plan counts as a refusal in the
        // stream's record, though the client hears nothing.
        const bool taken = plan.mode == AckPlan::Mode::ack && (plan.errcode.is_null() || plan.errcode == 0);
        stream_outcome(*stream, taken);
      }
    }
    if (plan.mode == AckPlan::Mode::silent) return std::nullopt;
    FakeJson ack = FakeJson::object();
    FakeJson& headers = ack["headers"] = FakeJson::object();
    // Empty unless the frame has one. Whatever is there is echoed with its type, so a req_id of 7
    // comes back as the number 7.
    FakeJson& req_id = headers["req_id"] = "";
    if (frame.is_object()) {
      const auto h = frame.find("headers");
      if (h != frame.end() && h->is_object()) {
        const auto r = h->find("req_id");
        if (r != h->end()) req_id = *r;
      }
    }
    // A null errcode leaves the member out of the acknowledgement altogether.
    if (!plan.errcode.is_null()) ack["errcode"] = plan.errcode;
    ack["errmsg"] = plan.errmsg;
    return std::make_pair(std::move(ack), plan.delay);
  }

  // The frame's `cmd` is `cmd`, read without a copy: this runs for every
  // frame of every benchmark connection.
  static bool cmd_is(const FakeJson& frame, std::string_view cmd) {
    if (!frame.is_object()) return false;
    const auto it = frame.find("cmd");
    // The type is checked first because get_ref() throws when the value is not a string.
    return it != frame.end() && it->is_string() && it->get_ref<const std::string&>() == cmd;
  }

  template <typename Ws>
  struct Session : SessionBase, std::enable_shared_from_this<Session<Ws>> {
    Impl* server;
    Ws ws;
    std::deque<Out> outbox;
    // Serves as a condition variable: it is set to never expire, and cancelling it wakes the
    // writer.
    net::steady_timer wake;
    // True from the finished handshake until run() leaves its loop; the writer runs for as long as
    // it holds.
    bool is_open = false;

    template <typename... A>
    Session(Impl* s, A&&... a)
        : server(s), ws(std::forward<A>(a)...), wake(server->ioc, net::steady_timer::time_point::max()) {}

    bool open() const override { return is_open; }
    // Server thread only. If the writer is busy sending, the cancel wakes nobody, but nothing is
    // lost: the writer looks at the outbox again before it waits.
    void enqueue(Out out) override {
      outbox.push_back(std::move(out));
      wake.cancel();
    }

    net::awaitable<void> run() {
      auto self = this->shared_from_this();
      error_code ec;
      // Ten seconds for the handshake, then no idle timeout and no keep-alive pings, so a quiet
      // client is not cut off.
      ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
      co_await ws.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      // Must be set before the writer is spawned, as the writer ends at once when it finds this
      // false.
      is_open = true;
      ++server->handshakes;
      ++server->open_count;
      // Held weakly, so the list does not keep a finished session alive. Expired entries stay in
      // it, and whoever walks it has to lock() and test each one.
      server->sessions.push_back(self);
      net::co_spawn(server->ioc, writer(self), net::detached);  // writer() catches everything itself
      beast::flat_buffer buffer;
      net::steady_timer pause_timer(server->ioc);
      for (;;) {
        // While paused, nothing is read and the client's data backs up in the socket buffers;
        // sending goes on, since the writer is a coroutine of its own. A read already under way is
        // still completed and its frame handled.
        while (server->paused && is_open) {
          pause_timer.expires_after(std::chrono::milliseconds(5));
          co_await pause_timer.async_wait(net::redirect_error(net::use_awaitable, ec));
        }
        co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
        if (ec) break;
        // A flat_buffer is contiguous, so one view covers the whole message. The view is good only
        // until consume().
        const auto data = buffer.data();
        const char* begin = static_cast<const char*>(data.data());
        const std::string_view text(begin, data.size());
        const bool lean = !server->needs_values();
        FrameSummary summary;
        bool ack_from_summary = false;
        const bool summarized = (lean || server->summary_observer) && summarize(text, summary, ack_from_summary);
        if (summarized && server->summary_observer) server->summary_observer(summary);
        // An auth frame takes the long way round, for its credentials must be checked and its
        // bot_id kept.
        if (lean && summarized && ack_from_summary && summary.cmd != "aibot_subscribe") {
          // Only the request id is needed, for an ok acknowledgement, and
          // for a stream reply the summary's members, for the limits.
          const bool stream_reply = summary.cmd == "aibot_respond_msg" &&
                                    (!summary.stream_id.empty() || !summary.stream_content.empty());
          enqueue(Out{Out::Kind::text, stream_reply ? server->lean_stream_ack(summary) : ok_ack(summary.req_id)});
          buffer.consume(buffer.size());
          continue;
        }
        FakeJson frame = FakeJson::parse(text.begin(), text.end(), nullptr, false);
        // Text that is not JSON is kept as a JSON string, so it can still be observed and
        // recorded, and it is answered with an empty req_id.
        if (frame.is_discarded()) frame = std::string(text);
        buffer.consume(buffer.size());
        if (server->observer) server->observer(frame);
        if (cmd_is(frame, "aibot_subscribe") && frame.contains("body") && frame["body"].is_object())
          this->bot_id = frame["body"].value("bot_id", "");
        // Recorded before the answer is queued: once a client has its acknowledgement, frames()
        // already contains the frame.
        server->record(frame);
        if (auto answer = server->answer_for(frame)) {
          if (answer->second.count() == 0) {
            enqueue(Out{Out::Kind::text, wire(answer->first)});
          } else {
            // The handler owns the timer and the session, so both last until it fires. Reading
            // does not wait for it, so the answer to a later frame without a delay can go out
            // first.
            auto timer = std::make_shared<net::steady_timer>(server->ioc, answer->second);
            timer->async_wait([self, timer, data = wire(answer->first)](const error_code& e) {
              if (!e && self->is_open) self->enqueue(Out{Out::Kind::text, data});
            });
          }
        }
      }
      // Set when the closing handshake was done. A connection that just breaks ends with another
      // error and leaves no close code.
      if (ec == websocket::error::closed) {
        std::lock_guard lock(server->mu);
        server->close_codes.push_back(ws.reason().code);
      }
      if (is_open) --server->open_count;
      is_open = false;
      // Lets the writer see that the session is over, leave its loop and give up its reference.
      wake.cancel();
    }

    // Static with the session passed in: a member coroutine would only take
    // its own reference once it first runs, when the session may be gone.
    static net::awaitable<void> writer(std::shared_ptr<Session> self) {
      auto& outbox = self->outbox;
      auto& wake = self->wake;
      auto& ws = self->ws;
      const auto& is_open = self->is_open;
      try {
        while (is_open) {
          if (outbox.empty()) {
            error_code ec;
            wake.expires_at(net::steady_timer::time_point::max());
            // A cancelled wait is the normal wake-up, so its error is taken into `ec` and ignored;
            // the loop then checks the state and the outbox again.
            co_await wake.async_wait(net::redirect_error(net::use_awaitable, ec));
            continue;
          }
          // Moved into the coroutine's own frame, where the data stays put until the asynchronous
          // write is done.
          Out out = std::move(outbox.front());
          outbox.pop_front();
          error_code ec;
          switch (out.kind) {
            case Out::Kind::text:
            case Out::Kind::binary:
              // Sets the type of the next message. Beast allows one write at a time on a stream,
              // which holds because only this coroutine writes.
              ws.binary(out.kind == Out::Kind::binary);
              co_await ws.async_write(net::buffer(out.data), net::redirect_error(net::use_awaitable, ec));
              break;
            case Out::Kind::close:
              // Since a close passes through the outbox as well, messages queued earlier are sent
              // first.
              co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(out.code), out.data),
                                      net::redirect_error(net::use_awaitable, ec));
              break;
            case Out::Kind::drop:
              // Closes the TCP socket without a close frame. The pending read in run() then fails,
              // and that is what ends the session.
              beast::get_lowest_layer(ws).close();
              break;
          }
          // After a failed write the rest of the outbox is given up; run() finds out through its
          // own read.
          if (ec) break;
        }
      } catch (...) {
      }
    }
  };

  net::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket(ioc);
      co_await acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
      // A closed acceptor ends the loop; the other errors concern one connection attempt, and the
      // loop carries on.
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      socket.set_option(tcp::no_delay(true), ec);  // acknowledgements go out at once
      ++accepted;
      // Tested before `hold`, so refusing wins when both are on.
      if (refuse) {
        socket.close(ec);
        continue;
      }
      if (hold) {
        held.push_back(std::move(socket));
        continue;
      }
      if (tls) {
        using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
        auto s = std::make_shared<Session<TlsWs>>(this, beast::tcp_stream(std::move(socket)), *tls);
        net::co_spawn(ioc, tls_then_run(s), net::detached);  // never throws
      } else {
        using PlainWs = websocket::stream<beast::tcp_stream>;
        auto s = std::make_shared<Session<PlainWs>>(this, beast::tcp_stream(std::move(socket)));
        net::co_spawn(ioc, run_session(s), net::detached);
      }
    }
  }

  // Takes the session by value to keep it alive while it runs. What it throws ends this
  // connection's coroutine and does not reach the io_context.
  template <typename S>
  static net::awaitable<void> run_session(std::shared_ptr<S> s) {
    try {
      co_await s->run();
    } catch (...) {
    }
  }

  static net::awaitable<void> guarded(net::awaitable<void> task) {
    try {
      co_await std::move(task);
    } catch (...) {
    }
  }

  template <typename S>
  net::awaitable<void> tls_then_run(std::shared_ptr<S> s) {
    try {
      error_code ec;
      // The WebSocket timeouts do not cover the TLS handshake, so the TCP stream's own timer
      // limits it.
      beast::get_lowest_layer(s->ws).expires_after(std::chrono::seconds(10));
      co_await s->ws.next_layer().async_handshake(ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      // The WebSocket stream has its own timeouts from here on; left armed, this one would cut the
      // connection after ten seconds.
      beast::get_lowest_layer(s->ws).expires_never();
      co_await s->run();
    } catch (...) {
    }
  }

  // Sessions are appended as they open, so walking backwards finds the latest one still open. Null
  // when there is none; server thread only.
  std::shared_ptr<SessionBase> newest_open() {
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
      if (auto s = it->lock(); s && s->open()) return s;
    return nullptr;
  }

  // Runs `f` on the server thread and blocks until its result is there, which is why capturing by
  // reference is fine. Must not be called from that thread, so not from an observer or an ack
  // plan: it would wait for itself.
  template <typename F>
  auto on_thread(F f) -> decltype(f()) {
    std::promise<decltype(f())> p;
    auto fut = p.get_future();
    net::post(ioc, [&] {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        p.set_value();
      } else {
        p.set_value(f());
      }
    });
    return fut.get();
  }
};

FakeWeComServer::FakeWeComServer() : FakeWeComServer(Options{}) {}

FakeWeComServer::FakeWeComServer(Options options) : impl_(std::make_shared<Impl>()) {
  // No lock is needed in the constructor, as the server thread starts only at its end.
  impl_->options = std::move(options);
  impl_->stream_max_bytes = impl_->options.stream_max_bytes;
  impl_->stream_lifetime = impl_->options.stream_lifetime;
  if (impl_->options.tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(impl_->options.cert_pem));
    impl_->tls->use_private_key(net::buffer(impl_->options.key_pem), ssl::context::pem);
  }
  // Port 0 lets the system choose a free one, so several servers can run side by side; the choice
  // is read back after listen().
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  // Set before listen(): accepted sockets inherit it, window scaling included.
  if (impl_->options.receive_buffer > 0)
    impl_->acceptor.set_option(net::socket_base::receive_buffer_size(impl_->options.receive_buffer));
  impl_->acceptor.bind(ep);
  // The system's largest accept queue: a burst of clients must never wait
  // for SYN retransmits.
  impl_->acceptor.listen(net::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before run() starts: an io_context without work would return at once, and the pending
  // accept keeps it going.
  net::co_spawn(impl_->ioc, Impl::guarded(impl_->accept_loop()), net::detached);
  // A bare pointer is enough, because the destructor joins the thread before the Impl can go.
  impl_->thread = std::thread([impl = impl_.get()] {
    set_thread_name("fake wecom");
    impl->ioc.run();
  });
}

FakeWeComServer::~FakeWeComServer() {
  // Stop and join come first: `sessions` and `held` belong to the server thread and may be touched
  // here only once it has ended.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The io_context is the Impl's first member, so it is destroyed last and
  // takes the pending session coroutines with it while the rest still lives.
  impl_->sessions.clear();
  impl_->held.clear();
}

std::uint16_t FakeWeComServer::port() const { return impl_->port; }

std::string FakeWeComServer::url(const std::string& host) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port);
}

void FakeWeComServer::set_auth_plan(AckPlan plan) {
  std::lock_guard lock(impl_->mu);
  impl_->auth_plan = std::move(plan);
}

// An empty function removes the plan, which lets frames take the lean path again if nothing else
// needs whole values.
void FakeWeComServer::set_ack_plan(std::function<AckPlan(const FakeJson&)> plan) {
  std::lock_guard lock(impl_->mu);
  impl_->ack_plan = std::move(plan);
}

// Applies to streams already running too: their age still counts from their first taken frame.
void FakeWeComServer::set_stream_limits(std::size_t max_bytes, std::chrono::milliseconds lifetime) {
  std::lock_guard lock(impl_->mu);
  impl_->stream_max_bytes = max_bytes;
  impl_->stream_lifetime = lifetime;
}

// Refusing and holding are looked at once for each new connection, so established sessions are not
// affected; stop_reading() works on every session.
void FakeWeComServer::refuse_connections(bool on) { impl_->refuse = on; }
void FakeWeComServer::hold_handshakes(bool on) { impl_->hold = on; }
void FakeWeComServer::stop_reading(bool on) { impl_->paused = on; }

// Sends `raw` as it is, valid JSON or not. True means it was queued for the newest open session,
// not that the client has received it.
bool FakeWeComServer::push_text(const std::string& raw) {
  return impl_->on_thread([&] {
    auto s = impl_->newest_open();
    if (s) s->enqueue(Out{Out::Kind::text, raw});
    return s != nullptr;
  });
}

bool FakeWeComServer::push_binary(const std::string& raw) {
  return impl_->on_thread([&] {
    auto s = impl_->newest_open();
    if (s) s->enqueue(Out{Out::Kind::binary, raw});
    return s != nullptr;
  });
}

bool FakeWeComServer::push_frame(const FakeJson& frame) { return push_text(wire(frame)); }

// The frame is returned so that the caller can match the replies by its req_id. It comes back even
// when no session was open to take it.
FakeJson FakeWeComServer::push_message(const FakeJson& body) {
  FakeJson f = {{"cmd", "aibot_msg_callback"}, {"headers", {{"req_id", fresh_req_id("msg")}}}, {"body", body}};
  push_frame(f);
  return f;
}

// Goes to the newest open session that named this bot_id in its auth frame. Without such a session
// nothing is sent, and the frame is returned all the same.
FakeJson FakeWeComServer::push_message_to(const std::string& bot_id, const FakeJson& body) {
  FakeJson f = {{"cmd", "aibot_msg_callback"}, {"headers", {{"req_id", fresh_req_id("msg")}}}, {"body", body}};
  impl_->on_thread([&] {
    for (auto it = impl_->sessions.rbegin(); it != impl_->sessions.rend(); ++it) {
      if (auto s = it->lock(); s && s->open() && s->bot_id == bot_id) {
        s->enqueue(Out{Out::Kind::text, wire(f)});
        return;
      }
    }
  });
  return f;
}

// Swapped on the server thread, so never in the middle of a call. While one is set, every frame is
// parsed into a whole value.
void FakeWeComServer::on_frame(std::function<void(const FakeJson&)> observer) {
  impl_->on_thread([&] { impl_->observer = std::move(observer); });
}

// Unlike on_frame(), this alone does not force whole values, so the lean path stays in use.
void FakeWeComServer::on_frame_summary(std::function<void(const FrameSummary&)> observer) {
  impl_->on_thread([&] { impl_->summary_observer = std::move(observer); });
}

FakeJson FakeWeComServer::push_event(const FakeJson& body) {
  FakeJson f = {{"cmd", "aibot_event_callback"}, {"headers", {{"req_id", fresh_req_id("evt")}}}, {"body", body}};
  push_frame(f);
  return f;
}

void FakeWeComServer::close_connections(int code, const std::string& reason) {
  impl_->on_thread([&] {
    for (auto& w : impl_->sessions)
      if (auto s = w.lock(); s && s->open()) s->enqueue(Out{Out::Kind::close, reason, code});
  });
}

// Queued like any other item, so messages already waiting are written before the connection is
// cut.
void FakeWeComServer::drop_connections() {
  impl_->on_thread([&] {
    for (auto& w : impl_->sessions)
      if (auto s = w.lock(); s && s->open()) s->enqueue(Out{Out::Kind::drop, ""});
  });
}

std::vector<FakeJson> FakeWeComServer::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<FakeJson> FakeWeComServer::frames_with_cmd(const std::string& cmd) const {
  std::vector<FakeJson> out;
  for (auto& f : frames())
    if (f.is_object() && f.value("cmd", "") == cmd) out.push_back(f);
  return out;
}

// Clears the frames only; the stream records and close codes remain.
void FakeWeComServer::clear_frames() {
  std::lock_guard lock(impl_->mu);
  impl_->frames.clear();
}

// An empty req_id selects all streams. They come in the order in which their first frames were
// taken.
std::vector<FakeWeComStream> FakeWeComServer::streams(const std::string& req_id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeWeComStream> out;
  for (const auto& s : impl_->stream_list)
    if (req_id.empty() || s.req_id == req_id) out.push_back(s);
  return out;
}

// Joins the latest content of each stream, with nothing in between. If one stream went from "Hi"
// to "Hi there" and a second holds "!", the result is "Hi there!".
std::string FakeWeComServer::shown_text(const std::string& req_id) const {
  std::string out;
  for (const auto& s : streams(req_id)) out += s.content;
  return out;
}

int FakeWeComServer::accepted_connections() const { return impl_->accepted; }
int FakeWeComServer::handshakes() const { return impl_->handshakes; }
int FakeWeComServer::open_connections() const { return impl_->open_count; }

// Counts by the bot_id a client gave in its auth frame, whether or not the credentials were
// accepted.
int FakeWeComServer::open_connections_of(const std::string& bot_id) const {
  int n = 0;
  impl_->on_thread([&] {
    for (const auto& weak : impl_->sessions)
      if (auto s = weak.lock(); s && s->open() && s->bot_id == bot_id) ++n;
  });
  return n;
}

int FakeWeComServer::client_closes() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->close_codes.size());
}

std::vector<int> FakeWeComServer::client_close_codes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->close_codes;
}

// Runs `cond` on the calling thread, about every 2 ms.
bool FakeWeComServer::wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline: it catches a change during the final sleep, and with a limit
  // of 0 it is the only check.
  return cond();
}

}  // namespace ovra::test
