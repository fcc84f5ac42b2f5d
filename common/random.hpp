#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovra::random {

// Bytes from the system's secure source (OpenSSL's CSPRNG).
std::string secure_bytes(std::size_t n);
std::uint32_t u32();
// A version-4 UUID in its 36-character text form.
std::string uuid4();
// `n` lower-case hex digits.
std::string hex(std::size_t n);
std::string base64(std::string_view bytes);
// Decodes standard Base64 into `out`; false on malformed input.
bool base64_decode(std::string_view text, std::string& out);

}  // namespace ovra::random
