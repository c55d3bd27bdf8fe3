/*
 * Parses command-line fault rules and matches them against incoming requests. parseFaultRule
 * splits a rule at its first '@'. It looks up the kind in kKinds, and each comma-separated part
 * after the '@' in kWheres, through lookUpPart, which also range-checks any "=N". viewRequest
 * decodes a raw request frame into a RequestView. matchFault then walks the rules in vector order
 * and returns the first one that fits.
 */
#include "fault_plan.h"

#include "base/text.h"

namespace {

struct KindName {
  std::string_view Name;
  FaultRule::Kind Kind;
  // Argument-taking entries are range-checked against Min and Max; the others reject any "=N".
  bool TakesArg;
  std::int64_t Min, Max;  // range of the argument
};

constexpr KindName kKinds[] = {
    {"noreply", FaultRule::Kind::kNoReply, false, 0, 0},
    {"slave", FaultRule::Kind::kSlave, false, 0, 0},
    {"crc", FaultRule::Kind::kCrc, false, 0, 0},
    {"exception", FaultRule::Kind::kException, true, 1, 255},
    {"echo", FaultRule::Kind::kEcho, true, 0, 65535},
    {"delay", FaultRule::Kind::kDelay, true, 0, 600000},
    {"count", FaultRule::Kind::kCount, true, 0, 255},
    {"short", FaultRule::Kind::kShort, false, 0, 0},
    {"double", FaultRule::Kind::kDouble, true, 0, 600000},
    {"late", FaultRule::Kind::kLate, true, 0, 600000},
    {"busy", FaultRule::Kind::kBusy, true, 0, 600000},
    {"vanish", FaultRule::Kind::kVanish, true, 0, 600000},
    {"silent", FaultRule::Kind::kSilent, true, 0, 600000},
    {"nostore", FaultRule::Kind::kNoStore, false, 0, 0},
};

struct WhereName {
  std::string_view Name;
  FaultRule::Where Where;  // of a place; unused for the drive
  bool TakesArg;
  std::int64_t Min, Max;
  bool IsDrive;  // names the drive (id=N), not the place
};

// req and every start at 1, so matchFault never divides by zero or waits for request 0. id starts
// at 1, so a nonzero Slave always means an id was given.
constexpr WhereName kWheres[] = {
    {"reg", FaultRule::Where::kRegister, true, 0, 65535, false},
    {"req", FaultRule::Where::kRequest, true, 1, INT64_MAX, false},
    {"every", FaultRule::Where::kEvery, true, 1, INT64_MAX, false},
    {"all", FaultRule::Where::kAll, false, 0, 0, false},
    {"id", FaultRule::Where::kAll, true, 1, 247, true},
};

// Splits "name=arg" and checks the argument against the entry's range.
template <class Table>
Result<const Table*> lookUpPart(std::string_view part, const Table* table, std::size_t n, std::int64_t* arg,
                                std::string_view what) {
  const std::size_t eq = part.find('=');
  // With no '=', eq is npos and the whole part becomes the name; "delay=150" gives the name
  // "delay" and the text "150".
  const std::string_view name = part.substr(0, eq);
  for (std::size_t i = 0; i < n; ++i) {
    if (table[i].Name != name) continue;
    if (!table[i].TakesArg) {
      if (eq != std::string_view::npos) return Error(std::string(what) + " " + std::string(name) + " takes no value");
      return &table[i];
    }
    if (eq == std::string_view::npos) return Error(std::string(what) + " " + std::string(name) + " needs =N");
    const IntParse p = parseDecimal(part.substr(eq + 1), 64);
    // For example, "exception=0" fails because that kind's Min is 1, and "count=300" fails because
    // 300 exceeds 255.
    if (p.Status != IntParse::kOk || p.Value < table[i].Min || p.Value > table[i].Max) {
      return Error(std::string(what) + " " + std::string(name) + ": value must be a whole number from " +
                   std::to_string(table[i].Min) + " to " + std::to_string(table[i].Max));
    }
    *arg = p.Value;
    return &table[i];
  }
  // An empty name, as in "crc@" or a trailing comma, also ends here as unknown.
  return Error("unknown " + std::string(what) + " \"" + std::string(name) + "\"");
}

// Modbus words are big-endian: bytes 0x20 0x00 give 8192.
std::uint16_t word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

Result<FaultRule> parseFaultRule(std::string_view spec) {
  const auto fail = [&](const Error& e) { return Error("--fault " + std::string(spec) + ": " + e.text()); };
  const std::size_t at = spec.find('@');
  if (at == std::string_view::npos) return fail(Error("expected KIND[=ARG]@WHERE"));
  FaultRule r;
  r.Text = std::string(spec);
  // A kind without an argument leaves r.Arg at 0.
  auto kind = lookUpPart(spec.substr(0, at), kKinds, std::size(kKinds), &r.Arg, "fault kind");
  if (!kind) return fail(kind.error());
  r.What = (*kind)->Kind;
  // A place and a drive, each at most once, in either order; without a
  // place, every request to the drive.
  bool placed = false;
  for (std::string_view rest = spec.substr(at + 1);;) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    std::int64_t arg = 0;
    auto where = lookUpPart(part, kWheres, std::size(kWheres), &arg, "fault place");
    if (!where) return fail(where.error());
    if ((*where)->IsDrive) {
      // Slave is still 0 only if no id was seen, since an id is at least 1.
      if (r.Slave != 0) return fail(Error("id given twice"));
      r.Slave = static_cast<int>(arg);
    } else {
      // Without any place part, When stays kAll, so the rule hits every request to the drive.
      if (placed) return fail(Error("one place only: reg=N, req=N, every=N or all, with id=N if need be"));
      placed = true;
      r.When = (*where)->Where;
      r.WhenArg = arg;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return r;
}

RequestView viewRequest(const std::uint8_t* frame, int length, std::uint64_t number) {
  RequestView v;
  v.Number = number;
  // Fields are filled only as far as the frame reaches; a frame shorter than 6 bytes keeps Count
  // 0, so reg=N rules never hit it.
  if (length < 1) return v;
  v.Slave = frame[0];
  if (length < 2) return v;
  v.Function = frame[1];
  // Only function 3 counts as a read, so count faults never apply to function 4.
  v.IsRead = v.Function == 3;
  v.IsWrite = v.Function == 6;
  if (length < 6) return v;
  switch (v.Function) {
    case 3:   // read holding registers: address, quantity
    case 4:   // read input registers
    case 16:  // write multiple registers: address, quantity, ...
      v.First = word(frame + 2);
      v.Count = word(frame + 4);
      break;
    case 6:  // write single register: address, value
      // E.g. 01 06 00 08 … gives First 8, Count 1.
      v.First = word(frame + 2);
      v.Count = 1;
      break;
    default:
      break;
  }
  return v;
}

const FaultRule* matchFault(const std::vector<FaultRule>& rules, const RequestView& request) {
  for (const FaultRule& r : rules) {
    if (r.Slave != 0 && r.Slave != request.Slave) continue;
    // A rule whose kind does not fit the request is skipped, not treated as a match, so a later
    // rule can still apply.
    if ((r.What == FaultRule::Kind::kEcho || r.What == FaultRule::Kind::kNoStore) && !request.IsWrite) continue;
    if (r.What == FaultRule::Kind::kCount && !request.IsRead) continue;
    bool hit = false;
    switch (r.When) {
      case FaultRule::Where::kRegister:
        // The sum is taken in 64 bits so First + Count cannot wrap. With First 8 and Count 2,
        // reg=8 and reg=9 hit but reg=10 does not.
        hit = request.Count > 0 && static_cast<std::uint64_t>(r.WhenArg) >= request.First &&
              static_cast<std::uint64_t>(r.WhenArg) < std::uint64_t{request.First} + request.Count;
        break;
      case FaultRule::Where::kRequest:
        hit = request.Number == static_cast<std::uint64_t>(r.WhenArg);
        break;
      case FaultRule::Where::kEvery:
        // every=3 hits the drive's requests 3, 6, 9 and so on.
        hit = request.Number % static_cast<std::uint64_t>(r.WhenArg) == 0;
        break;
      case FaultRule::Where::kAll:
        hit = true;
        break;
    }
    if (hit) return &r;
  }
  return nullptr;
}
