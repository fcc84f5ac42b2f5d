// The tenant token and the five REST operations over the blocking libcurl
// client: one request per call on the caller's thread, so any number of
// answering threads may call at once.
#include <cstdlib>
#include <stdexcept>

#include "channels/feishu/client/open_platform.hpp"
#include "channels/feishu/client/token_cache.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace ovra::feishu {

namespace {

// x-ogw-ratelimit-reset: whole seconds until the limit resets. Bounded here
// against nonsense; the caller bounds its wait again.
std::optional<std::chrono::milliseconds> reset_wait(const http::Result& r) {
  const std::string v = r.header("x-ogw-ratelimit-reset");
  // Digits only and at most six of them, so std::stol can neither throw nor overflow. "3" becomes
  // 3000 ms, while "-3" or "1.5" counts as no statement at all.
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::chrono::seconds(std::stol(v));
}

// On the first attempt, either of these codes makes call() drop its token and try again, just as a
// 401 does.
constexpr long long kTokenInvalid = 99991663;
constexpr long long kTokenMissing = 99991661;

std::string resolve_domain(const std::string& configured) {
  // Runs once, when the Impl is built, so a later change of FEISHU_DOMAIN does not move an
  // existing client. The trailing "/" goes because every path appended to the domain begins with
  // one.
  if (configured.empty()) return feishu_domain();
  return text::rstrip_char(text::trim(configured), '/');
}

long long code_of(const Json& body) {
  const Json* c = json::find(body, "code");
  if (c && c->is_number_integer()) return c->get<long long>();
  if (c && c->is_number_unsigned()) return static_cast<long long>(c->get<unsigned long long>());
  // A missing or non-integer code must not look like success, which is 0.
  return -1;
}

std::string msg_of(const Json& body) {
  const Json* m = json::find(body, "msg");
  return m && m->is_string() ? m->get<std::string>() : "";
}

}  // namespace

std::string feishu_domain() {
  // getenv returns null for an unset variable, hence the check before trimming. An unset variable
  // and a blank one both end in the default.
  const char* env = std::getenv("FEISHU_DOMAIN");
  const std::string value = env ? text::rstrip_char(text::trim(env), '/') : "";
  return value.empty() ? "https://open.feishu.cn" : value;
}

struct OpenApiClient::Impl {
  std::string app_id;
  std::string app_secret;
  ClientOptions options;
  // Must stay declared after options: members are initialised in declaration order, and the domain
  // is computed from options.domain.
  std::string domain;
  // The fetch callback captures this, so an Impl must stay at one address. OpenApiClient holds it
  // through a pointer and cannot be copied.
  TokenCache tokens;

  Impl(std::string id, std::string secret, ClientOptions opts)
      : app_id(std::move(id)),
        app_secret(std::move(secret)),
        options(std::move(opts)),
        domain(resolve_domain(options.domain)),
        tokens([this] { return fetch_token(); }) {}

  http::Request request(std::string method, std::string url, std::string body) const {
    http::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = {"Content-Type: application/json; charset=utf-8"};
    req.body = std::move(body);
    // Connecting gets at most 15 s of the overall limit: a timeout of 30000 ms gives 15000, one of
    // 10000 gives 10000.
    req.connect_timeout = std::min(options.http_timeout, http::Millis(15000));
    req.idle_timeout = options.http_timeout;
    req.total_timeout = options.http_timeout;
    // The request carries the app secret or a bearer token, so it goes only to the URL given here.
    req.follow_redirects = false;
    req.keep_error_body = true;  // Feishu's refusals come with 4xx and a JSON body
    req.ca_file = options.ca_file;
    req.secrets = {app_secret};
    // A rate limit's answer says when to try again.
    req.capture_headers = {"x-ogw-ratelimit-reset"};
    return req;
  }

  // The answer as JSON, or FeishuError when none arrived.
  static Json answer(const http::Response& r, const std::string& what) {
    // An HTTP error status still counts as an answer, because its body may hold the code and msg
    // that the caller needs. Other failures have no body to read and become an exception.
    if (r.result.outcome != http::Outcome::ok && r.result.outcome != http::Outcome::http_status)
      throw FeishuError(what + " failed: " + r.result.description);
    auto parsed = json::parse(r.body);
    if (!parsed || !parsed->is_object())
      throw FeishuError(what + " failed: unreadable answer (HTTP " + std::to_string(r.result.status) + ")");
    return std::move(*parsed);
  }

  // Run by the token cache when it needs a token. A refusal comes back as an answer with its code
  // and msg, while a lost or unreadable answer leaves as FeishuError and so reaches the caller of
  // the REST operation.
  TokenAnswer fetch_token() {
    const Json body = {{"app_id", app_id}, {"app_secret", app_secret}};
    const auto r = http::perform(
        request("POST", domain + "/open-apis/auth/v3/tenant_access_token/internal", json::dump_compact(body)));
    const Json a = answer(r, "tenant token request");
    TokenAnswer t;
    t.code = code_of(a);
    t.msg = msg_of(a);
    const Json* token = json::find(a, "tenant_access_token");
    const Json* expire = json::find(a, "expire");
    // Code 0 alone is not enough: an answer without a token string takes the refused branch.
    if (t.code == 0 && token && token->is_string()) {
      t.ok = true;
      t.token = token->get<std::string>();
      t.expire = stated_lifetime(expire);
      log::debug("[Feishu] tenant access token fetched for {} (valid {} s)", app_id, t.expire.count());
    } else {
      log::warning("[Feishu] tenant access token refused for {}: code={} msg={}", app_id, t.code, t.msg);
    }
    return t;
  }

  // One call with the token; on a token error the token is dropped, fetched
  // again and the call made once more. `at_most_once` for a call that posts
  // a message: it never rides a kept connection, which libcurl would send it
  // again on by itself, and the user would see the message twice.
  ApiResult call(const char* method, const std::string& path, const Json& body, const char* what,
                 bool at_most_once = false) {
    const std::string text = json::dump_compact(body);
    for (int attempt = 0;; ++attempt) {
      const TokenAnswer token = tokens.get();
      if (!token.ok) return ApiResult{false, token.code, token.msg.empty() ? "tenant token refused" : token.msg, ""};
      http::Request req = request(method, domain + path, text);
      req.at_most_once = at_most_once;
      req.headers.push_back("Authorization: Bearer " + token.token);
      req.secrets.push_back(token.token);
      const auto r = http::perform(std::move(req));
      const bool unauthorized = r.result.status == 401;
      if (unauthorized && attempt == 0 && !json::parse(r.body)) {
        tokens.invalidate(token.token);
        continue;
      }
      if (r.result.status == 429 && !json::parse(r.body)) {
        // A rate limit answered by a proxy in front of the API, without
        // Feishu's body: still a rate limit, not a lost answer.
        ApiResult limited;
        limited.msg = "too many requests";
        limited.http_status = 429;
        limited.retry_after = reset_wait(r.result);
        return limited;
      }
      const Json a = answer(r, what);
      ApiResult result;
      result.code = code_of(a);
      result.msg = msg_of(a);
      result.success = result.code == 0;
      result.http_status = r.result.status;
      result.retry_after = reset_wait(r.result);
      if ((result.code == kTokenInvalid || result.code == kTokenMissing || unauthorized) && attempt == 0) {
        log::info("[Feishu] {} refused the tenant token (code={}); fetching a new one", what, result.code);
        tokens.invalidate(token.token);
        continue;
      }
      if (result.success) {
        if (const Json* data = json::find(a, "data"))
          if (const Json* id = json::find(*data, "card_id"); id && id->is_string()) result.card_id = id->get<std::string>();
      }
      return result;
    }
  }
};

OpenApiClient::OpenApiClient(std::string app_id, std::string app_secret, ClientOptions options) {
  // Only the app id is trimmed; the secret is used exactly as given.
  app_id = text::trim(app_id);
  if (app_id.empty() || app_secret.empty()) throw std::invalid_argument("Feishu app id and app secret are required");
  impl_ = std::make_unique<Impl>(std::move(app_id), std::move(app_secret), std::move(options));
}

// Defined here because unique_ptr needs the complete Impl type to destroy it.
OpenApiClient::~OpenApiClient() = default;

ApiResult OpenApiClient::create_message(std::string_view receive_id_type, std::string_view receive_id,
                                        std::string_view msg_type, std::string_view content) {
  const Json body = {{"receive_id", receive_id}, {"msg_type", msg_type}, {"content", content}};
  return impl_->call("POST", "/open-apis/im/v1/messages?receive_id_type=" + url::percent_encode(receive_id_type), body,
                     "message create", true);
}

ApiResult OpenApiClient::reply_message(std::string_view message_id, std::string_view msg_type,
                                       std::string_view content) {
  const Json body = {{"msg_type", msg_type}, {"content", content}};
  return impl_->call("POST", "/open-apis/im/v1/messages/" + url::percent_encode(message_id) + "/reply", body,
                     "message reply", true);
}

ApiResult OpenApiClient::create_card(std::string_view card_json) {
  // The card also travels as JSON text, not as a nested object.
  const Json body = {{"type", "card_json"}, {"data", card_json}};
  return impl_->call("POST", "/open-apis/cardkit/v1/cards", body, "card create");
}

ApiResult OpenApiClient::update_card_element_content(std::string_view card_id, std::string_view element_id,
                                                     std::string_view content, long long sequence) {
  // sequence is passed on unchanged; this client neither counts nor checks it, so ordering the
  // updates is up to the caller.
  const Json body = {{"content", content}, {"sequence", sequence}};
  return impl_->call("PUT",
                     "/open-apis/cardkit/v1/cards/" + url::percent_encode(card_id) + "/elements/" +
                         url::percent_encode(element_id) + "/content",
                     body, "card element content");
}

ApiResult OpenApiClient::update_card_settings(std::string_view card_id, std::string_view settings_json,
                                              long long sequence) {
  // As with the element content, the caller supplies the sequence.
  const Json body = {{"settings", settings_json}, {"sequence", sequence}};
  return impl_->call("PATCH", "/open-apis/cardkit/v1/cards/" + url::percent_encode(card_id) + "/settings", body,
                     "card settings");
}

}  // namespace ovra::feishu
