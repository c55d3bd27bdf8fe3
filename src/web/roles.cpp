#include "web/roles.h"

#include "base/json.h"

namespace {

constexpr Role V = Role::kViewer, O = Role::kOperator, E = Role::kEngineer, A = Role::kAdmin;

constexpr RouteRole kTable[] = {
    // What only reads: the drive's state and table, files, the fleet.
    {"/status/", V},
    {"/mbconfig/", V},
    {"/operations/", V},
    {"/freqconf/", V},
    {"/params/", V},
    {"/regshtml/", V},
    {"/regscsv/", V},
    {"/exportp/", V},
    {"/statusreg/", V},
    {"/errorsreg/", V},
    {"/warningsreg/", V},
    {"/monitregs/", V},
    {"/readreg/", V},
    {"/linkstats/", V},
    {"/progress/", V},
    {"/snapshots/", V},
    {"/compare/", V},
    {"/valuemarks/", V},
    {"/doctor/", V},
    {"/mqtt/", V},
    {"/gateway/", V},
    {"/metrics", V},
    {"/manual/", V},
    {"/manual/images/", V},
    {"/", V},
    {"/account/", V},
    {"/drives/", V},
    {"/trace/", V},  // POST, which starts a capture, is the engineer's (see roleNeeded)
    {"/faults/", V},
    {"/fault/", V},
    // Running the drive: the link, reads into the table, the current drive,
    // and "/writereg/" to a control register (see roleNeeded).
    {"/connect/", O},
    {"/disconnect/", O},
    {"/readregs/", O},
    {"/cancel/", O},
    {"/log/", O},
    {"/setdrive/", O},
    // Changing the drive and the box: parameters, the model, the line, sets.
    {"/writereg/", E},
    {"/writeregs/", E},
    {"/importp/", E},
    {"/restoreplan/", E},
    {"/restore/", E},
    {"/settype/", E},
    {"/setmbconfig/", E},
    {"/seteeprom/", E},
    {"/snapshot/", E},
    {"/scan/", E},
    {"/audit/", E},
    {"/setdrives/", E},
    // The accounts themselves.
    {"/users/", A},
};

}  // namespace

std::span<const RouteRole> routeRoles() { return kTable; }

Role roleOf(std::string_view pattern) {
  for (const RouteRole& r : kTable) {
    if (r.Pattern == pattern) return r.Need;
  }
  return A;
}

Role roleNeeded(std::string_view pattern, const Request& req, const std::function<ControlRegisters()>& control) {
  const Role route = roleOf(pattern);
  if (pattern == "/trace/" && req.method == "POST") return kTraceRole;
  if (pattern != "/writereg/") return route;
  // Read as the handler reads it: the first JSON value of the body.
  Result<Json> body = jsonParseFirst(req.body);
  std::uint16_t address = 0, value = 0;
  if (!body || layObject(*body, "register", {field("Address", address), field("Value", value)})) return route;
  const ControlRegisters c = control();
  return address == c.Command || address == c.SetPoint ? kControlWriteRole : route;
}
