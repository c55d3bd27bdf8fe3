// Register reads: one Modbus transaction on one 16-bit holding register at a
// time, under the bus lock, and the table read built on them. Writes go
// through the one write path (drive/write_path.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

struct Config;

// Reads one register. Takes the bus lock for the one transaction; must not be
// called with Mu held.
Result<std::uint16_t> readReg(Config& c, std::uint16_t address);

// Reads one register and stores its value into the first table row at that
// address, when there is one.
Result<std::uint16_t> readRegIntoTable(Config& c, std::uint16_t address);

// Reads every parameter's register into the table, stopping after
// Mb.MaxErrors consecutive failures. Takes Mu for each row, never across a
// transaction.
Error readParams(Config& c);

// "[0 1]": bytes as decimal numbers in square brackets, as the log shows them.
std::string bytesText(const std::vector<std::uint8_t>& bytes);
