// The stored JSON form of the configuration record, read and written with the
// program's JSON rules.
#include "config/config.h"

namespace {

// Writes the serial settings as one object, keys in the order layModbusConfig lists them; Timeout
// and IdleTimeout are never written, and poll_ms appears only when set, so a file without it keeps
// the default poll rate. Shared by encodeModbusConfig and the "mb" member of encodeConfig.
void writeModbusConfig(JsonOut& o, const ModbusConfig& mb) {
  o.beginObject();
  o.key("port").value(mb.Port);
  o.key("slave_id").value(mb.SlaveID);
  write(o.key("baud_rate"), mb.BaudRate);
  write(o.key("baud_rate_opts"), mb.BaudRateOpts);
  write(o.key("data_bits"), mb.DataBits);
  o.key("parity").value(mb.Parity);
  write(o.key("parity_opts"), mb.ParityOpts);
  write(o.key("stop_bits"), mb.StopBits);
  write(o.key("max_errors"), mb.MaxErrors);
  o.key("block_reads").value(mb.BlockReads);
  write(o.key("block_max"), mb.BlockMax);
  if (mb.PollMs) write(o.key("poll_ms"), *mb.PollMs);
  o.endObject();
}

}  // namespace

// Lays the three members over d through layObject, with path giving the place in error messages;
// length, range, uniqueness and model checks are left to checkDrives.
Error decode(const Json& v, DriveEntry& d, const std::string& path) {
  return layObject(v, path, {field("name", d.Name), field("slave_id", d.SlaveId), field("type", d.Type)});
}

// Writes the same three keys decode reads, in the same order, so an entry read back from the file
// matches the one written.
void write(JsonOut& o, const DriveEntry& d) {
  o.beginObject();
  o.key("name").value(d.Name);
  write(o.key("slave_id"), d.SlaveId);
  o.key("type").value(d.Type);
  o.endObject();
}

// Accepts the three stored forms: null or "" turn TLS off by resetting every member, "auto" sets
// Auto with no files, and an object must name both files. Example: {"cert": "c.pem"} fails with
// the "both files" error.
Error decode(const Json& v, TlsConfig& out, const std::string& path) {
  if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) {
    out = TlsConfig{};
    return Error();
  }
  if (v.is_string() && v.get<std::string>() == "auto") {
    out = TlsConfig{true, "", ""};
    return Error();
  }
  if (!v.is_object()) return Error(path + ": нужно \"auto\", {\"cert\": ФАЙЛ, \"key\": ФАЙЛ} или \"\"");
  // Parsed into a local first, so out is left as it was on any failure below.
  TlsConfig files;
  if (Error err = layObject(v, path, {field("cert", files.Cert), field("key", files.Key)})) return err;
  if (files.Cert.empty() || files.Key.empty()) return Error(path + ": нужны оба файла, cert и key");
  out = std::move(files);
  return Error();
}

// The inverse of decode: Auto is checked first and writes "auto" whatever Cert and Key hold; with
// nothing set the empty string stands for off; otherwise the two files are written as an object.
void write(JsonOut& o, const TlsConfig& tls) {
  if (tls.Auto) {
    o.value("auto");
  } else if (!tls.on()) {
    o.value("");
  } else {
    o.beginObject();
    o.key("cert").value(tls.Cert);
    o.key("key").value(tls.Key);
    o.endObject();
  }
}

// The serial settings alone, compact, since JsonOut is built without an indent here.
std::string encodeModbusConfig(const ModbusConfig& mb) {
  std::string text;
  JsonOut o(&text);
  writeModbusConfig(o, mb);
  return text;
}

// Writes the top-level keys in the same order and under the same names layConfig reads them.
// Without withPassword the web pass, users, tls and max_connections and the MQTT pass are all left
// out, so that text does not carry the record's secrets or accounts.
std::string encodeConfig(const Config& c, int indent, bool withPassword) {
  std::string text;
  JsonOut o(&text, indent);
  o.beginObject();
  o.key("type").value(c.Type);
  write(o.key("type_opts"), c.TypeOpts);
  write(o.key("statreg_opts"), c.StatRegOpts);
  write(o.key("errorsreg_opts"), c.ErrorsRegOpts);
  write(o.key("warningsreg_opts"), c.WarningsRegOpts);
  write(o.key("monitregs_opts"), c.MonitRegsOpts);
  write(o.key("operations_opts"), c.OperationsOpts);
  write(o.key("freq_opts"), c.FreqOpts);
  write(o.key("exclude_export_params_opts"), c.ExcludeExportParamsOpts);
  o.key("emulate").value(c.Emulate);
  o.key("connected").value(c.Connected);
  o.key("csv_comma").value(c.CSVcomma);
  o.key("iswarnregexists").value(c.IsWarnRegExists);
  o.key("isbytestatusreg").value(c.IsByteStatusReg);
  write(o.key("eeprom_types_opts"), c.EepromTypeOpts);
  write(o.key("audit_keep"), c.AuditKeep);
  write(o.key("snapshots_keep"), c.SnapshotsKeep);
  writeModbusConfig(o.key("mb"), c.Mb);
  // Only when there is a list: a file of one drive stays as it was written.
  if (c.Drives && !c.Drives->empty()) write(o.key("drives"), *c.Drives);
  o.key("web").beginObject();
  o.key("address").value(c.Web.Address);
  o.key("user").value(c.Web.User);
  // Every member a sign-in or HTTPS needs sits behind this flag, not only the password.
  if (withPassword) {
    o.key("pass").value(c.Web.Pass);
    write(o.key("users"), c.Web.Users);
    write(o.key("tls"), c.Web.Tls);
    // Written only when changed, so that a file saved with the default reads
    // like the built-in configuration.
    if (c.Web.MaxConnections != kDefaultMaxConnections) write(o.key("max_connections"), c.Web.MaxConnections);
  }
  o.endObject();
  o.key("mqtt").beginObject();
  o.key("url").value(c.Mqtt.Url);
  o.key("user").value(c.Mqtt.User);
  // The broker password follows the same flag as the web one.
  if (withPassword) o.key("pass").value(c.Mqtt.Pass);
  o.key("topic").value(c.Mqtt.Topic);
  write(o.key("interval_ms"), c.Mqtt.IntervalMs);
  o.key("commands").value(c.Mqtt.Commands);
  o.key("discovery").value(c.Mqtt.Discovery);
  o.key("discovery_prefix").value(c.Mqtt.DiscoveryPrefix);
  o.endObject();
  o.key("gateway").beginObject();
  o.key("listen").value(c.Gateway.Listen);
  write(o.key("allow"), c.Gateway.Allow);
  o.key("writes").value(c.Gateway.Writes);
  write(o.key("max_clients"), c.Gateway.MaxClients);
  o.endObject();
  o.key("history").beginObject();
  write(o.key("before_s"), c.History.BeforeS);
  write(o.key("after_s"), c.History.AfterS);
  write(o.key("keep"), c.History.Keep);
  o.endObject();
  o.endObject();
  return text;
}

// Lays the twelve keys writeModbusConfig can write over mb; Timeout and IdleTimeout have no key
// and keep their values.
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
                       field("block_reads", mb.BlockReads),
                       field("block_max", mb.BlockMax),
                       field("poll_ms", mb.PollMs),
                   });
}

// Lays JSON over the record starting from the empty path, so errors name the top-level key first.
// Nested objects go through JsonField lambdas that call layObject with the path they are handed.
// The drives list is taken as given here; checkDriveList is what checks it and picks the current
// drive.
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
          field("audit_keep", c.AuditKeep),
          field("snapshots_keep", c.SnapshotsKeep),
          JsonField{"mb", [&c](const Json& v, const std::string& p) { return layModbusConfig(c.Mb, v, p); }},
          field("drives", c.Drives),
          JsonField{"web",
                    [&c](const Json& v, const std::string& p) {
                      // Reads pass, users, tls and max_connections whenever present, though
                      // encodeConfig writes them only with withPassword.
                      return layObject(v, p,
                                       {
                                           field("address", c.Web.Address),
                                           field("user", c.Web.User),
                                           field("pass", c.Web.Pass),
                                           field("users", c.Web.Users),
                                           field("tls", c.Web.Tls),
                                           field("max_connections", c.Web.MaxConnections),
                                       });
                    }},
          JsonField{"mqtt",
                    [&c](const Json& v, const std::string& p) {
                      // The MQTT keys, mirroring the "mqtt" object encodeConfig writes.
                      return layObject(v, p,
                                       {
                                           field("url", c.Mqtt.Url),
                                           field("user", c.Mqtt.User),
                                           field("pass", c.Mqtt.Pass),
                                           field("topic", c.Mqtt.Topic),
                                           field("interval_ms", c.Mqtt.IntervalMs),
                                           field("commands", c.Mqtt.Commands),
                                           field("discovery", c.Mqtt.Discovery),
                                           field("discovery_prefix", c.Mqtt.DiscoveryPrefix),
                                       });
                    }},
          JsonField{"gateway",
                    [&c](const Json& v, const std::string& p) {
                      // The gateway keys; the networks in allow are taken as text here, not parsed
                      // as CIDR.
                      return layObject(v, p,
                                       {
                                           field("listen", c.Gateway.Listen),
                                           field("allow", c.Gateway.Allow),
                                           field("writes", c.Gateway.Writes),
                                           field("max_clients", c.Gateway.MaxClients),
                                       });
                    }},
          JsonField{"history",
                    [&c](const Json& v, const std::string& p) {
                      // The history lengths are taken as numbers here; the ranges HistoryConf
                      // notes are not checked in this function.
                      return layObject(v, p,
                                       {
                                           field("before_s", c.History.BeforeS),
                                           field("after_s", c.History.AfterS),
                                           field("keep", c.History.Keep),
                                       });
                    }},
      });
}
