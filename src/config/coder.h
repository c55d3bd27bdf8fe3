// The decipher routine of enciphered data files.
//
// An enciphered file is a 16-byte initialisation vector followed by the plain
// content enciphered with AES-256 in CFB mode (128-bit feedback), exactly as
// long as the plain content: no header, no padding, no integrity check.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace coder {

// MD5 of the text's bytes as 32 lower-case hexadecimal characters.
std::string getHash(std::string_view text);

// Deciphers `data` with the key derived from the pass phrase: the 32
// characters of getHash(passphrase) are the AES-256 key bytes. Fewer than 16
// bytes fail with "ciphertext too short". A wrong pass phrase is not detected.
Result<std::string> Decrypt(std::string_view passphrase, std::string_view data);

// The inverse of Decrypt with the given 16-byte vector, for making
// enciphered data files.
Result<std::string> Encrypt(std::string_view passphrase, std::string_view iv, std::string_view plain);

}  // namespace coder
