// A register-table file as "/importp/" and -import read it.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "tables/register_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = inputText(data, size);
  if (Result<Rows> rows = convParamsCSV(text)) {
    // Every row has the header's field count.
    for (const auto& row : *rows) {
      if (!rows->empty() && row.size() != rows->front().size()) std::abort();
    }
  }
  // A field as the file writes it reads back as itself.
  const std::string field(text.substr(0, text.find('\n')));
  if (Result<Rows> back = convParamsCSV("Code;Address;Value\n" + csvField(field, ';') + ";1;2\n")) {
    if (!field.empty() && (back->size() != 1 || (*back)[0][0] != field)) std::abort();
  }
  return 0;
}
