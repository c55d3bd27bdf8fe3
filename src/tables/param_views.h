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

// One group of the grouped view: a run of parameters under one description.
struct stGroupRegs {
  std::vector<Param> Regs;  // "regs", left out when empty
  std::string Group;        // "group", left out when empty
};

Json toJson(const stGroupRegs& g);

std::string getParamsHTML(Config& c);
Result<std::string> getParamsCSV(Config& c);
Result<std::string> getParamsGroupJSON(Config& c);
