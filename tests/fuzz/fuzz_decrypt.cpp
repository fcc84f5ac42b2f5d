// WeCom media decryption: any encrypted bytes with any key text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wecom_bot/api_client.hpp"
#include "wecom_bot/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how much of the rest is the key (Base64 text; a real
  // one is 43 or 44 characters).
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t key_len = std::min<std::size_t>(data[0] % 64, rest.size());
  try {
    (void)ovra::wecom::decrypt_file(rest.substr(key_len), rest.substr(0, key_len));
  } catch (const ovra::wecom::WeComError&) {
  }
  return 0;
}
