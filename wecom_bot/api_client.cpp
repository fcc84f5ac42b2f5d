/*
 * Fetches a media file over HTTP and undoes its AES-256-CBC encryption. On the download path,
 * transport errors become WeComError, and the body travels together with the name parsed from the
 * Content-Disposition header. Decryption is a separate step that shares no state with the
 * download: the caller passes the bytes and the Base64 key text, which is decoded before the
 * cipher helper sees it. The error kind tells argument mistakes, time-outs, HTTP errors and
 * undecryptable data apart.
 */
#include "wecom_bot/api_client.hpp"

#include <openssl/evp.h>

#include <memory>

#include "common/random.hpp"
#include "common/text.hpp"
#include "wecom_bot/error.hpp"
#include "wecom_bot/transport.hpp"

namespace ovra::wecom {

// Translates only ws::WsError, keeping the kinds timeout and http and turning the rest into
// general. Other exception types pass through unchanged. The text is copied because `e` is gone
// once its handler ends.
net::awaitable<HttpResponse> http_get(std::string url, std::chrono::milliseconds timeout) {
  WeComError::Kind kind = WeComError::Kind::general;
  std::string text;
  try {
    co_return co_await ws::http_get(std::move(url), timeout);
  } catch (const ws::WsError& e) {
    if (e.kind() == ws::WsError::Kind::timeout) kind = WeComError::Kind::timeout;
    else if (e.kind() == ws::WsError::Kind::http) kind = WeComError::Kind::http;
    text = e.what();
  }
  throw WeComError(text, kind);
}

WeComApiClient::WeComApiClient(std::shared_ptr<Logger> logger, int timeout)
    : _logger(std::move(logger)), _timeout(timeout) {}

net::awaitable<DownloadResult> WeComApiClient::download_file_raw(std::string url) {
  _logger->info("Downloading file...");
  try {
    HttpResponse res = co_await http_get(url, _timeout);
    DownloadResult out{std::move(res.body), filename_from_content_disposition(res.content_disposition)};
    _logger->info("File downloaded successfully");
    co_return out;
  } catch (const std::exception& e) {
    _logger->error("File download failed:", std::string(e.what()));
    // A bare rethrow keeps the WeComError and its kind for the caller.
    throw;
  }
}

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each complete escape into one byte: "%2B" gives 2 * 16 + 11 = 43, a plus sign. A malformed
// or cut-off escape such as "%4" or "%zz" stays as it is. UTF-8 is checked only at the end, since
// one character may span several escapes.
std::string percent_decode(std::string_view s) {
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  return text::sanitize_utf8(bytes);
}

// First occurrence (case-insensitive) of `marker`, optionally followed by a
// quote when `allow_quote`, then a non-empty run of characters outside
// `stops` and white space.
std::optional<std::string> find_parameter(std::string_view header, std::string_view marker, bool allow_quote,
                                          std::string_view stops) {
  // Only the search uses the lowered copies; the value is cut from the original header and keeps
  // its case. This relies on lowering leaving every byte at its offset.
  const std::string lower = text::to_lower_ascii(header);
  const std::string lower_marker = text::to_lower_ascii(marker);
  // A marker with an empty value does not end the search: "filename=; filename=a.txt" gives a.txt.
  for (std::size_t at = lower.find(lower_marker); at != std::string::npos; at = lower.find(lower_marker, at + 1)) {
    std::size_t i = at + marker.size();
    if (allow_quote && i < header.size() && header[i] == '"') ++i;
    const std::size_t start = i;
    while (i < header.size() && !is_ascii_space(header[i]) && stops.find(header[i]) == std::string_view::npos) ++i;
    if (i > start) return percent_decode(header.substr(start, i - start));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> filename_from_content_disposition(std::string_view header) {
  // The plain marker cannot match the extended form, where an asterisk stands before the equals
  // sign. A header with only filename*=GBK''x therefore gives nullopt.
  if (auto name = find_parameter(header, "filename*=UTF-8''", false, ";")) return name;
  return find_parameter(header, "filename=", true, "\";");
}

namespace {

std::string decrypt_raw(std::string data, const std::string& key) {
  if (key.size() != 32)
    throw WeComError("AES-256 needs a 32-byte key, the key has " + std::to_string(key.size()) + " bytes");
  // With padding switched off, the final cipher call fails on a partial block, so the input is
  // filled up with zero bytes: 20 bytes become 32.
  if (data.size() % 16 != 0) data.append(16 - data.size() % 16, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The same pointer serves as key and IV: the cipher reads 32 bytes for the one and the first 16
  // for the other.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, k) != 1)
    throw WeComError("cipher initialisation failed");
  // WeCom pads to 32-byte blocks (pad values up to 32), which the cipher's
  // own 16-byte PKCS#7 check would reject.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string plain(data.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptUpdate(ctx.get(), out, &n1, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n1, &n2) != 1)
    throw WeComError("cipher operation failed");
  plain.resize(static_cast<std::size_t>(n1 + n2));

  const unsigned pad = plain.empty() ? 0 : static_cast<unsigned char>(plain.back());
  // The last byte tells how many bytes to drop: 50 bytes of content are padded to 64 with 14 bytes
  // of value 14. The size check keeps the subtraction below from wrapping around.
  if (pad < 1 || pad > 32 || pad > plain.size())
    throw WeComError("Invalid PKCS#7 padding value: " + std::to_string(pad));
  for (std::size_t i = plain.size() - pad; i < plain.size(); ++i)
    if (static_cast<unsigned char>(plain[i]) != pad) throw WeComError("Invalid PKCS#7 padding: padding bytes mismatch");
  plain.resize(plain.size() - pad);
  return plain;
}

}  // namespace

std::string decrypt_file(std::string_view encrypted_data, std::string_view aes_key) {
  if (encrypted_data.empty())
    throw WeComError("decrypt_file: encrypted_data is empty or not provided", WeComError::Kind::argument);
  if (aes_key.empty()) throw WeComError("decrypt_file: aes_key must be a non-empty string", WeComError::Kind::argument);
  std::string key_text(aes_key);
  // Restores the optional "=" padding: a key text of 43 characters gets one and decodes to 32
  // bytes.
  if (key_text.size() % 4 != 0) key_text.append(4 - key_text.size() % 4, '=');
  std::string key;
  if (!random::base64_decode(key_text, key))
    throw WeComError("Invalid base64-encoded string", WeComError::Kind::argument);
  try {
    return decrypt_raw(std::string(encrypted_data), key);
  } catch (const std::exception& e) {
    // Everything from decrypt_raw, a wrong key length included, leaves here as kind decryption,
    // with the original exception passed along.
    throw WeComError(std::string("decrypt_file: Decryption failed - ") + e.what() +
                         ". This may indicate corrupted data or an incorrect aesKey.",
                     WeComError::Kind::decryption, std::current_exception());
  }
}

}  // namespace ovra::wecom
