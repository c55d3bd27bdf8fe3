// One record of the audit trail, and its thirteen members written down once:
// each member's key names the store's column, the JSON member of "/audit/",
// of MQTT's audit message and of the pending file; its caption heads the
// column of the console table and of the CSV file. The store's schema, insert
// and select and every text form of a record go by kAuditMembers.
//
// The forms a person reads (the console table, the CSV file) show the
// values in display units; the forms programs read keep register values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "catalogue/param.h"

struct AuditRecord {
  std::string Time;    // RFC 3339, local, milliseconds
  std::string Source;  // "console", "web", "mqtt", "gateway"
  std::string User;    // the web user, when the panel asks for one
  std::string Remote;  // the remote address of a web write, the broker, the gateway's client
  // The drive's name on a line of listed drives; empty for the one drive of
  // a configuration without a list, and in records made before drives had
  // names.
  std::optional<std::string> Drive;
  std::string Model;
  std::int64_t SlaveId = 0;
  std::int64_t Address = 0;                // the register written, EEPROM bit included
  std::optional<std::string> Code;         // the parameter, when the register is one of the table
  std::optional<std::int64_t> Before;      // the table's value, when it was read from the drive
  std::int64_t Written = 0;
  std::optional<std::int64_t> Readback;    // the value read back, when it was
  std::string Result;                      // "ok" or the error text

  // A key of the record's own, random, given when the record is made: a
  // record moved into the store twice from the pending file is kept once.
  std::string Uid_;
};

struct AuditMember {
  using Field = std::variant<std::string AuditRecord::*, std::int64_t AuditRecord::*,
                             std::optional<std::string> AuditRecord::*, std::optional<std::int64_t> AuditRecord::*>;
  const char* Key;      // column and JSON member
  const char* Caption;  // the header of the console table and the CSV file
  Field Member;
};

inline constexpr std::array<AuditMember, 13> kAuditMembers = {{
    {"time", "время", &AuditRecord::Time},
    {"source", "источник", &AuditRecord::Source},
    {"user", "пользователь", &AuditRecord::User},
    {"remote", "адрес клиента", &AuditRecord::Remote},
    {"drive", "привод", &AuditRecord::Drive},
    {"model", "модель", &AuditRecord::Model},
    {"slave_id", "ID", &AuditRecord::SlaveId},
    {"address", "регистр", &AuditRecord::Address},
    {"code", "параметр", &AuditRecord::Code},
    {"before", "было", &AuditRecord::Before},
    {"written", "записано", &AuditRecord::Written},
    {"readback", "прочитано", &AuditRecord::Readback},
    {"result", "результат", &AuditRecord::Result},
}};

// The store's column of the record's own key (not one of the members).
inline constexpr const char* kAuditUidColumn = "uid";

// A fresh random key for AuditRecord::Uid_: 32 hexadecimal digits.
std::string newAuditUid();

// The record as the "/audit/" answer and MQTT's audit message give it.
Json auditJson(const AuditRecord& r);

// The record as a line of the pending file: its JSON with "uid" added.
std::string auditLine(const AuditRecord& r);
// A line of the pending file back: an error when a member is missing or of
// another type.
Result<AuditRecord> auditFromLine(std::string_view line);

// Where the forms a person reads take display units from: the table of the
// model `Model`. A record of that model whose parameter is a row of the table
// shows its values as that row displays them ("50.00 Гц"); any other record
// (another model's, a command's, the set-point's) shows register values.
struct AuditView {
  std::string Model;
  std::vector<Param> Rows;
};

// The forms a person reads leave the drive's column out when no record
// names a drive: a configuration of one drive reads as it always has.
//
// The records as a table for the console: a header line, then one line per
// record, columns padded to their widest entry, "-" where a member is empty;
// values in display units, times local, "успешно" for "ok".
std::string auditTable(const std::vector<AuditRecord>& records, const AuditView& view);

// The records as a CSV file that a spreadsheet on a Russian desktop opens
// right: a UTF-8 byte-order mark, the captions as its header line, then one
// line per record (each ending in CR LF), cells set apart by ";"; values in
// display units with a decimal comma, times local with their offset,
// "успешно" for "ok". A cell that a spreadsheet would run as a formula (one
// that begins with "=", "+", "-", "@", a tab or a carriage return and is no
// plain number) gets a leading apostrophe.
std::string auditCsv(const std::vector<AuditRecord>& records, const AuditView& view);

// "time TEXT NOT NULL, ..., result TEXT NOT NULL": the members as the
// columns of the store's audit table.
std::string auditColumnsSchema();
// "time, source, ..., result": the members' columns in order.
std::string auditColumnList();
