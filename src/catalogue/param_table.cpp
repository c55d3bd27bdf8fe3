/*
 * Builds a parameter table from CSV text and finds parameters in it. parseParamsCSV drops the
 * header record, then treats each record either as a group row or as a parameter. A group row's
 * text is kept in group and copied into every parameter that follows. A parameter's Decimal and
 * Address must parse as whole numbers. The finders scan the table from front to back.
 */
#include "catalogue/param_table.h"

#include "base/log.h"
#include "base/text.h"
#include "catalogue/csv_reader.h"

namespace {

bool isWholeNumber(const std::string& s) { return parseDecimal(s, 32).Status == IntParse::kOk; }

std::string conversionError(const std::string& s) { return parseErrorText(s, parseDecimal(s, 32)); }

}  // namespace

std::string getGroupDesc(const std::vector<std::string>& record) {
  // A group row has an Address that is not a whole number and a trimmed Code holding a colon: Code
  // " P0: Основные" with an empty Address gives "P0: Основные".
  if (isWholeNumber(record[cAddress])) return "";
  const std::string_view code = trimSpace(record[cCode]);
  if (code.empty() || code.find(':') == std::string_view::npos) return "";
  return std::string(code);
}

Result<std::vector<Param>> parseParamsCSV(std::string_view content, char sep, const std::string& filename) {
  CsvReader reader(content, sep);
  // Empty content fails here with the reader's "EOF" error.
  if (CsvReader::Read header = reader.next(); header.What != CsvReader::Status::kRecord) return header.Err;

  std::vector<Param> params;
  std::string group;
  while (true) {
    CsvReader::Read r = reader.next();
    if (r.What == CsvReader::Status::kEnd) break;
    if (r.What != CsvReader::Status::kRecord) {
      // A damaged catalogue file must not take a running controller down.
      logPrint(r.Err);
      return r.Err;
    }
    const std::vector<std::string>& f = r.Fields;
    if (f.size() < static_cast<std::size_t>(COLCOUNT)) {
      return Error("количество столбцов в строке меньше " + std::to_string(COLCOUNT) + ". Строка: " +
                   joinStrings(f, std::string(1, sep)));
    }
    if (std::string desc = getGroupDesc(f); !desc.empty()) {
      group = std::move(desc);
      continue;
    }
    Param p;
    p.Code = f[cCode];
    p.Name = f[cName];
    p.Range = f[cRange];
    p.Default = f[cDefault];
    p.Property = f[cProperty];
    p.Unit = f[cUnit];
    // Only a blank Decimal becomes 0; a non-blank one is parsed untrimmed, so " 2" fails as syntax
    // and the row is skipped.
    const std::string decimal = trimSpace(f[cDecimal]).empty() ? "0" : f[cDecimal];
    if (!isWholeNumber(decimal)) {
      logLine("ошибка в колонке Decimal параметра:  " + f[cCode] + " " + f[cDecimal] + " " + conversionError(decimal));
      continue;
    }
    p.Decimal = static_cast<std::int32_t>(parseDecimal(decimal, 32).Value);
    p.Min = f[cMin];
    p.Max = f[cMax];
    if (!isWholeNumber(f[cAddress])) {
      logLine("ошибка в колонке Address параметра:  " + f[cCode] + " " + f[cAddress] + " " +
              conversionError(f[cAddress]));
      continue;
    }
    // 70000 parses fine at 32 bits and is stored as 70000 − 65536 = 4464.
    p.Address = static_cast<std::uint16_t>(parseDecimal(f[cAddress], 32).Value);  // low 16 bits
    p.Value = 0;
    p.Group = group;
    params.push_back(std::move(p));
  }
  // Also reached when every row was a group row or was skipped.
  if (params.empty()) return Error("пустая таблица: " + filename);
  return params;
}

Result<Param> findParamByCode(const std::vector<Param>& params, std::string_view code) {
  if (code.empty()) return Error("код параметра не может быть пустым");
  // Both sides are lower-cased for each comparison, so the error message also shows the
  // lower-cased code.
  const std::string wanted = toLowerUtf8(code);
  for (const Param& p : params) {
    if (toLowerUtf8(p.Code) == wanted) return p;
  }
  return Error("параметр с кодом " + wanted + " не найден");
}

Result<Param> findParamByAddress(const std::vector<Param>& params, std::uint16_t address) {
  for (const Param& p : params) {
    if (p.Address == address) return p;
  }
  return Error("параметр с адресом " + std::to_string(address) + " не найден");
}
