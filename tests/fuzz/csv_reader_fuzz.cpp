// The CSV reader on any text: the first byte is the separator.
#include <cstdlib>

#include "catalogue/csv_reader.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = inputText(data + 1, size - 1);
  const char separator = static_cast<char>(data[0]);
  CsvReader whole(text, separator);
  const auto all = whole.readAll();

  // Record by record, the reader gives what readAll gives, and ends.
  CsvReader steps(text, separator);
  std::size_t records = 0;
  for (std::size_t i = 0; i <= text.size() + 1; ++i) {
    const CsvReader::Read r = steps.next();
    if (r.What == CsvReader::Status::kEnd) break;
    if (r.What != CsvReader::Status::kRecord) return 0;
    if (all && (records >= all->size() || (*all)[records] != r.Fields)) std::abort();
    ++records;
    if (i == text.size() + 1) std::abort();  // more records than bytes: the reader does not advance
  }
  if (all && records != all->size()) std::abort();
  return 0;
}
