// Register reads and writes: one Modbus transaction on one 16-bit holding
// register at a time, under the bus lock, and the loops built on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

struct Config;

// Reads one register. Takes the bus lock for the one transaction; must not be
// called with Mu held.
Result<std::uint16_t> readReg(Config& c, std::uint16_t address);

// Writes one register and returns the two value bytes the inverter reports as
// stored (another value than the one sent is not an error). Takes the bus
// lock for the one transaction; must not be called with Mu held.
Result<std::vector<std::uint8_t>> writeReg(Config& c, std::uint16_t reg, std::uint16_t value);

// Reads every parameter's register into the table, stopping after
// Mb.MaxErrors consecutive failures. Takes Mu for each row, never across a
// transaction.
Error readParams(Config& c);

// Writes (code, address, value) records of a register-table file, all of them,
// whatever fails on the way.
Error writeRegs(Config& c, const std::vector<std::vector<std::string>>& records);

// Stores a value into the first row with exactly that code. REQUIRES: Mu held,
// or no other task running.
Error setParamValueByCode(Config& c, const std::string& code, std::uint16_t value);

// "[0 1]": bytes as decimal numbers in square brackets, as the log shows them.
std::string bytesText(const std::vector<std::uint8_t>& bytes);
