// A small blocking HTTP client over libcurl.
//
// Every request verifies the TLS peer (system trust store and the anchors of
// SSL_CERT_FILE / SSL_CERT_DIR; `ca_file` names a private CA's bundle), and
// may show a client certificate of its own (`cert_file`, `key_file`).
// Requests go through the environment's proxy (libcurl's variables), always
// as a CONNECT tunnel through an HTTP proxy, and reuse the connections of
// earlier requests to the same host (one bounded cache for the process). Time-outs are told apart from other failures, and every
// description is free of the request's secrets, so callers may show it.
//
// Thread safety: a Transfer belongs to the thread that calls read(); only
// cancel() may be called from another thread. Independent transfers may run
// on any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra::http {

using Millis = std::chrono::milliseconds;

// Largest response body a request takes by default. Every body is read
// whole or streamed into memory by its caller, so a peer that never stops
// sending would otherwise fill it; real answers (long polls, REST and token
// answers, a chat stream) stay far below.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;
// Redirects followed at most. From an https address only https addresses are
// followed: the login token rides in the query, and a redirect to plain http
// would carry it in the clear.
inline constexpr long kMaxRedirects = 5;

struct Request {
  std::string method = "GET";
  std::string url;
  // Extra header lines ("Name: value") on top of curl's defaults. A line
  // (or the URL, or the method) holding CR, LF or NUL makes the request fail
  // as `transport` before any connection, naming the header but not its value.
  std::vector<std::string> headers;
  // Request body, sent as is; absent for no body.
  std::optional<std::string> body;
  // Establishing a connection (name lookup, TCP, TLS). 0 keeps curl's 300 s.
  Millis connect_timeout{120'000};
  // Longest wait for further data once a connection is up: an idle limit, not
  // a total one, so a stream that keeps sending may run for hours. 0 = none.
  Millis idle_timeout{120'000};
  // Limit on the whole exchange. 0 = none.
  Millis total_timeout{0};
  // At most kMaxRedirects, never from https to http.
  bool follow_redirects = true;
  // A body growing past this ends the request as `too_large`; the bytes up
  // to the limit are still handed out.
  std::size_t max_body_bytes = kMaxBodyBytes;
  // Deliver the body of a response with a status of 400 or more too (the
  // outcome stays http_status), for callers that report what the server said.
  bool keep_error_body = false;
  // A PEM bundle trusted in place of the system bundle file; the system CA
  // folder stays trusted. Meant for tests with their own CA: verification of
  // the peer and its host name is never switched off.
  std::string ca_file;
  // A client certificate and its private key (PEM files; the key not
  // encrypted), shown to a server that asks for one. An empty `key_file`
  // reads the key from `cert_file`. A file that is missing, unreadable or not
  // PEM, or a key that does not match the certificate, ends the request as
  // `transport` naming the files, never their content.
  std::string cert_file;
  std::string key_file;
  // Texts that must never appear in a description (tokens, secrets). Their
  // percent-encoded forms are removed too, and so is the URL's `token` value.
  std::vector<std::string> secrets;
  // Response header fields to hand back in `Result::headers` (lower-case
  // names), e.g. a rate limit's reset time. Others are not kept.
  std::vector<std::string> capture_headers;
  // A connection of its own, closed after the exchange, sharing no cached
  // name or TLS session, instead of one from the process's cache (the
  // default: a connection left by an earlier request to the same host is
  // reused, and this one is kept for the next). For measurements of what
  // the reuse saves.
  bool fresh_connection = false;
  // The request must reach the server at most once (it starts work there
  // that a second copy would do again). libcurl sends a request anew by
  // itself when a reused connection gives nothing back, though the server
  // may have had it: such a request never takes a cached connection, and
  // its own is closed after the exchange. Name and TLS session caches stay
  // shared.
  bool at_most_once = false;
};

enum class Outcome {
  ok,          // a final status below 400
  http_status, // a final status of 400 or more; the body is not delivered
  timeout,     // see Result::timeout
  cancelled,   // cancel(), the stop flag, or a body sink that returned false
  transport,   // no connection, a broken stream (a response that ends
               // inside its headers too), TLS failure, bad URL, a refused
               // or one too many redirects...
  too_large,   // the body grew past Request::max_body_bytes
};

enum class TimeoutKind { none, connect, idle, total };

struct Result {
  Outcome outcome = Outcome::transport;
  TimeoutKind timeout = TimeoutKind::none;
  long status = 0;     // the final HTTP status, 0 when no response was seen
  int curl_code = 0;   // CURLcode of the finished transfer, for diagnostics
  std::string description;  // "" for ok; never holds a secret
  // The fields named in `Request::capture_headers` of the final response
  // (lower-case name, trimmed value), in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  bool ok() const noexcept { return outcome == Outcome::ok; }
  // The captured field `name` ("" when absent).
  std::string header(std::string_view name) const;
};

// One request, driven on the caller's thread by read(). The transfer starts
// with the first read(). Destroying an unfinished Transfer abandons it and
// closes its connection at once.
class Transfer {
 public:
  // `stop`, when given, is checked at least every 100 ms while the transfer
  // runs; setting it ends the transfer as cancelled. It must outlive the
  // Transfer.
  explicit Transfer(Request request, const std::atomic<bool>* stop = nullptr);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Blocks until body bytes arrive or the transfer ends. Appends the bytes
  // to `out` and returns true, or returns false once the transfer is over
  // (then result() tells how it ended). Body bytes of a response with a
  // status of 400 or more are delivered only with `keep_error_body`.
  bool read(std::string& out);

  // Valid once read() has returned false.
  const Result& result() const noexcept;

  // Ends the transfer as cancelled; callable from any thread. A read()
  // blocked on another thread returns promptly.
  void cancel() noexcept;

  // Ends the transfer as cancelled and closes its connection now, for a
  // reader that wants nothing more (it found the body unusable). Only on the
  // thread that calls read(); cancel() may still come from another.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The protocols a redirect from `url` may lead to, in curl's list form:
// "https" from an https address, "http,https" from any other (local test and
// development servers).
const char* redirect_protocols(std::string_view url);

// Receives body bytes as they arrive; returning false stops the transfer
// (outcome cancelled).
using BodySink = std::function<bool(std::string_view chunk)>;

struct Response {
  Result result;
  std::string body;  // collected when no sink was given
};

// The whole exchange on the calling thread. `stop`, when given, is checked at
// least every 100 ms; setting it ends the transfer as cancelled.
Response perform(Request request, const BodySink& sink = {}, const std::atomic<bool>* stop = nullptr);

}  // namespace ovra::http
