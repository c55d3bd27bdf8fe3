// The one way to write to the drive. Every write, whoever asks for it, goes
// through the same steps: the write policy where one applies, one write
// transaction, a read-back of a table parameter in a transaction of its own
// (a drive may refuse or clamp a value and still echo it), the table brought
// up to what the drive holds, and one record in the audit trail, kept before
// the write is answered (a run of writes, an import or the table written,
// waits for its records before it answers).
//
// Command registers and the frequency set-point are not read back: a drive
// may not keep them, or may not allow reading them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "drive/line.h"

struct Config;
class Drive;

// Who asks for a write, for the audit trail, and how urgent it is.
struct WriteOrigin {
  std::string Source = "console";  // "console", "web", "mqtt", "gateway"
  std::string User;                // the web user, when the panel asks for one
  std::string Remote;              // the remote address of a web write, the broker, the gateway's client
  // The write and its read-back wait for the line at this priority: a
  // gateway's client waits with the interactive reads, behind the panel's
  // writes.
  LinePriority Priority = LinePriority::kWrite;
};

// Writes one register exactly as asked: the address may carry the EEPROM bit,
// and no read-only rule or limit applies. Returns the two value bytes the
// drive reports as stored (for a register outside the table another value
// than the one sent is no error). Must be called with neither lock held.
Result<std::vector<std::uint8_t>> writeReg(Config& c, std::uint16_t reg, std::uint16_t value,
                                           const WriteOrigin& origin = {});

// Writes one value by address under the write policy: a parameter of the
// table must not be read-only ("параметр %s только для чтения", of kind
// kReadOnly), its value must lie within its limits (kOutOfRange), and it
// goes to the EEPROM when writing there is on for the model; the frequency
// set-point must not exceed its descriptor's "max" ("задание частоты %s (%d)
// больше доступного максимума %s (%d)", kOutOfRange). A parameter read back
// with another value than written fails with kNotKept; the line's errors
// keep their kinds.
// Logs the refusal or the write line; a refusal is kept in the audit trail
// like a write. On success `stored`, when given, receives the two value bytes
// the drive reports as stored. `auditNote`, when given, gets what became of
// the write's record when it is not in the audit trail (empty when it is).
// `drive` is the drive written, its table, model and limits (null: the
// current drive).
Error writeRegChecked(Config& c, std::uint16_t address, std::uint16_t value, const WriteOrigin& origin,
                      std::vector<std::uint8_t>* stored = nullptr, std::string* auditNote = nullptr,
                      Drive* drive = nullptr);

// The answer to a write: "ok" or the error's text, then, on a line of its own,
// the audit note when there is one (the panel reads the first line).
std::string writeAnswer(const Error& err, const std::string& auditNote);

// Writes the table as it stands now under the write policy: read-only rows
// are left out, rows outside their limits are logged and left out, failed
// writes are logged. Returns the limit errors, joined, then "ok" (and the
// audit note on a line of its own). `drive` is the drive written, with its
// own table (null: the current one).
std::string writeParams(Config& c, const WriteOrigin& origin, Drive* drive = nullptr);

// Writes (code, address, value) records of a register-table file exactly as
// they say, all of them, whatever fails on the way: "во время записи
// возникала ошибка" when any did. `checked` puts every record under the write
// policy of writeRegChecked: a record it refuses is logged, kept in the audit
// trail and passed over, and counts as a failure.
Error writeRegs(Config& c, const std::vector<std::vector<std::string>>& records, const WriteOrigin& origin = {},
                bool checked = false);

// A write refused before the write path: an MQTT command that names no
// command or parameter of the model, or a value no register takes.
struct RefusedWrite {
  std::optional<std::int64_t> Address;  // the register aimed at, when the request names one
  std::int64_t Value = 0;               // the register value asked, 0 when there is none
  std::optional<std::string> Code;      // the parameter asked for, as asked
  Error Reason;
  Drive* Target = nullptr;              // the drive aimed at; null: the current one
};

// Logs the refusal and records it in the audit trail as the write policy's
// refusals are (a register or value the request does not name is 0 in the
// record). Returns the answer (writeAnswer). Must be called with neither
// lock held.
std::string refuseWrite(Config& c, const RefusedWrite& w, const WriteOrigin& origin);
