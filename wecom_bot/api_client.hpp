// Download of WeCom media and its decryption.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "wecom_bot/logger.hpp"

namespace ovra::wecom {

struct DownloadResult {
  std::string content;                   // bytes
  std::optional<std::string> file_name;  // from Content-Disposition
};

class WeComApiClient {
 public:
  explicit WeComApiClient(std::shared_ptr<Logger> logger, int timeout = 10000);
  // One GET on the current executor, TLS verified, bounded by the total
  // time-out. Fails (after logging) on any failure, an error status included.
  net::awaitable<DownloadResult> download_file_raw(std::string url);
  std::chrono::milliseconds timeout() const { return _timeout; }

 private:
  std::shared_ptr<Logger> _logger;
  std::chrono::milliseconds _timeout;
};

// The file name a Content-Disposition header gives: the extended UTF-8 form
// (filename*=UTF-8''...) wherever it stands, else the plain filename=, both
// percent-decoded; nullopt when neither is there.
std::optional<std::string> filename_from_content_disposition(std::string_view header);

// AES-256-CBC with the first 16 key bytes as IV and padding values 1..32
// removed by hand. `aes_key` is the Base64 key text ("=" padding optional).
// Throws WeComError: kind argument for missing input or a key that is not
// Base64, kind decryption for everything that fails afterwards.
std::string decrypt_file(std::string_view encrypted_data, std::string_view aes_key);

}  // namespace ovra::wecom
