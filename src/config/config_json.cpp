// The stored JSON form of the configuration record, read and written with the
// program's JSON rules.
#include "config/config.h"

Json modbusConfigToJson(const ModbusConfig& mb) {
  Json j = Json::object();
  j["port"] = mb.Port;
  j["slave_id"] = mb.SlaveID;
  j["baud_rate"] = mb.BaudRate;
  j["baud_rate_opts"] = toJson(mb.BaudRateOpts);
  j["data_bits"] = mb.DataBits;
  j["parity"] = mb.Parity;
  j["parity_opts"] = toJson(mb.ParityOpts);
  j["stop_bits"] = mb.StopBits;
  j["max_errors"] = mb.MaxErrors;
  return j;
}

Json configToJson(const Config& c) {
  Json j = Json::object();
  j["type"] = c.Type;
  j["type_opts"] = toJson(c.TypeOpts);
  j["statreg_opts"] = toJson(c.StatRegOpts);
  j["errorsreg_opts"] = toJson(c.ErrorsRegOpts);
  j["warningsreg_opts"] = toJson(c.WarningsRegOpts);
  j["monitregs_opts"] = toJson(c.MonitRegsOpts);
  j["operations_opts"] = toJson(c.OperationsOpts);
  j["freq_opts"] = toJson(c.FreqOpts);
  j["exclude_export_params_opts"] = toJson(c.ExcludeExportParamsOpts);
  j["emulate"] = c.Emulate;
  j["connected"] = c.Connected;
  j["csv_comma"] = c.CSVcomma;
  j["iswarnregexists"] = c.IsWarnRegExists;
  j["isbytestatusreg"] = c.IsByteStatusReg;
  j["eeprom_types_opts"] = toJson(c.EepromTypeOpts);
  j["mb"] = modbusConfigToJson(c.Mb);
  Json web = Json::object();
  web["address"] = c.Web.Address;
  web["user"] = c.Web.User;
  web["pass"] = c.Web.Pass;
  j["web"] = web;
  return j;
}

Error layModbusConfig(ModbusConfig& mb, const Json& j, const std::string& path) {
  return layObject(j, path,
                   {
                       field("port", mb.Port),
                       field("slave_id", mb.SlaveID),
                       field("baud_rate", mb.BaudRate),
                       field("baud_rate_opts", mb.BaudRateOpts),
                       field("data_bits", mb.DataBits),
                       field("parity", mb.Parity),
                       field("parity_opts", mb.ParityOpts),
                       field("stop_bits", mb.StopBits),
                       field("max_errors", mb.MaxErrors),
                   });
}

Error layConfig(Config& c, const Json& j) {
  return layObject(
      j, "",
      {
          field("type", c.Type),
          field("type_opts", c.TypeOpts),
          field("statreg_opts", c.StatRegOpts),
          field("errorsreg_opts", c.ErrorsRegOpts),
          field("warningsreg_opts", c.WarningsRegOpts),
          field("monitregs_opts", c.MonitRegsOpts),
          field("operations_opts", c.OperationsOpts),
          field("freq_opts", c.FreqOpts),
          field("exclude_export_params_opts", c.ExcludeExportParamsOpts),
          field("emulate", c.Emulate),
          field("connected", c.Connected),
          field("csv_comma", c.CSVcomma),
          field("iswarnregexists", c.IsWarnRegExists),
          field("isbytestatusreg", c.IsByteStatusReg),
          field("eeprom_types_opts", c.EepromTypeOpts),
          JsonField{"mb", [&c](const Json& v, const std::string& p) { return layModbusConfig(c.Mb, v, p); }},
          JsonField{"web",
                    [&c](const Json& v, const std::string& p) {
                      return layObject(v, p,
                                       {
                                           field("address", c.Web.Address),
                                           field("user", c.Web.User),
                                           field("pass", c.Web.Pass),
                                       });
                    }},
      });
}
