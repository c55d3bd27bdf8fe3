#include "drive/value_check.h"

#include <mutex>

#include "catalogue/value_rules.h"
#include "config/config.h"
#include "drive/registers.h"
#include "drive/table.h"

Result<std::int64_t> getRangeValue(Config& c, const Param& p, const std::string& limit) {
  Result<Limit> l = parseLimit(p, limit);
  if (!l) return l.error();
  if (l->Reference.empty()) return l->Value;
  Result<Param> ref = [&] {
    std::lock_guard<std::mutex> lock(c.Mu);
    return getParamByCode(c, l->Reference);
  }();
  if (!ref) return ref.error();
  Result<std::uint16_t> v = readReg(c, ref->Address, nullptr, LinePriority::kWrite);
  if (!v) return v.error();
  return static_cast<std::int64_t>(*v);
}

Result<std::pair<std::int64_t, std::int64_t>> getRange(Config& c, const Param& p) {
  Result<std::int64_t> min = getRangeValue(c, p, p.Min);
  if (!min) return min.error();
  Result<std::int64_t> max = getRangeValue(c, p, p.Max);
  if (!max) return max.error();
  return std::make_pair(*min, *max);
}

Error checkValue(Config& c, const Param& p) {
  Result<std::pair<std::int64_t, std::int64_t>> range = getRange(c, p);
  if (!range) return range.error();
  return checkRange(p, range->first, range->second);
}
