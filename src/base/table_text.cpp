/*
 * Lines up rows of cells as columns in two passes. The first pass finds each column's widest cell,
 * counted in characters. The second pads every cell except a row's last to that width plus two
 * spaces. A shorter row simply ends early.
 */
#include "base/table_text.h"

#include <algorithm>

namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "Да" is 4 bytes but 2
// characters.
std::size_t characters(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string alignedTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], characters(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out += std::string(widths[i] - characters(row[i]) + 2, ' ');
    }
    out += "\n";
  }
  return out;
}
