// A fake agent chat service on 127.0.0.1 for tests.
//
// It answers every GET (normally /agent/chat/create) with a scripted
// response, records what was asked, and can misbehave on purpose: error
// statuses, pauses between lines, a connection dropped mid-stream, a stall
// that outlasts the client's idle limit, a redirect.
//
//   FakeChatService chat;
//   chat.push(ChatScript::sse({"Hello", "\\x0Aworld"}));
//   ... point the client at chat.base_url() ...
//   EXPECT_EQ(chat.requests().at(0).param("prompt"), "hi");
//
// Scripts are taken in order from the queue; when it is empty the handler
// (if set) or the default script answers. Destruction wakes stalled and
// pausing responses first, so it never waits for a script to run out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib { class Server; }

namespace ovra::test {

class LoopbackHttpServer;

struct ChatScript {
  struct Chunk {
    std::chrono::milliseconds delay{0};  // pause before the bytes are sent
    std::string bytes;
  };
  enum class Ending {
    finish,  // the body ends normally
    drop,    // the connection is closed without ending the body
    stall,   // nothing more is sent until the service stops (or stall_limit)
  };

  int status = 200;
  std::string content_type = "text/event-stream; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Chunk> chunks;
  Ending ending = Ending::finish;
  // Non-empty: answer with a redirect to this address (status 302 unless
  // `status` says otherwise); a relative path stays on this service.
  std::string redirect_location;

  // One event per text, "data: " + text + eol + eol, each a chunk of its own.
  static ChatScript sse(const std::vector<std::string>& data, std::string_view eol = "\n");
  // Raw lines, each followed by `eol`, each a chunk of its own.
  static ChatScript lines(const std::vector<std::string>& raw, std::string_view eol = "\n");
  // One body, sent in one piece.
  static ChatScript body(std::string raw);
  static ChatScript error(int status, std::string raw_body = "");
  static ChatScript redirect(std::string location, int status = 302);

  // Appends bytes, sent after `delay`.
  ChatScript& then(std::string bytes, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Sets the pause before every chunk.
  ChatScript& pace(std::chrono::milliseconds delay);
  ChatScript& then_drop();
  ChatScript& then_stall();
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;   // raw, as sent (percent-encoding intact)
  std::string target;  // path and query as sent
  std::multimap<std::string, std::string> headers;
  std::multimap<std::string, std::string> params;  // decoded

  // Decoded value of a query parameter; "" when absent.
  std::string param(const std::string& name) const;
  // The raw query's parameter names in order.
  std::vector<std::string> param_names() const;
  // Raw (still encoded) value of a query parameter; nullopt when absent.
  std::optional<std::string> raw_param(const std::string& name) const;
};

// PEM files of a server certificate and its key, for a service on HTTPS.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

class FakeChatService {
 public:
  using Handler = std::function<std::optional<ChatScript>(const RecordedRequest&)>;

  // Plain HTTP, or HTTPS with the given certificate.
  FakeChatService();
  explicit FakeChatService(const TlsFiles& tls);
  ~FakeChatService();
  FakeChatService(const FakeChatService&) = delete;
  FakeChatService& operator=(const FakeChatService&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>" ("https://..." with TLS), no trailing "/".
  std::string base_url() const;

  void push(ChatScript script);
  void set_default(ChatScript script);
  // Consulted when the queue is empty; nullopt falls through to the default.
  void set_handler(Handler handler);
  // How long a stall lasts at most when the service is not stopped first.
  void set_stall_limit(std::chrono::milliseconds limit);

  // Keeps only the newest `n` recorded requests (0, the default: all), for
  // a service that runs for days.
  void set_record_limit(std::size_t n);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Streamed responses that ended because a write failed: the client had
  // closed its connection.
  std::size_t aborted_streams() const;
  // Streamed responses that sent all their chunks and ended normally.
  std::size_t finished_streams() const;
  // Streamed responses currently running.
  std::size_t active_streams() const;

 private:
  struct StreamState;
  ChatScript next_script(const RecordedRequest& rec);
  // Sleeps `d` unless the service stops first; false when it stops.
  bool pause(std::chrono::milliseconds d);

  void start();

  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<LoopbackHttpServer> runner_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<ChatScript> queue_;
  ChatScript default_script_;
  Handler handler_;
  std::chrono::milliseconds stall_limit_{std::chrono::seconds(60)};
  std::vector<RecordedRequest> requests_;
  std::size_t record_limit_ = 0;
  std::size_t aborted_ = 0;
  std::size_t finished_ = 0;
  std::size_t active_ = 0;
};

}  // namespace ovra::test
