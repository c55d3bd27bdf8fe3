#include "drive/audit_record.h"

#include <sys/random.h>

#include <random>
#include <type_traits>

#include "base/table_text.h"
#include "catalogue/csv_reader.h"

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

template <class T>
std::string text(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else {
    return std::to_string(v);
  }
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

std::string auditCsv(const std::vector<AuditRecord>& records) {
  std::string out;
  for (const AuditMember& m : kAuditMembers) out += std::string(out.empty() ? "" : ";") + m.Key;
  out += "\r\n";
  for (const AuditRecord& r : records) {
    bool first = true;
    eachMember(r, [&](const AuditMember&, const auto& v) {
      if (!first) out += ";";
      first = false;
      using P = Plain<std::decay_t<decltype(v)>>;
      if constexpr (P::kOptional) {
        if (!v) return;
        out += std::is_same_v<typename P::Type, std::string> ? csvField(text(*v), ';') : text(*v);
      } else {
        out += std::is_same_v<typename P::Type, std::string> ? csvField(text(v), ';') : text(v);
      }
    });
    out += "\r\n";
  }
  return out;
}

std::string auditTable(const std::vector<AuditRecord>& records) {
  std::vector<std::vector<std::string>> rows(1);
  for (const AuditMember& m : kAuditMembers) rows[0].push_back(m.Caption);
  for (const AuditRecord& r : records) {
    std::vector<std::string>& row = rows.emplace_back();
    eachMember(r, [&](const AuditMember&, const auto& v) {
      std::string cell;
      if constexpr (Plain<std::decay_t<decltype(v)>>::kOptional) {
        if (v) cell = text(*v);
      } else {
        cell = text(v);
      }
      row.push_back(cell.empty() ? "-" : cell);
    });
  }
  return alignedTable(rows);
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
