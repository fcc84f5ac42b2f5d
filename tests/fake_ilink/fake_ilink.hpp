// A fake iLink bot HTTP API on 127.0.0.1 for tests and benchmarks.
//
// It serves the four paths the WeChat channel uses. Every request is recorded
// on arrival (method, path, query, headers, body). Replies are scripted per
// path: queued replies are taken in order, then the path's default answers.
// getupdates is a long poll: with nothing queued it waits up to the hold time
// for a reply to be pushed, then answers its default (no messages).
//
//   FakeIlinkService ilink;
//   ilink.push_updates({FakeIlinkService::text_message("u1", "ctx1", "hi")}, "c1");
//   ... point the channel at ilink.base_url() ...
//   ilink.wait_for(FakeIlinkService::kSendMessage, 1);
//
// A reply can be an error status, an empty body, any raw text, a late answer,
// a stall that outlasts the client's time-out, or a connection closed without
// an answer (`drop_next`: the next N of a path). Destruction wakes held and
// stalled requests first, so it never waits for a hold or a stall to run out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"

namespace httplib { class Server; }

namespace ovra::test {

class LoopbackHttpServer;

struct IlinkReply {
  int status = 200;
  std::string body;  // sent as is; "" is an empty body
  std::string content_type = "application/json";
  // Waited before answering (ended early when the service stops).
  std::chrono::milliseconds delay{0};
  // No answer until the service stops or the stall limit passes; the client
  // normally gives up first.
  bool stall = false;
  // No answer at all: the connection is closed as soon as the request has
  // been read (the client sees an empty reply). Nothing is delivered.
  bool drop = false;

  static IlinkReply json(const Json& value, int status = 200);
  static IlinkReply raw(std::string body, int status = 200);
  static IlinkReply error(int status, std::string body = "");
  static IlinkReply stalled();
  static IlinkReply dropped();
  // A getupdates answer: {"ret", "msgs", "get_updates_buf"}.
  static IlinkReply updates(Json msgs, std::string cursor = "", int ret = 0);
  IlinkReply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
};

struct IlinkRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, as sent
  std::string body;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::multimap<std::string, std::string> params;   // decoded query

  // Case-insensitive header lookup; "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  std::string param(const std::string& name) const;
  // The body parsed as JSON; null when it is not JSON.
  Json json() const;
};

class FakeIlinkService {
 public:
  static constexpr std::string_view kGetUpdates = "/ilink/bot/getupdates";
  static constexpr std::string_view kSendMessage = "/ilink/bot/sendmessage";
  static constexpr std::string_view kGetBotQrcode = "/ilink/bot/get_bot_qrcode";
  static constexpr std::string_view kGetQrcodeStatus = "/ilink/bot/get_qrcode_status";

  FakeIlinkService();
  ~FakeIlinkService();
  FakeIlinkService(const FakeIlinkService&) = delete;
  FakeIlinkService& operator=(const FakeIlinkService&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string base_url() const;

  // Queues a reply for one of the four paths.
  void push(std::string_view path, IlinkReply reply);
  void push_updates(Json msgs, std::string cursor = "", int ret = 0);
  // The next `n` requests of `path` get no answer: their connection is
  // closed once the request has been read. Ahead of the replies queued so
  // far.
  void drop_next(std::string_view path, std::size_t n);
  // The answer when nothing is queued. Defaults: getupdates {"ret": 0,
  // "msgs": []}, sendmessage {"ret": 0}, get_bot_qrcode a QR code record,
  // get_qrcode_status {"status": "wait"}.
  void set_default(std::string_view path, IlinkReply reply);
  // How long an unscripted getupdates is held open (default 100 ms).
  void set_hold(std::chrono::milliseconds hold);
  // Answers every getupdates held right now with the default at once.
  void release_held();
  // How long a stall lasts at most when the service is not stopped first
  // (default 60 s).
  void set_stall_limit(std::chrono::milliseconds limit);

  // iLink's reported limits on one sendmessage text, off until set: a text
  // item of more than `refuse_above` characters (code points) is refused
  // with `ret` -2 (HTTP 200), one of more than `cut_above` is delivered cut
  // to that many characters, without a word. Applies to sendmessage calls
  // the default answers (no queued reply). 0 turns one off.
  void set_text_limits(std::size_t cut_above = 2000, std::size_t refuse_above = 5000);
  // The texts users received (sendmessage calls answered with `ret` 0), as
  // delivered, in order: all, or those to one `to_user_id`.
  std::vector<std::string> delivered(std::string_view to_user_id = "") const;

  // Keeps only the newest `n` recorded requests (0, the default: all); the
  // counts go on. For a service that runs for days.
  void set_record_limit(std::size_t n);
  // Called with every request as it arrives, before it is answered, on the
  // server's worker thread, with no lock held (it may call this service).
  // Set it before clients connect.
  void on_request(std::function<void(const IlinkRequest&)> observer);

  // Recorded requests, all or those of one path, in arrival order.
  std::vector<IlinkRequest> requests(std::string_view path = "") const;
  std::size_t count(std::string_view path) const;
  // Waits until at least `n` requests of `path` have arrived.
  bool wait_for(std::string_view path, std::size_t n,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Requests of `path` currently being answered (held, delayed or stalled).
  std::size_t in_flight(std::string_view path) const;

  // An inbound text message as iLink delivers it.
  static Json text_message(std::string_view from_user_id, std::string_view context_token, std::string_view text);

 private:
  // `*queued` turns true when the reply was a queued one.
  IlinkReply take_reply(const std::string& path, bool* queued = nullptr);
  // The answer to a sendmessage under the text limits; records what was
  // delivered when the answer accepts it.
  IlinkReply send_message_reply(const IlinkRequest& rec, IlinkReply reply, bool queued);
  // Sleeps `d` unless the service stops first; false when it stops.
  bool pause(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<LoopbackHttpServer> runner_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::deque<IlinkReply>, std::less<>> queues_;
  std::map<std::string, IlinkReply, std::less<>> defaults_;
  std::map<std::string, std::size_t, std::less<>> in_flight_;
  std::map<std::string, std::size_t, std::less<>> counts_;
  std::chrono::milliseconds hold_{100};
  std::uint64_t releases_ = 0;
  std::chrono::milliseconds stall_limit_{std::chrono::seconds(60)};
  std::vector<IlinkRequest> requests_;
  std::size_t record_limit_ = 0;
  std::size_t cut_above_ = 0, refuse_above_ = 0;
  std::vector<std::pair<std::string, std::string>> delivered_;  // to_user_id, text
  std::function<void(const IlinkRequest&)> observer_;
};

}  // namespace ovra::test
