/*
 * Works out a parameter's limits in register units and checks a value against them. A limit naming
 * another parameter is looked up in the drive's table under Mu, then read from the drive after Mu
 * is released.
 */
#include "drive/value_check.h"

#include <mutex>

#include "catalogue/param_table.h"
#include "catalogue/value_rules.h"
#include "config/config.h"
#include "drive/drive.h"
#include "drive/registers.h"
#include "drive/table.h"

Result<std::int64_t> getRangeValue(Config& c, const Param& p, const std::string& limit, Drive* d) {
  Result<Limit> l = parseLimit(p, limit);
  if (!l) return l.error();
  // A limit with no reference is its own value, and nothing is read from the drive.
  if (l->Reference.empty()) return l->Value;
  std::uint8_t slave = 0;
  // Mu is held only to copy the slave ID and find the referenced row, so no transaction runs under
  // it.
  Result<Param> ref = [&] {
    std::lock_guard<std::mutex> lock(c.Mu);
    const DriveView view = viewOf(c, d);
    slave = view.SlaveId;
    return findParamByCode(*view.Table, l->Reference);
  }();
  if (!ref) return ref.error();
  Result<std::uint16_t> v = lineOf(c).read(slave, ref->Address, LinePriority::kWrite);
  if (!v) return v.error();
  // The register is returned unscaled and unsigned, 0 to 65535.
  return static_cast<std::int64_t>(*v);
}

Result<std::pair<std::int64_t, std::int64_t>> getRange(Config& c, const Param& p, Drive* d) {
  Result<std::int64_t> min = getRangeValue(c, p, p.Min, d);
  if (!min) return min.error();
  Result<std::int64_t> max = getRangeValue(c, p, p.Max, d);
  if (!max) return max.error();
  return std::make_pair(*min, *max);
}

Error checkValue(Config& c, const Param& p, Drive* d) {
  Result<std::pair<std::int64_t, std::int64_t>> range = getRange(c, p, d);
  if (!range) return range.error();
  return checkRange(p, range->first, range->second);
}
