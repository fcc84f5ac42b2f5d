#include "common/http.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <netdb.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/proxy.hpp"
#include "common/text.hpp"
#include "common/tls_trust.hpp"
#include "common/url.hpp"

namespace ovra::http {
namespace {

using Clock = std::chrono::steady_clock;

// Without a stop flag the loop still wakes this often to check its deadlines.
constexpr Millis kMaxPollWait{1000};
constexpr Millis kStopPollWait{100};

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Idle connections kept for reuse, over all hosts: a card update or a token
// call to a host just spoken to then costs one round trip instead of a new
// TCP and TLS handshake. libcurl closes the oldest idle one past this, and
// any idle longer than its own limit (118 s).
constexpr long kMaxIdleConnections = 32;

// One connection cache (and name and TLS session caches) for every transfer
// of the process, on whichever thread it runs; libcurl takes these locks
// around each use.
class SharedCaches {
 public:
  SharedCaches() {
    global_init();
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Never cleaned up: transfers may still run on other threads while the
  // process ends, and the process's end closes the connections anyway.
  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::mutex mutexes_[kLocks];
};

CURLSH* shared_caches() {
  static auto* caches = new SharedCaches();  // see handle()
  return caches->handle();
}

CURLcode add_environment_anchors(CURL*, void* ssl_ctx, void*) {
  tls::add_environment_anchors(static_cast<ssl_ctx_st*>(ssl_ctx));
  return CURLE_OK;
}

// The host part of an address ("http://u:p@[::1]:3128/" gives "::1").
std::string host_of(std::string_view address) {
  if (const auto p = address.find("://"); p != std::string_view::npos) address.remove_prefix(p + 3);
  address = address.substr(0, address.find_first_of("/?#"));
  if (const auto at = address.rfind('@'); at != std::string_view::npos) address.remove_prefix(at + 1);
  if (!address.empty() && address.front() == '[') return std::string(address.substr(1, address.find(']') - 1));
  return std::string(address.substr(0, address.find(':')));
}

bool has_ipv4_address(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

// With OVRA_PREFER_IPV4, a host that has an IPv4 address is reached over
// IPv4 only (libcurl has no softer preference); through a proxy, that is the
// proxy's host.
bool use_ipv4_only(const std::string& url) {
  if (!proxy::prefer_ipv4()) return false;
  const std::string scheme = is_https(url) ? "https" : "http";
  const std::string host = host_of(url);
  const std::string via = proxy::proxy_for(scheme, host);
  return has_ipv4_address(via.empty() ? host : host_of(via));
}

std::string ms_text(Millis d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::string bytes_text(std::size_t n) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (n >= kMiB && n % kMiB == 0) return fmt::format("{} MiB", n / kMiB);
  return fmt::format("{} bytes", n);
}

// Why libcurl could not load a client certificate and its key, in words an
// operator can act on (libcurl says "unable to set private key file" for a
// missing file and a wrong key alike); "" when nothing is found here. Reads
// the files only to look; nothing of their content is shown.
std::string client_cert_problem(const std::string& cert_path, const std::string& key_path) {
  constexpr std::size_t kMaxPemBytes = 1 << 20;
  const auto slurp = [](const std::string& path, std::string& text) -> std::string {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return fmt::format("{} cannot be read: {}", path, std::strerror(errno));
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0 && text.size() < kMaxPemBytes) text.append(buf, n);
    if (std::ferror(f.get())) return fmt::format("{} cannot be read: {}", path, std::strerror(errno));
    return "";
  };
  using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
  const auto bio = [](const std::string& text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  };
  std::string cert_text, key_text;
  if (std::string why = slurp(cert_path, cert_text); !why.empty()) return why;
  if (std::string why = slurp(key_path, key_text); !why.empty()) return why;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio(cert_text).get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  // No pass phrase: an encrypted key reads as none rather than a prompt.
  const auto no_phrase = [](char*, int, int, void*) { return 0; };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio(key_text).get(), nullptr, no_phrase, nullptr), &EVP_PKEY_free);
  std::string why;
  if (!cert) why = fmt::format("{} holds no PEM certificate", cert_path);
  else if (!key && key_text.find("ENCRYPTED") != std::string::npos)
    why = fmt::format("the key {} is encrypted; only keys without a pass phrase are taken", key_path);
  else if (!key) why = fmt::format("{} holds no PEM private key", key_path);
  else if (X509_check_private_key(cert.get(), key.get()) != 1)
    why = fmt::format("the key {} does not belong to the certificate {}", key_path, cert_path);
  ERR_clear_error();  // the thread's next TLS call must not meet these
  OPENSSL_cleanse(key_text.data(), key_text.size());
  return why;
}

}  // namespace

std::string Result::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "";
}

const char* redirect_protocols(std::string_view url) { return is_https(url) ? "https" : "http,https"; }

struct Transfer::Impl {
  Request req;
  const std::atomic<bool>* external_stop = nullptr;
  std::atomic<bool> cancelled{false};
  std::mutex multi_mu;  // guards `multi` against cancel() on another thread

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  bool started = false;
  bool done = false;
  bool refused_status = false;  // the write callback met a status >= 400
  bool too_large = false;       // the write callback met a body past the limit
  bool headers_whole = false;   // the latest response's header block ended
  std::size_t body_bytes = 0;   // body bytes taken so far
  Result result;

  std::string pending;  // body bytes received and not yet handed out
  // curl has had no chance to make progress since its last run (no socket
  // event, timer or wake-up yet): running it again would only cost it a
  // readiness check of its own. Cleared by every wait.
  bool idle_since_perform = false;
  Clock::time_point start{};
  Clock::time_point last_activity{};
  bool connected = false;  // idle time counts only once a connection is up
  curl_off_t seen_dl = 0;
  curl_off_t seen_ul = 0;

  explicit Impl(Request r, const std::atomic<bool>* stop) : req(std::move(r)), external_stop(stop) {}

  ~Impl() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    // An unfinished transfer's connection is closed; a finished one's stays
    // in the shared cache for the next request to its host.
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  // The request's own URL is shown with its token left out; every other part
  // of the text (curl's messages, which may quote addresses) loses the
  // secrets themselves.
  std::string clean(const std::string& text) const {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      const auto at = req.url.empty() ? std::string::npos : text.find(req.url, pos);
      out += scrub(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
      if (at == std::string::npos) break;
      out += url::redact_token(req.url);
      pos = at + req.url.size();
    }
    return out;
  }

  std::string scrub(std::string text) const {
    for (const auto& s : req.secrets) {
      if (s.empty()) continue;
      text = url::scrub(text, s);
      text = url::scrub(text, url::percent_encode(s));
      text = url::scrub(text, url::percent_encode(s, "-._~/"));
    }
    return text;
  }

  void finish(Outcome outcome, std::string description, TimeoutKind kind = TimeoutKind::none, int code = 0) {
    done = true;
    result.outcome = outcome;
    result.timeout = kind;
    result.curl_code = code;
    if (easy != nullptr) {
      long status = 0;
      if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) result.status = status;
    }
    result.description = clean(description);
    // Bytes that arrived before the end are still handed out, failure or
    // not; a cancel means the reader wants nothing more.
    if (outcome == Outcome::cancelled) pending.clear();
    // Let go of the connection now rather than when the Transfer goes away:
    // a whole exchange leaves it in the shared cache for reuse, anything cut
    // short closes it, so a caller that keeps the object does not keep the
    // server waiting.
    if (multi != nullptr && easy != nullptr) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
      std::lock_guard lock(multi_mu);
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
  }

  void touch() { last_activity = Clock::now(); }

  static size_t on_body(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400 && !self->req.keep_error_body) {
      self->refused_status = true;
      return 0;  // aborts the transfer; reported as http_status
    }
    if (len > self->req.max_body_bytes - self->body_bytes) {
      self->too_large = true;
      return 0;  // aborts the transfer; reported as too_large
    }
    self->body_bytes += len;
    self->pending.append(data, len);
    self->touch();
    return len;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    self->touch();
    const size_t len = size * n;
    const std::string_view line(data, len);
    // Each response (a redirect, an interim answer, the proxy's tunnel)
    // starts with its status line and ends its header block with an empty
    // line.
    if (line.rfind("HTTP/", 0) == 0) self->headers_whole = false;
    else if (line == "\r\n" || line == "\n") self->headers_whole = true;
    if (!self->req.capture_headers.empty()) self->capture(line);
    return len;
  }

  // Keeps a wanted field of the response being read; a new status line
  // (a redirect, an interim answer) starts the set again.
  void capture(std::string_view line) {
    if (line.rfind("HTTP/", 0) == 0) {
      result.headers.clear();
      return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string name = text::to_lower_ascii(text::trim_view(line.substr(0, colon)));
    for (const auto& wanted : req.capture_headers) {
      if (wanted != name) continue;
      if (result.headers.size() < 16)
        result.headers.emplace_back(name, text::trim(line.substr(colon + 1)));
      return;
    }
  }

  static int on_connected(void* self_ptr, char*, char*, int, int) {
    auto* self = static_cast<Impl*>(self_ptr);
    self->connected = true;
    self->touch();
    return CURL_PREREQFUNC_OK;
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (dlnow != self->seen_dl || ulnow != self->seen_ul) {
      self->seen_dl = dlnow;
      self->seen_ul = ulnow;
      self->touch();
    }
    return 0;
  }

  bool stop_requested() const {
    return cancelled.load(std::memory_order_relaxed) ||
           (external_stop != nullptr && external_stop->load(std::memory_order_relaxed));
  }

  // A CR or LF in a header would let a value (a token from the page, an id
  // from a file) add headers or a request of its own; a NUL would cut it
  // short. Such a request is refused before any connection is made. Only the
  // header's name is shown: its value may be a secret.
  std::string refusal() const {
    auto bad = [](std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos; };
    for (const auto& h : req.headers) {
      if (!bad(h)) continue;
      std::string name = h.substr(0, std::min<std::size_t>(h.find(':'), 64));
      for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
      return fmt::format("request refused: header \"{}\" holds a line break or NUL character", name);
    }
    if (bad(req.url)) return "request refused: the URL holds a line break or NUL character";
    if (bad(req.method)) return "request refused: the method holds a line break or NUL character";
    return "";
  }

  void begin() {
    started = true;
    global_init();
    start = Clock::now();
    last_activity = start;
    if (std::string why = refusal(); !why.empty()) {
      finish(Outcome::transport, std::move(why));
      return;
    }
    easy = curl_easy_init();
    {
      std::lock_guard lock(multi_mu);
      multi = curl_multi_init();
      if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    }
    if (easy == nullptr || multi == nullptr) {
      finish(Outcome::transport, "could not create an HTTP handle");
      return;
    }
    curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(req.url));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A declared length past the limit is refused before any body byte;
    // the write callback counts the others.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body_bytes));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!req.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, req.ca_file.c_str());
    if (!req.cert_file.empty()) {
      curl_easy_setopt(easy, CURLOPT_SSLCERT, req.cert_file.c_str());
      curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(easy, CURLOPT_SSLKEY, (req.key_file.empty() ? req.cert_file : req.key_file).c_str());
      curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
      // An encrypted key then fails at once: without a pass phrase given,
      // OpenSSL would ask for one on the terminal and block the transfer.
      curl_easy_setopt(easy, CURLOPT_KEYPASSWD, "");
    }
    if (tls::environment_names_anchors()) curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_environment_anchors);
    if (req.fresh_connection) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    else if (CURLSH* share = shared_caches()) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    if (req.at_most_once) {
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    // Through an HTTP proxy every request, plain http ones too, rides a
    // CONNECT tunnel, as the WebSockets do: one way through the proxy for
    // everything, a refusal that reads as the proxy's (not as the server's
    // status), and tunnels kept alive like direct connections.
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (use_ipv4_only(req.url)) curl_easy_setopt(easy, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    if (req.connect_timeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::on_connected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    for (const auto& h : req.headers) header_list = curl_slist_append(header_list, h.c_str());
    if (header_list != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    if (req.body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
    }
    if (req.method == "GET") {
      if (!req.body) curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (req.method != "POST" || !req.body) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) finish(Outcome::transport, "could not start the request");
  }

  void on_done(CURLcode code) {
    if (too_large || code == CURLE_FILESIZE_EXCEEDED) {
      finish(Outcome::too_large, fmt::format("response body larger than {}", bytes_text(req.max_body_bytes)),
             TimeoutKind::none, code);
      return;
    }
    if (code == CURLE_OK && !headers_whole) {
      // libcurl takes a connection closed inside the headers as the end of
      // a response without a body; the response was cut off.
      finish(Outcome::transport, "connection closed before the end of the response headers", TimeoutKind::none,
             code);
      return;
    }
    if (code == CURLE_OK || refused_status) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 400) {
        finish(Outcome::http_status, fmt::format("HTTP status {} for url: {}", status, req.url), TimeoutKind::none,
               code);
      } else {
        finish(Outcome::ok, "", TimeoutKind::none, code);
      }
      return;
    }
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // The only curl limit set is the connect one; idle and total limits are
      // enforced by the loop below.
      finish(Outcome::timeout, fmt::format("connection timed out after {} ({})", ms_text(req.connect_timeout), text),
             TimeoutKind::connect, code);
      return;
    }
    long connect_status = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_status);
    if (connect_status == 407) {
      text = fmt::format("the proxy refused the credentials (HTTP 407 Proxy Authentication Required; {})", text);
    } else if (connect_status >= 300) {
      text = fmt::format("the proxy refused the tunnel (HTTP {}; {})", connect_status, text);
    }
    if (code == CURLE_SSL_CERTPROBLEM) {
      const std::string& key = req.key_file.empty() ? req.cert_file : req.key_file;
      const std::string why = client_cert_problem(req.cert_file, key);
      text = why.empty() ? fmt::format("the client certificate {} or its key {} cannot be used ({})", req.cert_file,
                                       key, text)
                         : "the client certificate cannot be used: " + why;
    } else if (is_https(req.url) && refused_client_certificate(code, text)) {
      text = fmt::format("the server ended the connection after the TLS handshake: {} ({})",
                         req.cert_file.empty() ? std::string("it may want a client certificate, and none is set")
                                               : "it may not trust the client certificate " + req.cert_file,
                         text);
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL && is_https(req.url)) {
      // The address itself is https, which curl supports: a redirect led
      // elsewhere (plain http, most likely).
      text = fmt::format("redirect refused: a request to an https address follows only https redirects ({})", text);
    }
    finish(Outcome::transport, std::move(text), TimeoutKind::none, code);
  }

  // A server that checks client certificates says so with an alert, which
  // with TLS 1.3 comes only after the client took the handshake as done: the
  // alert is often lost to the connection's reset, and what remains is a
  // connection closed after a whole handshake and before any answer.
  bool refused_client_certificate(CURLcode code, const std::string& text) const {
    if (text.find("alert") != std::string::npos &&
        (text.find("certificate") != std::string::npos || text.find("unknown ca") != std::string::npos))
      return true;
    if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING) return false;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t handshake_done = 0;
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake_done);
    return status == 0 && handshake_done > 0;
  }

  // One round of the transfer: lets curl work, then waits for the socket,
  // the next curl timer, a deadline of ours or a wake-up from cancel().
  void pump() {
    int running = 0;
    if (!idle_since_perform) {
      if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        finish(Outcome::transport, curl_multi_strerror(mc));
        return;
      }
      idle_since_perform = true;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        on_done(msg->data.result);
        return;
      }
    }
    const auto now = Clock::now();
    if (stop_requested()) {
      finish(Outcome::cancelled, "request cancelled");
      return;
    }
    Millis wait = external_stop != nullptr ? kStopPollWait : kMaxPollWait;
    if (req.total_timeout.count() > 0) {
      const auto left = std::chrono::duration_cast<Millis>(start + req.total_timeout - now);
      if (left.count() <= 0) {
        finish(Outcome::timeout, fmt::format("request took longer than {}", ms_text(req.total_timeout)),
               TimeoutKind::total);
        return;
      }
      wait = std::min(wait, left);
    }
    if (connected && req.idle_timeout.count() > 0) {
      const auto left = std::chrono::duration_cast<Millis>(last_activity + req.idle_timeout - now);
      if (left.count() <= 0) {
        finish(Outcome::timeout, fmt::format("read timed out: no data for {}", ms_text(req.idle_timeout)),
               TimeoutKind::idle);
        return;
      }
      wait = std::min(wait, left + Millis(1));
    }
    // Fresh bytes go to the reader first; the limits above were checked
    // anyway, so a stream that never pauses still meets its total limit.
    if (!pending.empty()) return;
    long curl_wait = -1;
    curl_multi_timeout(multi, &curl_wait);
    if (curl_wait >= 0) wait = std::min(wait, Millis(curl_wait));
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    idle_since_perform = false;
  }
};

Transfer::Transfer(Request request, const std::atomic<bool>* stop)
    : impl_(std::make_unique<Impl>(std::move(request), stop)) {}

Transfer::~Transfer() = default;

bool Transfer::read(std::string& out) {
  auto& t = *impl_;
  if (!t.started) t.begin();
  // The idle limit bounds each wait for data, so the time the caller spent
  // between two reads does not count against it.
  t.touch();
  for (;;) {
    if (!t.pending.empty()) {
      // An empty `out` takes the bytes over; the buffer it had collects the
      // next ones, so a reader that hands its buffers back copies nothing.
      if (out.empty()) out.swap(t.pending);
      else out.append(t.pending);
      t.pending.clear();
      return true;
    }
    if (t.done) return false;
    t.pump();
  }
}

const Result& Transfer::result() const noexcept { return impl_->result; }

void Transfer::close() {
  auto& t = *impl_;
  t.started = true;  // a transfer closed before its first read never starts
  if (!t.done) t.finish(Outcome::cancelled, "request closed");
}

void Transfer::cancel() noexcept {
  impl_->cancelled.store(true);
  std::lock_guard lock(impl_->multi_mu);
  if (impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
}

Response perform(Request request, const BodySink& sink, const std::atomic<bool>* stop) {
  Response r;
  Transfer t(std::move(request), stop);
  std::string chunk;
  while (t.read(chunk)) {
    if (sink) {
      if (!sink(chunk)) {
        r.result.outcome = Outcome::cancelled;
        r.result.description = "stopped by the receiver";
        return r;
      }
    } else {
      r.body.append(chunk);
    }
    chunk.clear();
  }
  r.result = t.result();
  return r;
}

}  // namespace ovra::http
