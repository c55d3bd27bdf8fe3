// Register reads: one Modbus transaction on one 16-bit holding register at a
// time, on the line, one at a time, and the table read built on them. Writes go
// through the one write path (drive/write_path.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "drive/line.h"

struct Config;
struct Snapshot;
class Drive;

// Reads one register. Holds the line for the one transaction; must not be
// called with Mu held. `ticket`, when given, receives what readOverturned
// needs to ask about this read later (0 for a read that used no line).
// `p` is the place in the line's queue (drive/line.h).
Result<std::uint16_t> readReg(Config& c, std::uint16_t address, std::uint64_t* ticket = nullptr,
                              LinePriority p = LinePriority::kInteractive);

// Reads `count` registers from `address` in one transaction (count 1 to 125).
// Holds the line for the one transaction; must not be called with Mu held.
Result<std::vector<std::uint16_t>> readRegs(Config& c, std::uint16_t address, std::uint16_t count,
                                            std::uint64_t* ticket = nullptr,
                                            LinePriority p = LinePriority::kInteractive);

// True when the reply a read took (its ticket from readReg or readRegs) was
// shown by the replies after it to be another request's: the value must be
// read again. Never waits for the line.
bool readOverturned(Config& c, std::uint64_t ticket);

// Reads one register of `drive` (null: the current drive) and stores its
// value into the first row at that address of that drive's table, when
// there is one.
Result<std::uint16_t> readRegIntoTable(Config& c, std::uint16_t address, Drive* drive = nullptr);

// Reads every parameter's register into the table, stopping after
// Mb.MaxErrors consecutive failures, at a cancel ("чтение отменено:
// прочитано N из M") or at a model switch. A read over the whole table is kept
// as an automatic snapshot when the record has a snapshot store; how it went
// is kept in LastRead_. Takes Mu for each row, never across a transaction.
// A read that went over the whole table succeeds; what it found worth a word
// goes to the log and into *warnings (when given): the rows whose read failed
// ("не прочитано 25 параметров из 180"), and values that do not fit the
// model, more than a fifth of those judged outside their rows' limits
// ("значения не соответствуют модели M110: 37 % вне диапазона; проверьте тип
// ПЧ"). `drive` is the drive read (null: the current one); a named drive's
// values go into its own table, the current one left as it is.
Error readParams(Config& c, std::vector<std::string>* warnings = nullptr, Drive* drive = nullptr);

// readParams, kept as a snapshot named `snapshotName` when one is given (a
// failure to keep it is then the read's error); its id in *snapshotId.
Error readTable(Config& c, const std::optional<std::string>& snapshotName, std::int64_t* snapshotId,
                std::vector<std::string>* warnings = nullptr, Drive* drive = nullptr);

// readParams whose snapshot is handed back in *snapshot and not kept: a
// restore plan's reading becomes the backup only if the restore runs.
Error readTableAside(Config& c, Snapshot* snapshot, std::vector<std::string>* warnings = nullptr);

// "[0 1]": bytes as decimal numbers in square brackets, as the log shows them.
std::string bytesText(const std::vector<std::uint8_t>& bytes);
