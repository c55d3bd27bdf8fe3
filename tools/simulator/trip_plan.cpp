/*
 * Parses one --trip rule from comma-separated NAME=VALUE parts into a TripRule, and works out what
 * that rule makes of a drive at a given time after power-up. parseTripRule range-checks each part,
 * rejects unknown or repeated parts, then enforces the required parts and lead's need for raise.
 * tripStateAt depends only on the rule and the time given.
 */
#include "trip_plan.h"

#include "base/text.h"

namespace {

constexpr std::int64_t kMostMs = 24LL * 3600 * 1000;  // a day

// "N" within [min, max], or an error saying what was expected.
Error number(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t* out) {
  // The error names only the range; fail() in parseTripRule puts the option and part in front of
  // it.
  const IntParse p = parseDecimal(text, 64);
  if (p.Status != IntParse::kOk || p.Value < min || p.Value > max) {
    return Error("value must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  }
  *out = p.Value;
  return Error();
}

}  // namespace

Result<TripRule> parseTripRule(std::string_view spec) {
  // With spec "id=2,code=3,code=4" and part "code", the text is "--trip id=2,code=3,code=4: code:
  // given twice".
  const auto fail = [&](const std::string& part, const std::string& what) {
    return Error("--trip " + std::string(spec) + ": " + (part.empty() ? what : part + ": " + what));
  };
  TripRule r;
  r.Text = std::string(spec);
  bool hasId = false, hasAfter = false, hasCode = false, hasLead = false, hasRaise = false, hasClear = false;
  // Each pass takes the text up to the next comma; an empty part, as after a trailing comma, has
  // no '=' and fails at once.
  for (std::string_view rest = spec;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    const std::size_t eq = part.find('=');
    const std::string name(part.substr(0, eq));
    if (eq == std::string_view::npos) return fail("", "expected NAME=VALUE, not \"" + std::string(part) + "\"");
    const std::string_view value = part.substr(eq + 1);
    std::int64_t n = 0;
    Error err;
    bool* seen = nullptr;
    if (name == "id") {
      seen = &hasId;
      if (!(err = number(value, 1, 247, &n))) r.Slave = static_cast<int>(n);
    } else if (name == "after") {
      seen = &hasAfter;
      if (!(err = number(value, 0, kMostMs, &n))) r.After = std::chrono::milliseconds(n);
    } else if (name == "code") {
      seen = &hasCode;
      if (!(err = number(value, 1, 65535, &n))) r.Code = static_cast<std::uint16_t>(n);
    } else if (name == "lead") {
      seen = &hasLead;
      if (!(err = number(value, 0, kMostMs, &n))) r.Lead = std::chrono::milliseconds(n);
    } else if (name == "clear") {
      seen = &hasClear;
      if (!(err = number(value, 1, kMostMs, &n))) r.Clear = std::chrono::milliseconds(n);
    } else if (name == "raise") {
      seen = &hasRaise;
      const std::size_t colon = value.find(':');
      std::int64_t address = 0, reading = 0;
      if (colon == std::string_view::npos) {
        err = Error("expected ADDRESS:VALUE");
      } else if (!(err = number(value.substr(0, colon), 0, 65535, &address)) &&
                 !(err = number(value.substr(colon + 1), 0, 65535, &reading))) {
        r.RaiseAddress = static_cast<std::uint16_t>(address);
        r.RaiseValue = static_cast<std::uint16_t>(reading);
      }
    } else {
      return fail("", "unknown part \"" + name + "\" (id, after, code, raise, lead, clear)");
    }
    // Repetition is checked before the value's error, so a repeated part with a bad value is
    // reported as given twice.
    if (*seen) return fail(name, "given twice");
    if (err) return fail(name, err.text());
    *seen = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!hasId) return fail("", "id=N is required");
  if (!hasAfter) return fail("", "after=MS is required");
  if (!hasCode) return fail("", "code=C is required");
  if (hasLead && !r.RaiseAddress) return fail("lead", "needs raise=ADDRESS:VALUE");
  // Lead defaults to 0, so a rule without lead always passes; this check also keeps After - Lead
  // from going negative in tripStateAt.
  if (r.Lead > r.After) return fail("lead", "longer than after: the reading would rise before power-up");
  return r;
}

TripState tripStateAt(const TripRule& r, std::chrono::milliseconds since) {
  TripState s;
  // With after=5000, clear=3000 and lead=2000, the reading is raised from 3000 ms, the drive is
  // tripped from 5000 ms, and both end at 8000 ms; without clear they never end.
  s.Cleared = r.Clear && since >= r.After + *r.Clear;
  s.Tripped = since >= r.After && !s.Cleared;
  s.Raised = r.RaiseAddress && since >= r.After - r.Lead && !s.Cleared;
  return s;
}
