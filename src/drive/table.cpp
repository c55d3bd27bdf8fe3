/*
 * Loads parameter tables from CSV files through the record's readFile and separator, looks rows up
 * or sets their values by code in the record's table or in a given table, and names the current
 * model's table file. importValues holds Mu for the whole import, writes register-table values
 * into a drive's table, and first loads the current model's file when that table is empty.
 */
#include "drive/table.h"

#include <mutex>

#include "base/text.h"
#include "catalogue/param_table.h"
#include "config/config.h"
#include "drive/drive.h"

Result<std::vector<Param>> readParamsCSV(const Config& c, const std::string& filename) {
  // Only the first byte of CSVcomma is used as the separator, so an empty setting is refused
  // before any file is read.
  if (c.CSVcomma.empty()) return Error("в конфигурации указан неверный разделитель " + c.CSVcomma);
  Result<std::string> content = c.readFile(filename);
  if (!content) return content.error();
  return parseParamsCSV(*content, c.CSVcomma[0], filename);
}

Error loadParamsCSV(Config& c, const std::string& filename) {
  Result<std::vector<Param>> params = readParamsCSV(c, filename);
  if (!params) return params.error();
  // Assigned only after a successful parse, so a failed read or parse leaves the old table in
  // place.
  c.Params = std::move(*params);
  return Error();
}

Result<Param> getParamByCode(const Config& c, std::string_view code) { return findParamByCode(c.Params, code); }

Result<Param> getParamByAddress(const Config& c, std::uint16_t address) {
  return findParamByAddress(c.Params, address);
}

Param* rowByCode(Config& c, const std::string& code) { return rowByCode(c.Params, code); }

Param* rowByCode(std::vector<Param>& table, const std::string& code) {
  // A linear scan with a byte-exact compare: with duplicate codes the first row wins.
  for (Param& p : table) {
    if (p.Code == code) return &p;
  }
  return nullptr;
}

Error setParamValueByCode(Config& c, const std::string& code, std::uint16_t value) {
  return setParamValueByCode(c.Params, code, value);
}

Error setParamValueByCode(std::vector<Param>& table, const std::string& code, std::uint16_t value) {
  Param* p = rowByCode(table, code);
  if (p == nullptr) return Error("не найден параметр " + code + " в таблице параметров");
  p->Value = value;
  return Error();
}

std::string tableFileName(Config& c) {
  std::lock_guard<std::mutex> lock(c.Mu);
  // "" both when there is no catalogue map and when it has no entry for c.Type.
  if (!c.TypeOpts) return "";
  const auto it = c.TypeOpts->find(c.Type);
  return it == c.TypeOpts->end() ? "" : it->second;
}

Error importValues(Config& c, const std::vector<std::vector<std::string>>& records, bool* badValue, Drive* drive) {
  *badValue = false;
  std::lock_guard<std::mutex> lock(c.Mu);
  std::vector<Param>& table = *viewOf(c, drive).Table;
  // The empty-table load goes through loadParamsCSV into c.Params. That function takes no lock of
  // its own, so the Mu held here covers it.
  if (table.empty()) {
    std::string file;
    if (c.TypeOpts && c.TypeOpts->count(c.Type) != 0) file = c.TypeOpts->at(c.Type);
    if (Error err = loadParamsCSV(c, file)) return err;
  }
  for (const std::vector<std::string>& r : records) {
    // Records with fewer than three fields are skipped without error.
    if (r.size() < 3) continue;
    const IntParse v = parseDecimal(r[2], 32);
    // Records before the bad one have already been written, so a failed import can leave the table
    // partly updated.
    if (v.Status != IntParse::kOk) {
      *badValue = true;
      return Error(parseErrorText(r[2], v));
    }
    if (Param* p = rowByCode(table, r[0])) {
      p->Value = static_cast<std::uint16_t>(v.Value);
      // Marks the value as imported and not yet read from the drive.
      p->Known_ = false;
    }
  }
  return Error();
}
