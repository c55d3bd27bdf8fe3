// Tables as the console prints them.
#pragma once

#include <string>
#include <vector>

// One line per row, each column padded to its widest cell (counted in
// characters, so that Cyrillic lines up) and set apart by two spaces.
std::string alignedTable(const std::vector<std::vector<std::string>>& rows);
