#include "drive/audit_record.h"

#include <sys/random.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "base/table_text.h"
#include "base/time_text.h"
#include "catalogue/csv_reader.h"
#include "catalogue/value_rules.h"

namespace {

// The member's type without the optional around it.
template <class T>
struct Plain {
  using Type = T;
  static constexpr bool kOptional = false;
};
template <class T>
struct Plain<std::optional<T>> {
  using Type = T;
  static constexpr bool kOptional = true;
};

// Calls f(key, value) for each member of the record, in order.
template <class Record, class F>
void eachMember(Record& r, F f) {
  for (const AuditMember& m : kAuditMembers) {
    std::visit([&](auto member) { f(m, r.*member); }, m.Member);
  }
}

using RowsByCode = std::unordered_map<std::string_view, const Param*>;

// The view's rows by code; the first of a code, as the table's lookups take it.
RowsByCode rowsByCode(const AuditView& view) {
  RowsByCode rows;
  for (const Param& p : view.Rows) rows.emplace(p.Code, &p);
  return rows;
}

// The row that shows the record's values, or null.
const Param* rowOf(const AuditRecord& r, const AuditView& view, const RowsByCode& rows) {
  if (!r.Code || r.Model != view.Model) return nullptr;
  const auto it = rows.find(*r.Code);
  return it == rows.end() ? nullptr : it->second;
}

bool isField(const AuditMember& m, AuditMember::Field f) { return m.Member == f; }

// A member that holds a number as a person reads it: a register value as
// the row shows it, with `point` for the decimal point (the register value
// itself when there is no row).
std::string shown(const AuditMember& m, std::int64_t v, const Param* row, char point) {
  const bool isValue = isField(m, &AuditRecord::Before) || isField(m, &AuditRecord::Written) || isField(m, &AuditRecord::Readback);
  if (!isValue || row == nullptr || v < 0 || v > 0xFFFF) return std::to_string(v);
  return displayValue(*row, static_cast<std::uint16_t>(v), point);
}

// A member that holds a text as a person reads it.
std::string shown(const AuditMember& m, const std::string& v, const Param*, char) {
  if (isField(m, &AuditRecord::Time)) {
    // Read again, so that a record made in another time zone shows in this one.
    const auto t = parseRfc3339(v);
    return t ? rfc3339Local(*t) : v;
  }
  if (isField(m, &AuditRecord::Source)) {
    return v == "web"       ? "панель"
           : v == "console" ? "консоль"
           : v == "mqtt"    ? "MQTT"
           : v == "gateway" ? "шлюз Modbus TCP"
                            : v;
  }
  if (isField(m, &AuditRecord::Result) && v == "ok") return "успешно";
  return v;
}

// Some record names its drive: the forms a person reads show the column.
bool namesDrives(const std::vector<AuditRecord>& records) {
  return std::any_of(records.begin(), records.end(), [](const AuditRecord& r) { return r.Drive.has_value(); });
}

// The members a person reads: every one, or all but the drive's.
std::vector<const AuditMember*> shownMembers(bool drives) {
  std::vector<const AuditMember*> out;
  for (const AuditMember& m : kAuditMembers) {
    if (drives || !isField(m, &AuditRecord::Drive)) out.push_back(&m);
  }
  return out;
}

// The record's members as a person reads them, in the order of
// kAuditMembers, "" where a member is empty; the drive's left out unless
// `drives`.
std::vector<std::string> shownCells(const AuditRecord& r, const Param* row, char point, bool drives) {
  std::vector<std::string> cells;
  eachMember(r, [&](const AuditMember& m, const auto& v) {
    if (!drives && isField(m, &AuditRecord::Drive)) return;
    if constexpr (Plain<std::decay_t<decltype(v)>>::kOptional) {
      cells.push_back(v ? shown(m, *v, row, point) : "");
    } else {
      cells.push_back(shown(m, v, row, point));
    }
  });
  return cells;
}

// "-12", "7", "0,05": what a spreadsheet reads as a number and never as a
// formula.
bool plainNumber(std::string_view s) {
  std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  const std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return false;
  if (i == s.size()) return true;
  if (s[i] != ',') return false;
  const std::size_t fraction = ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > fraction && i == s.size();
}

// A spreadsheet runs a cell that begins with one of these as a formula (a
// web user named "=HYPERLINK(...)" reached the cell as it stood); a leading
// apostrophe makes it text.
std::string inertCell(const std::string& cell) {
  if (cell.empty() || std::string_view("=+-@\t\r").find(cell[0]) == std::string_view::npos || plainNumber(cell)) {
    return cell;
  }
  return "'" + cell;
}

}  // namespace

std::string newAuditUid() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device rd;  // getrandom refused (an old kernel): the library's source
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Json auditJson(const AuditRecord& r) {
  Json j = Json::object();
  eachMember(r, [&](const AuditMember& m, const auto& v) {
    if constexpr (Plain<std::decay_t<decltype(v)>>::kOptional) {
      j[m.Key] = v ? Json(*v) : Json(nullptr);
    } else {
      j[m.Key] = v;
    }
  });
  return j;
}

std::string auditLine(const AuditRecord& r) {
  Json j = auditJson(r);
  j[kAuditUidColumn] = r.Uid_;
  return jsonEncode(j);
}

Result<AuditRecord> auditFromLine(std::string_view line) {
  Result<Json> j = jsonParse(line);
  if (!j) return j.error();
  if (!j->is_object()) return Error("запись журнала: ожидается объект");
  AuditRecord r;
  Error err;
  eachMember(r, [&](const AuditMember& m, auto& v) {
    using P = Plain<std::decay_t<decltype(v)>>;
    const auto it = j->find(m.Key);
    const bool absent = it == j->end() || it->is_null();
    if (err) return;
    if (absent) {
      if (!P::kOptional) err = Error(std::string("запись журнала: нет поля ") + m.Key);
      return;
    }
    typename P::Type value{};
    if (Error e = decode(*it, value, m.Key)) {
      err = e;
      return;
    }
    v = value;
  });
  if (err) return err;
  if (const auto it = j->find(kAuditUidColumn); it != j->end() && it->is_string()) r.Uid_ = it->get<std::string>();
  return r;
}

std::string auditCsv(const std::vector<AuditRecord>& records, const AuditView& view) {
  std::string out = "\xEF\xBB\xBF";
  const bool drives = namesDrives(records);
  bool first = true;
  for (const AuditMember* m : shownMembers(drives)) {
    out += std::string(first ? "" : ";") + csvField(m->Caption, ';');
    first = false;
  }
  out += "\r\n";
  const RowsByCode rows = rowsByCode(view);
  for (const AuditRecord& r : records) {
    first = true;
    for (const std::string& cell : shownCells(r, rowOf(r, view, rows), ',', drives)) {
      out += std::string(first ? "" : ";") + csvField(inertCell(cell), ';');
      first = false;
    }
    out += "\r\n";
  }
  return out;
}

std::string auditTable(const std::vector<AuditRecord>& records, const AuditView& view) {
  std::vector<std::vector<std::string>> table(1);
  const bool drives = namesDrives(records);
  for (const AuditMember* m : shownMembers(drives)) table[0].push_back(m->Caption);
  const RowsByCode rows = rowsByCode(view);
  for (const AuditRecord& r : records) {
    std::vector<std::string>& line = table.emplace_back(shownCells(r, rowOf(r, view, rows), '.', drives));
    for (std::string& cell : line) {
      if (cell.empty()) cell = "-";
    }
  }
  return alignedTable(table);
}

std::string auditColumnsSchema() {
  std::string out;
  AuditRecord r;
  eachMember(r, [&](const AuditMember& m, const auto& v) {
    using P = Plain<std::decay_t<decltype(v)>>;
    if (!out.empty()) out += ", ";
    out += m.Key;
    out += std::is_same_v<typename P::Type, std::string> ? " TEXT" : " INTEGER";
    if (!P::kOptional) out += " NOT NULL";
  });
  return out;
}

std::string auditColumnList() {
  std::string out;
  for (const AuditMember& m : kAuditMembers) out += std::string(out.empty() ? "" : ", ") + m.Key;
  return out;
}
