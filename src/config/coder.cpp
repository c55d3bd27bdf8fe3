/*
 * Enciphers and deciphers data with AES-256 in CFB-128 mode, keyed by the 32 hexadecimal
 * characters of the pass phrase's MD5. Decrypt takes the first 16 bytes of its input as the vector
 * and runs cfb over the rest. Encrypt runs cfb the other way and puts the vector in front, so
 * Decrypt of Encrypt's output gives back the plain text.
 */
#include "config/coder.h"

#include <openssl/evp.h>

#include <memory>

namespace coder {

namespace {

constexpr std::size_t kIvSize = 16;

Result<std::string> cfb(std::string_view passphrase, std::string_view iv, std::string_view in, bool encrypt) {
  // The 32 hex characters, not the 16 digest bytes, are the 32 key bytes AES-256 needs.
  const std::string key = getHash(passphrase);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1) {
    return Error("crypto: cannot set up AES-256-CFB");
  }
  std::string out(in.size(), '\0');
  int n = 0;
  // CFB is a stream mode: the output is exactly as long as the input.
  if (!in.empty() && EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                      reinterpret_cast<const unsigned char*>(in.data()),
                                      static_cast<int>(in.size())) != 1) {
    return Error("crypto: AES-256-CFB failed");
  }
  return out;
}

}  // namespace

std::string getHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first, so a digest byte 0x3c gives "3c".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

Result<std::string> Decrypt(std::string_view passphrase, std::string_view data) {
  if (data.size() < kIvSize) return Error("ciphertext too short");
  // Exactly 16 bytes of input give an empty body and an empty result.
  return cfb(passphrase, data.substr(0, kIvSize), data.substr(kIvSize), false);
}

Result<std::string> Encrypt(std::string_view passphrase, std::string_view iv, std::string_view plain) {
  if (iv.size() != kIvSize) return Error("initialisation vector must be 16 bytes");
  Result<std::string> body = cfb(passphrase, iv, plain, true);
  if (!body) return body;
  return std::string(iv) + *body;
}

}  // namespace coder
