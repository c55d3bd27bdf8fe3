/*
 * Builds parameter sets of the current model, either from a named source or from the records of a
 * register-table file, and compares two of them over the model's table. namedSet chooses the
 * source by its spec: the values of a complete table read (the current drive's, or a named
 * drive's), the factory value of each row, or a stored snapshot checked against the model. fileSet
 * checks each file record and keeps a bad one with its reason in Problem instead of dropping it.
 * compareSets matches rows by code over a copy of the table, counts equal, differing and one-sided
 * rows, and adds rows with problems; comparisonJson and comparisonText render the result. Mu is
 * held only while the record is read.
 */
#include "drive/param_sets.h"

#include <map>
#include <mutex>
#include <set>

#include "base/table_text.h"
#include "base/text.h"
#include "catalogue/factory_value.h"
#include "catalogue/value_rules.h"
#include "config/config.h"
#include "drive/drive.h"
#include "drive/snapshots.h"
#include "drive/station.h"

namespace {

constexpr std::string_view kSnapshotPrefix = "snapshot:";

// Copies the table and the model name under Mu in one step, so that the checks and the comparison
// that use them run without the lock.
std::vector<Param> tableCopy(Config& c, std::string* model) {
  std::lock_guard<std::mutex> lock(c.Mu);
  *model = c.Type;
  return c.Params;
}

Result<ParamSet> driveSet(Config& c, const std::string& spec) {
  std::lock_guard<std::mutex> lock(c.Mu);
  // Refused unless the last read covered every row and was made for the model now selected; a row
  // the read did not reach gets no value.
  if (!c.LastRead_.Complete || c.LastRead_.Model != c.Type) {
    return Error("значения ПЧ неизвестны: сначала прочитайте всю таблицу из ПЧ");
  }
  ParamSet s{spec, {}};
  for (const Param& p : c.Params) {
    s.Rows.push_back(SetRow{p.Code, p.Address, p.Known_ ? std::optional<std::uint16_t>(p.Value) : std::nullopt, ""});
  }
  return s;
}

constexpr std::string_view kDrivePrefix = "drive:";

// Another drive's last complete read (or the current drive's, named): a set
// of the current model only, so that two drives of one model compare and
// one is restored from the other.
Result<ParamSet> namedDriveSet(Config& c, const std::string& spec) {
  const std::string name = spec.substr(kDrivePrefix.size());
  // The drive is looked up before Mu is taken, and Mu is held from the view to the copy of the
  // rows.
  Result<std::shared_ptr<Drive>> d = stationOf(c).find(name);
  if (!d) return d.error();
  Drive& drive = **d;
  std::lock_guard<std::mutex> lock(c.Mu);
  const DriveView view = viewOf(c, &drive);
  // The current drive's values live in the record's own table, whose read state is the record's
  // LastRead_, not the drive's.
  const bool current = view.Table == &c.Params;
  if (view.Type != c.Type) {
    return Error("привод " + drive.name() + " другой модели: " + view.Type + ", а выбрана " + c.Type);
  }
  const TableReadState& read = current ? c.LastRead_ : drive.LastRead_;
  if (!read.Complete || read.Model != view.Type) {
    return Error("значения привода " + drive.name() + " неизвестны: сначала прочитайте всю его таблицу");
  }
  ParamSet s{spec, {}};
  for (const Param& p : *view.Table) {
    s.Rows.push_back(SetRow{p.Code, p.Address, p.Known_ ? std::optional<std::uint16_t>(p.Value) : std::nullopt, ""});
  }
  return s;
}

Result<ParamSet> factorySet(Config& c, const std::string& spec) {
  std::lock_guard<std::mutex> lock(c.Mu);
  ParamSet s{spec, {}};
  // A row with no factory value gets an empty Value, which compareSets treats as absent from this
  // set.
  for (const Param& p : c.Params) s.Rows.push_back(SetRow{p.Code, p.Address, factoryRegister(p), ""});
  return s;
}

Result<ParamSet> snapshotSet(Config& c, const std::string& spec) {
  // Everything after the prefix must parse as a decimal within 64 bits; for example "snapshot:7"
  // gives 7.
  const IntParse id = parseDecimal(std::string_view(spec).substr(kSnapshotPrefix.size()), 64);
  if (id.Status != IntParse::kOk) return Error("неверный номер снимка: " + spec);
  std::shared_ptr<SnapshotStore> store;
  std::string model;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    // The store pointer and the model name are copied under Mu; the snapshot itself is loaded
    // without the lock.
    store = c.Snapshots;
    model = c.Type;
  }
  if (!store) return Error("снимки недоступны: нет хранилища");
  Result<Snapshot> snap = store->load(id.Value);
  if (!snap) return snap.error();
  if (snap->Info.Model != model) {
    return Error("снимок " + std::to_string(id.Value) + " сделан для модели " + snap->Info.Model + ", а выбрана " + model);
  }
  ParamSet s{spec, {}};
  for (const SnapshotRow& r : snap->Rows) s.Rows.push_back(SetRow{r.Code, r.Address, r.Value, ""});
  return s;
}

// The first row of a set for each code, leaving out rows with a problem.
std::map<std::string, const SetRow*> byCode(const ParamSet& s) {
  std::map<std::string, const SetRow*> out;
  for (const SetRow& r : s.Rows) {
    // emplace keeps the first row of a code, so later rows of the same code are ignored; rows with
    // a problem enter the comparison through its second loop only.
    if (r.Problem.empty()) out.emplace(r.Code, &r);
  }
  return out;
}

// The plain decimal of the raw register, used where no table row gives a display form; empty when
// the row has no value.
std::optional<std::string> rawText(const SetRow& r) {
  if (!r.Value) return std::nullopt;
  return std::to_string(*r.Value);
}

}  // namespace

Result<ParamSet> namedSet(Config& c, const std::string& spec) {
  if (spec == "drive") return driveSet(c, spec);
  if (spec == "factory") return factorySet(c, spec);
  // A prefix test. The exact "drive" is matched first, so only "drive:NAME" reaches the last
  // branch.
  if (spec.rfind(kSnapshotPrefix, 0) == 0) return snapshotSet(c, spec);
  if (spec.rfind(kDrivePrefix, 0) == 0) return namedDriveSet(c, spec);
  return Error("неизвестный набор параметров: " + spec);
}

Result<ParamSet> fileSet(Config& c, const std::vector<std::vector<std::string>>& records, const std::string& spec) {
  std::string model;
  const std::vector<Param> table = tableCopy(c, &model);
  std::map<std::string, const Param*> codes;
  for (const Param& p : table) codes.emplace(p.Code, &p);

  ParamSet s{spec, {}};
  std::set<std::uint16_t> seen;
  bool anyKnown = false;
  for (const std::vector<std::string>& r : records) {
    // Records with fewer than three fields are skipped without becoming rows; fields after the
    // third are ignored.
    if (r.size() < 3) continue;
    SetRow row;
    row.Code = r[0];
    const IntParse address = parseDecimal(r[1], 32);
    const IntParse value = parseDecimal(r[2], 32);
    // Stored cut to 16 bits even when the parse failed or the number is too large; the check below
    // compares the full parsed number, so "65537" is stored as 1 yet is still reported as not
    // matching the code's address.
    row.Address = static_cast<std::uint16_t>(address.Value);
    const auto known = codes.find(row.Code);
    // Counts a known code even when the row fails a later check, so a file of the right model with
    // only bad values still gets past the model test.
    anyKnown = anyKnown || known != codes.end();
    if (known == codes.end()) {
      row.Problem = "параметра " + row.Code + " нет в таблице модели " + model;
    } else if (address.Status != IntParse::kOk) {
      row.Problem = "адрес: " + parseErrorText(r[1], address);
    } else if (address.Value != known->second->Address) {
      row.Problem = "адрес " + r[1] + " не совпадает с адресом " + std::to_string(known->second->Address) +
                    " параметра " + row.Code;
    } else if (value.Status != IntParse::kOk) {
      row.Problem = "значение: " + parseErrorText(r[2], value);
    } else if (value.Value < -32768 || value.Value > 65535) {
      row.Problem = "значение " + r[2] + " не помещается в регистр";
    } else if (!seen.insert(row.Address).second) {
      row.Problem = "повторная строка для адреса " + std::to_string(row.Address);
    } else {
      row.Value = static_cast<std::uint16_t>(value.Value);
    }
    s.Rows.push_back(std::move(row));
  }
  // A file whose records were all too short has no rows at all.
  if (s.Rows.empty()) return Error("в файле нет строк с параметрами");
  if (!anyKnown) return Error("файл не подходит к модели " + model + ": ни одного её параметра в нём нет");
  return s;
}

Comparison compareSets(Config& c, const ParamSet& a, const ParamSet& b) {
  std::string model;
  const std::vector<Param> table = tableCopy(c, &model);
  const auto inA = byCode(a), inB = byCode(b);
  Comparison cmp;
  cmp.A = a.Spec;
  cmp.B = b.Spec;
  std::set<std::string> done;
  for (const Param& p : table) {
    // A row counts as present on a side only when its code has a row without a problem that
    // carries a value.
    if (!done.insert(p.Code).second) continue;  // a code listed twice is one parameter
    const auto ia = inA.find(p.Code), ib = inB.find(p.Code);
    const SetRow* ra = ia == inA.end() || !ia->second->Value ? nullptr : ia->second;
    const SetRow* rb = ib == inB.end() || !ib->second->Value ? nullptr : ib->second;
    // A code with no value on either side gives no row and is counted nowhere.
    if (ra == nullptr && rb == nullptr) continue;
    DiffRow d{p.Code, p.Name, p.Address, std::nullopt, std::nullopt};
    if (ra != nullptr) d.A = displayValue(p, *ra->Value);
    if (rb != nullptr) d.B = displayValue(p, *rb->Value);
    if (ra != nullptr && rb != nullptr) {
      // Equal raw registers are counted but not listed: A=50 and B=50 add one to Same; A=50 with B
      // empty adds one to OnlyA and lists the row.
      if (*ra->Value == *rb->Value) {
        ++cmp.Same;
        continue;
      }
      ++cmp.Differ;
    } else if (ra != nullptr) {
      ++cmp.OnlyA;
    } else {
      ++cmp.OnlyB;
    }
    cmp.Rows.push_back(std::move(d));
  }
  // Rows that are not the table's as written belong to their set alone.
  for (const auto* side : {&a, &b}) {
    for (const SetRow& r : side->Rows) {
      if (r.Problem.empty()) continue;
      // Name carries the problem text here, and the row is counted as being only on its own side.
      DiffRow d{r.Code, r.Problem, r.Address, std::nullopt, std::nullopt};
      (side == &a ? d.A : d.B) = rawText(r);
      ++(side == &a ? cmp.OnlyA : cmp.OnlyB);
      cmp.Rows.push_back(std::move(d));
    }
  }
  return cmp;
}

Json comparisonJson(const Comparison& cmp) {
  Json rows = Json::array();
  for (const DiffRow& d : cmp.Rows) {
    rows.push_back({{"code", d.Code},
                    {"name", d.Name},
                    {"address", d.Address},
                    {"a", d.A ? Json(*d.A) : Json(nullptr)},
                    {"b", d.B ? Json(*d.B) : Json(nullptr)}});
  }
  Json j = Json::object();
  j["a"] = cmp.A;
  j["b"] = cmp.B;
  j["rows"] = rows;
  j["same"] = cmp.Same;
  j["differ"] = cmp.Differ;
  j["only_a"] = cmp.OnlyA;
  j["only_b"] = cmp.OnlyB;
  return j;
}

std::string comparisonText(const Comparison& cmp) {
  // The header names the two value columns after the specs of the sets; a missing value is printed
  // as "-".
  std::vector<std::vector<std::string>> rows = {{"параметр", "адрес", cmp.A, cmp.B, "название"}};
  for (const DiffRow& d : cmp.Rows) {
    rows.push_back({d.Code, std::to_string(d.Address), d.A.value_or("-"), d.B.value_or("-"), d.Name});
  }
  return alignedTable(rows) + "совпадает " + std::to_string(cmp.Same) + ", различается " + std::to_string(cmp.Differ) +
         ", только в " + cmp.A + ": " + std::to_string(cmp.OnlyA) + ", только в " + cmp.B + ": " +
         std::to_string(cmp.OnlyB) + "\n";
}

TableMarks tableMarks(Config& c) {
  std::lock_guard<std::mutex> lock(c.Mu);
  TableMarks m;
  // "none" also covers a read made for another model and a read that never started (no time
  // stamp).
  if (c.LastRead_.Model != c.Type || c.LastRead_.Time.empty()) {
    m.Read = "none";
  } else {
    m.Read = c.LastRead_.Complete ? "complete" : "incomplete";
  }
  for (const Param& p : c.Params) {
    ValueMark v{p.Code, p.Address, p.Known_, std::nullopt};
    // Left empty when the table gives no factory value; false when it gives one but the value is
    // not known.
    if (const std::optional<std::uint16_t> factory = factoryRegister(p)) v.DiffersFromFactory = p.Known_ && p.Value != *factory;
    m.Rows.push_back(std::move(v));
  }
  return m;
}
