/*
 * Checks decrypt_file by building cipher texts directly with OpenSSL and comparing the decrypted
 * data, or the error text, with what went in. The helpers switch OpenSSL's own padding off, so a
 * test decides the final bytes itself, valid or not. A test draws a fresh random Key and uses it
 * twice, as raw bytes to build the cipher text and as Base64 text for decrypt_file, so the
 * expectations rest on how the inputs relate and not on fixed vectors.
 */
#include "wecom_bot/api_client.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "common/random.hpp"
#include "wecom_bot/error.hpp"

namespace ovra::wecom {
namespace {

// Encrypts exactly `plain` (already padded) the way WeCom does.
std::string encrypt_raw(const std::string& plain, const std::string& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The key pointer is passed as the IV too, and CBC takes its first 16 bytes. The key must hold
  // 32 bytes, because OpenSSL gets a bare pointer and no length.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, k);
  // With padding on, OpenSSL would add a block of its own after the test's pad bytes. With it off,
  // the plain text has to be a multiple of 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(plain.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}


// One AES-256 block in ECB mode, for building vectors.
std::string crypt_block(const std::string& block, const std::string& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                    encrypt ? 1 : 0);
  // A decryption with padding on would hold the block back until a final call, which this helper
  // doesn't make.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(32, '\0');
  int n = 0;
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(block.data()), 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

// Leaves the pad bytes in the result, so a test can compare the whole plain text.
std::string cbc_decrypt(const std::string& cipher, const std::string& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, k);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(cipher.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size()));
  EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

struct Key {
  std::string bytes = random::secure_bytes(32);
  // 44 Base64 characters ending in one "="; WeCom sends the 43 before it.
  std::string text43() const { return random::base64(bytes).substr(0, 43); }
};

// A call that doesn't throw yields a text as well, so a missing failure shows up as a readable
// mismatch.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// Data and pad add up to a multiple of 32: 31 + 1, 16 + 16, 15 + 17 and 32 + 32 = 64. The last
// text is 13 bytes in UTF-8, so its pad is 19. Pads above 16 are longer than an AES block, and
// usual PKCS#7 removal for AES would refuse them.
TEST(WeComDecrypt, PadValuesUpToThirtyTwo) {
  const Key key;
  ASSERT_EQ(key.text43().size(), 43u);
  struct Case {
    std::string data;
    unsigned pad;
  } cases[] = {{std::string(31, 'a'), 1}, {std::string(16, 'b'), 16}, {std::string(15, 'c'), 17},
               {std::string(32, 'd'), 32}, {"héllo 文件", 32 - 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pad);
    const std::string cipher = encrypt_raw(c.data + std::string(c.pad, static_cast<char>(c.pad)), key.bytes);
    EXPECT_EQ(decrypt_file(cipher, key.text43()), c.data);
    EXPECT_EQ(decrypt_file(cipher, random::base64(key.bytes)), c.data) << "padded key text works as well";
  }
}

// Each plain text is 32 bytes long, so the cipher step itself succeeds and the padding check has
// to object. The values 0 and 33 lie just outside 1 to 32. In the third case the last byte claims
// four pad bytes, but the first of those four is 1.
TEST(WeComDecrypt, BadPaddingFailsInsideTheDecryptionText) {
  const Key key;
  struct Case {
    std::string plain;
    const char* inner;
  } cases[] = {
      {std::string(31, 'a') + '\0', "Invalid PKCS#7 padding value: 0"},
      {std::string(31, 'a') + '\x21', "Invalid PKCS#7 padding value: 33"},
      {std::string(28, 'a') + "\x01\x04\x04\x04", "Invalid PKCS#7 padding: padding bytes mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inner);
    const std::string cipher = encrypt_raw(c.plain, key.bytes);
    try {
      decrypt_file(cipher, key.text43());
      ADD_FAILURE() << "no failure";
    } catch (const WeComError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("decrypt_file: Decryption failed - ") + c.inner +
                                           ". This may indicate corrupted data or an incorrect aesKey.");
      EXPECT_EQ(e.kind(), WeComError::Kind::decryption);
      EXPECT_TRUE(e.cause());
    }
  }
}

TEST(WeComDecrypt, TwentyBytesAreZeroExtendedToThirtyTwo) {
  const Key key;
  // Build a cipher text whose last 12 bytes are zero and whose plain text
  // still ends in valid padding: pick the second block, then choose the
  // first so that the second decrypts to 15 x 'q' and the pad byte 1.
  const std::string c2 = random::secure_bytes(4) + std::string(12, '\0');
  const std::string x = crypt_block(c2, key.bytes, false);
  std::string p2 = std::string(15, 'q') + '\x01';
  std::string c1(16, '\0');
  // CBC decrypts the second block to x XOR c1, so choosing c1 as x XOR p2 makes it come out as p2.
  for (int i = 0; i < 16; ++i) c1[i] = static_cast<char>(x[i] ^ p2[i]);
  const std::string cipher = c1 + c2;
  const std::string plain = cbc_decrypt(cipher, key.bytes);
  ASSERT_EQ(plain.substr(16), p2);
  // The first block decrypts to unpredictable bytes, so the expected text comes from decrypting
  // the full 32 bytes. Cutting the cipher text to 20 removes just the 12 zeros, and the pad of 1
  // leaves 31 bytes.
  EXPECT_EQ(decrypt_file(cipher.substr(0, 20), key.text43()), plain.substr(0, 31));
}

TEST(WeComDecrypt, ArgumentAndKeyErrors) {
  const Key key;
  EXPECT_EQ(failure_of([&] { decrypt_file("", key.text43()); }),
            "decrypt_file: encrypted_data is empty or not provided");
  EXPECT_EQ(failure_of([&] { decrypt_file("abc", ""); }), "decrypt_file: aes_key must be a non-empty string");
  try {
    decrypt_file("abc", "!!!!");
    ADD_FAILURE();
  } catch (const WeComError& e) {
    EXPECT_EQ(e.kind(), WeComError::Kind::argument) << "the decoder's own error, not wrapped";
  }
  // A key that decodes to 16 bytes is refused, not read past its end.
  const std::string short_key = random::base64(std::string(16, 'k'));
  // Only the start of the message is compared, which leaves the wording of the inner reason open.
  EXPECT_NE(failure_of([&] { decrypt_file(std::string(32, 'x'), short_key); })
                .find("decrypt_file: Decryption failed - "),
            std::string::npos);
}

}  // namespace
}  // namespace ovra::wecom
