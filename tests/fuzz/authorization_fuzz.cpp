// The Basic "Authorization" field as a browser or anything else sends it:
// never a crash, never credentials from a field over the limit or with a
// name the accounts could not have, and what it takes encodes back to
// itself.
#include <openssl/evp.h>

#include <cstdlib>

#include "config/accounts.h"
#include "fuzz/fuzz_input.h"
#include "web/access.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view field = inputText(data, size);
  const std::optional<BasicCredentials> got = parseBasicAuthorization(field);
  if (!got) return 0;
  if (field.size() > kAuthorizationMax || checkAccountName(got->User)) std::abort();

  const std::string plain = got->User + ":" + got->Pass;
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(n));
  const std::optional<BasicCredentials> again = parseBasicAuthorization("Basic " + encoded);
  if (!again || again->User != got->User || again->Pass != got->Pass) std::abort();
  return 0;
}
