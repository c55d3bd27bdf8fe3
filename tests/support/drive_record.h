// The record a run starts from (the built-in configuration) with a model
// chosen and its line on a given port: where the tests of a simulated drive
// begin.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "config/file_set.h"
#include "drive/model_select.h"

// The first error on the way, if any.
inline Error layDriveRecord(Config& c, const std::string& model, const std::string& port,
                            std::chrono::nanoseconds timeout) {
  if (Error err = setDefaultConfig(&c)) return err;
  Result<std::string_view> text = dataSet.read("config.json");
  if (!text) return text.error();
  Result<Json> json = jsonParse(*text);
  if (!json) return json.error();
  if (Error err = layConfig(c, *json)) return err;
  if (Error err = setInverterType(c, model)) return err;
  c.Mb.Port = port;
  c.Mb.Timeout = timeout.count();
  return Error();
}
