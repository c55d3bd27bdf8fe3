// JSON text laid over the configuration record the way the configuration
// file and "/setmbconfig/" lay it; the record's stored form must then read
// back as the same record.
#include <cstdlib>

#include "config/config.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = inputText(data, size);
  Config c;
  setDefaultConfig(&c);
  if (Result<Json> j = jsonParse(text)) layConfig(c, *j);
  setMbConfig(&c, &c.Mb, text);
  if (Result<Json> first = jsonParseFirst(text)) {
    std::string type;
    layObject(*first, "invType", {field("Type", type)});
  }

  const std::string stored = encodeConfig(c, 1, true);
  Result<Json> again = jsonParse(stored);
  if (!again) std::abort();
  Config copy;
  setDefaultConfig(&copy);
  if (layConfig(copy, *again)) std::abort();
  if (encodeConfig(copy, 1, true) != stored) std::abort();
  return 0;
}
