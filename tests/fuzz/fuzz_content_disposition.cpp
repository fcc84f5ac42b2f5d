// File names from the Content-Disposition header of a WeCom media download.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wecom_bot/api_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ovra::wecom::filename_from_content_disposition(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
