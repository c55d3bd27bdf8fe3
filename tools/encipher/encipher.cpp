// Enciphers a data file for a build that deciphers its catalogue: a random
// 16-byte vector, then the content in AES-256-CFB under the pass phrase.
//
//   torvenix-encipher PASSPHRASE IN OUT
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "base/file_io.h"
#include "config/coder.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PASSPHRASE IN OUT\n", argv[0]);
    return 2;
  }
  Result<std::string> plain = readWholeFile(argv[2]);
  if (!plain) {
    std::fprintf(stderr, "%s\n", plain.error().text().c_str());
    return 1;
  }
  std::string iv(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1) {
    std::fprintf(stderr, "no random bytes for the vector\n");
    return 1;
  }
  Result<std::string> enciphered = coder::Encrypt(argv[1], iv, *plain);
  Error err = enciphered ? writeFileAtomic(argv[3], *enciphered, 0644) : enciphered.error();
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
