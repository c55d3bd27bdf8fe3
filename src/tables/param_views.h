// Renderings of the parameter table for the web service: an HTML table, the
// model's own table file, and the table cut into its groups as JSON. None of
// them changes anything; each takes Mu to read.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "catalogue/param.h"

struct Config;

std::string getParamsHTML(Config& c);
Result<std::string> getParamsCSV(Config& c);
// The table cut into runs of consecutive parameters with equal Group, as a
// JSON array of groups: {"regs": [parameters...], "group": description},
// "group" left out for the run before the first group row; null without a
// table.
Result<std::string> getParamsGroupJSON(Config& c);
// The same for a table the caller holds (under Mu when it is the record's).
std::string paramsGroupJSON(const std::vector<Param>& params);
