/*
 * Draws random bytes from OpenSSL and shapes them into integers, version-4 UUIDs and hex text, and
 * converts between bytes and Base64. The three shapers take their bytes from secure_bytes, so a
 * failing source reaches their callers as std::runtime_error. Base64 decoding reports malformed
 * input through its bool result instead.
 */
#include "common/random.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace ovra::random {

std::string secure_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

std::uint32_t u32() {
  const auto b = secure_bytes(4);
  std::uint32_t v = 0;
  // The unsigned loop variable keeps bytes from 0x80 up from sign-extending over the higher bits.
  // Bytes 01 02 03 04 give 0x01020304.
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

std::string uuid4() {
  auto b = secure_bytes(16);
  // The high half of byte 6 is the version and the top two bits of byte 8 are the variant: 0xAB in
  // byte 6 becomes 0x4B.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto c = static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::string hex(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  // Rounds up for an odd n: n = 5 draws 3 bytes, writes 6 digits, and the resize drops the last.
  const auto b = secure_bytes((n + 1) / 2);
  std::string out;
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  out.resize(n);
  return out;
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 7 bytes need 12 characters
  // plus 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool base64_decode(std::string_view text, std::string& out) {
  std::string clean;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  if (clean.size() % 4 != 0) return false;
  out.assign(clean.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock keeps the bytes that the '=' padding stands for.
  std::size_t len = static_cast<std::size_t>(n);
  // One byte goes for each '=': "aGk=" decodes to 3 bytes and is cut to the 2 of "hi".
  if (!clean.empty() && clean.back() == '=') --len;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') --len;
  out.resize(len);
  return true;
}

}  // namespace ovra::random
