/*
 * Turns the simulator's command line into SimOptions and renders its usage text, both from one
 * table of option rows. Each row's Set function writes its value into a Parsed record.
 * parseSimOptions looks each argument up in the table, then settles the drive list from either
 * --drives or the one-drive options, and checks that every fault and trip aimed at a slave address
 * names a drive on the line. simUsage walks the same table, so a new row is both accepted and
 * documented.
 */
#include "sim_options.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace {

// Accepts only a decimal that parseDecimal reads cleanly and that lies within [min, max], so "248"
// for a slave address fails. *out is left untouched on any failure.
Error intValue(const std::string& text, long min, long max, int* out) {
  const IntParse p = parseDecimal(text, 32);
  if (p.Status != IntParse::kOk || p.Value < min || p.Value > max) {
    return Error("expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  }
  *out = static_cast<int>(p.Value);
  return Error();
}

// The command line as read so far: the one-drive form is kept apart until
// every option is known, since --drives may not be given beside it.
struct Parsed {
  SimOptions Options;
  // Kept optional so that an option given with its default value, such as --slave-id 1, still
  // counts as given when checking for a clash with --drives.
  std::optional<std::string> Model;
  std::optional<int> SlaveId;
  int SecondId = 0;  // 0: none
  bool DrivesGiven = false;
};

// Options are listed in the order the table holds them, and a null Value marks a switch that must
// not be given "=VALUE".
struct OptionRow {
  const char* Name;
  const char* Value;  // the value's placeholder in the usage; null for a switch
  const char* Help;
  std::function<Error(Parsed&, const std::string&)> Set;
};

// "ID:MODEL,ID:MODEL,...": every address 1..247 once, every model named.
Error driveList(const std::string& text, std::vector<SimDrive>* out) {
  std::vector<SimDrive> drives;
  for (std::string_view rest = text;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos || colon + 1 == entry.size()) {
      return Error("expected ID:MODEL, for example 1:V520, not \"" + std::string(entry) + "\"");
    }
    SimDrive d;
    d.Model = std::string(entry.substr(colon + 1));
    if (Error err = intValue(std::string(entry.substr(0, colon)), 1, 247, &d.SlaveId)) {
      return Error("\"" + std::string(entry) + "\": slave address " + err.text());
    }
    for (const SimDrive& other : drives) {
      // The duplicate check compares against every entry accepted so far, so "1:V520,1:M110" fails
      // on the second entry.
      if (other.SlaveId == d.SlaveId) return Error("slave address " + std::to_string(d.SlaveId) + " given twice");
    }
    drives.push_back(d);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  *out = std::move(drives);
  return Error();
}

const std::vector<OptionRow>& optionTable() {
  // Built once on first use and shared by the parser and the usage text for the rest of the run.
  static const std::vector<OptionRow> kTable = {
      {"model", "NAME", "inverter model to behave like (default: the built-in configuration's)",
       [](Parsed& p, const std::string& v) {
         p.Model = v;
         return Error();
       }},
      {"slave-id", "N", "our Modbus slave address, 1..247 (default 1)",
       [](Parsed& p, const std::string& v) {
         int id = 0;
         if (Error err = intValue(v, 1, 247, &id)) return err;
         p.SlaveId = id;
         return Error();
       }},
      {"drives", "ID:MODEL,...",
       "several drives on the one line, for example 1:V520,2:M110,7:H700: each answers its own slave\n"
       "      address with its own model's registers, commands, status and monitor values; not with --model,\n"
       "      --slave-id or --second-id. Every other option holds for every drive on the line",
       [](Parsed& p, const std::string& v) {
         // The flag, not an empty Drives list, is what parseSimOptions tests to choose the
         // --drives form.
         p.DrivesGiven = true;
         return driveList(v, &p.Options.Drives);
       }},
      // The line: these hold for the whole line, whichever drive is asked.
      {"baud", "N", "line speed in bit/s (default 9600)",
       [](Parsed& p, const std::string& v) { return intValue(v, 1, 4'000'000, &p.Options.Line.Baud); }},
      {"parity", "N|E|O", "parity (default N)",
       [](Parsed& p, const std::string& v) {
         if (v != "N" && v != "E" && v != "O") return Error("expected N, E or O");
         // Only the single letter is stored, once it has been checked to be N, E or O.
         p.Options.Line.Parity = v[0];
         return Error();
       }},
      {"data-bits", "N", "data bits, 5..8 (default 8)",
       [](Parsed& p, const std::string& v) { return intValue(v, 5, 8, &p.Options.Line.DataBits); }},
      {"stop-bits", "N", "stop bits, 1 or 2 (default 1)",
       [](Parsed& p, const std::string& v) { return intValue(v, 1, 2, &p.Options.Line.StopBits); }},
      {"line-speed", nullptr,
       "answer when a real line at --baud would deliver the reply; the line is one half-duplex bus: a\n"
       "      request for one drive waits while another's reply is still due",
       [](Parsed& p, const std::string&) {
         p.Options.LineSpeed = true;
         return Error();
       }},
      {"link", "PATH", "also make PATH a symbolic link to the client device",
       [](Parsed& p, const std::string& v) {
         if (v.empty()) return Error("expected a path");
         p.Options.Link = v;
         return Error();
       }},
      {"fault", "KIND[=ARG]@WHERE",
       "inject a fault (repeatable, first match wins); KIND: noreply, slave, crc, exception=N,\n"
       "      echo=V, delay=MS, count=N, short, double=GAP_MS, late=MS, busy=MS, nostore, silent=MS,\n"
       "      vanish=MS (the whole line); WHERE: reg=N, req=N, every=N or all, id=N (only requests to\n"
       "      slave address N), or a place and id=N joined by a comma: every=5,id=2. Every drive counts\n"
       "      the requests sent to it alone: req=N is the drive's own N-th request",
       [](Parsed& p, const std::string& v) {
         Result<FaultRule> r = parseFaultRule(v);
         if (!r) return r.error();
         p.Options.Faults.push_back(*r);
         return Error();
       }},
      {"trip", "id=N,after=MS,code=C[,raise=ADDR:VAL][,lead=MS][,clear=MS]",
       "trip the drive at slave address N (repeatable): its fault word becomes C after MS from power-up;\n"
       "      with raise, register ADDR reads VAL from lead MS before the trip; with clear, the fault word\n"
       "      is 0 again clear MS after the trip",
       [](Parsed& p, const std::string& v) {
         Result<TripRule> r = parseTripRule(v);
         if (!r) return r.error();
         p.Options.Trips.push_back(*r);
         return Error();
       }},
      {"master-timeout", "MS", "the master's response time-out that late=MS and busy=MS count from (default 100)",
       [](Parsed& p, const std::string& v) { return intValue(v, 0, 600000, &p.Options.MasterTimeoutMs); }},
      {"line-check", nullptr,
       "keep --baud and --parity as the drives' own and compare them with the settings the client put on\n"
       "      the line: at another speed stay silent, at another parity answer with the bytes the client's\n"
       "      port would make of the reply",
       [](Parsed& p, const std::string&) {
         p.Options.LineCheck = true;
         return Error();
       }},
      {"adapter-echo", nullptr, "send every request back to the client at once, as an adapter that hears itself",
       [](Parsed& p, const std::string&) {
         p.Options.AdapterEcho = true;
         return Error();
       }},
      {"second-id", "N", "a second drive of the same model on the line, answering slave address N",
       [](Parsed& p, const std::string& v) { return intValue(v, 1, 247, &p.SecondId); }},
      // The drives: each of these holds for every drive on the line.
      {"no-blocks", nullptr, "refuse every read of more than one register (exception 3)",
       [](Parsed& p, const std::string&) {
         p.Options.NoBlocks = true;
         return Error();
       }},
      {"refuse-across", "N", "refuse a read of several registers holding both N-1 and N (exception 2; repeatable)",
       [](Parsed& p, const std::string& v) {
         int n = 0;
         if (Error err = intValue(v, 1, 65535, &n)) return err;
         p.Options.RefuseAcross.push_back(static_cast<std::uint16_t>(n));
         // Repeating the option adds one more boundary each time. Duplicates are kept as given.
         return Error();
       }},
      {"strict-addresses", nullptr, "refuse any register the drive's model does not have (exception 2)",
       [](Parsed& p, const std::string&) {
         p.Options.StrictAddresses = true;
         return Error();
       }},
      {"fault-value", "N", "fault register at power-up (default 0)",
       [](Parsed& p, const std::string& v) { return intValue(v, 0, 65535, &p.Options.FaultValue); }},
      {"ramp", "HZ_PER_S", "output frequency ramp in Hz/s; 0 follows the set-point at once (default 10)",
       [](Parsed& p, const std::string& v) {
         char* end = nullptr;
         const double d = std::strtod(v.c_str(), &end);
         // strtod alone would accept "5x" by stopping early and would accept "1e400" as infinity.
         // The end pointer and isfinite reject both, and the empty check catches the case where
         // strtod reads nothing.
         if (v.empty() || *end != '\0' || !std::isfinite(d) || d < 0) return Error("expected a number 0 or more");
         p.Options.RampHzPerSecond = d;
         return Error();
       }},
      {"distinct", nullptr,
       "every parameter register holds a value of its own, not its factory value: on the drive at slave\n"
       "      address ID, (7 * (address + 4681 * (ID - 1)) + 1000) mod 65536, so address * 7 + 1000 on\n"
       "      drive 1; no two registers below 4681 hold the same value on drives whose IDs differ by\n"
       "      less than 14",
       [](Parsed& p, const std::string&) {
         p.Options.Distinct = true;
         return Error();
       }},
      {"verbose", nullptr,
       "log model selection and every request and reply on standard error, each line naming its drive",
       [](Parsed& p, const std::string&) {
         p.Options.Verbose = true;
         return Error();
       }},
      {"help", nullptr, "print this text",
       [](Parsed& p, const std::string&) {
         p.Options.Help = true;
         return Error();
       }},
  };
  return kTable;
}

}  // namespace

Result<SimOptions> parseSimOptions(const std::vector<std::string>& args) {
  Parsed parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Both "-name" and "--name" are accepted. A lone "-" and any word without a dash end the
    // parse.
    if (arg.size() < 2 || arg[0] != '-') return Error("unexpected argument " + arg);
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // "--baud=9600" carries its value inline; without '=' a value option takes the next argument
    // whole, even one starting with '-'.
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h") name = "help";
    const OptionRow* row = nullptr;
    for (const OptionRow& r : optionTable()) {
      // The whole table is scanned with no early exit, so the last row whose name matches is the
      // one used.
      if (name == r.Name) row = &r;
    }
    if (row == nullptr) return Error("unknown option " + arg);
    if (row->Value == nullptr && hasValue) return Error("option --" + name + " takes no value");
    if (row->Value != nullptr && !hasValue) {
      if (i + 1 == args.size()) return Error("option --" + name + " needs a value");
      value = args[++i];
    }
    if (Error err = row->Set(parsed, value)) {
      // An error that already starts with "--" passes through unchanged. Any other gains the
      // option and its value, for example "--baud 0: expected a whole number from 1 to 4000000".
      return Error(err.text().rfind("--", 0) == 0 ? err.text() : "--" + name + " " + value + ": " + err.text());
    }
  }

  SimOptions& o = parsed.Options;
  if (parsed.DrivesGiven) {
    // SecondId uses 0 for "not given", since intValue never stores 0 there within its 1..247
    // range.
    if (parsed.Model || parsed.SlaveId || parsed.SecondId != 0) {
      return Error("--drives names every drive's slave address and model: leave out --model, --slave-id and "
                   "--second-id");
    }
  } else {
    // Without --drives there is exactly one drive: address 1 unless --slave-id was given, and an
    // empty model unless --model was given.
    o.Drives = {{parsed.SlaveId.value_or(1), parsed.Model.value_or("")}};
    if (parsed.SecondId != 0) {
      // "--slave-id 3 --second-id 3" is refused here, because two drives on one address would
      // break the distinct-address rule the line relies on.
      if (parsed.SecondId == o.Drives[0].SlaveId) {
        return Error("--second-id " + std::to_string(parsed.SecondId) + ": the first drive has that address");
      }
      // The second drive copies the first drive's model, as --second-id promises the same model.
      o.Drives.push_back({parsed.SecondId, o.Drives[0].Model});
    }
  }
  for (const FaultRule& r : o.Faults) {
    // A rule whose Slave is 0 is not tied to one address, so there is nothing to check for it.
    if (r.Slave == 0) continue;
    bool onLine = false;
    for (const SimDrive& d : o.Drives) onLine = onLine || d.SlaveId == r.Slave;
    if (!onLine) return Error("--fault " + r.Text + ": no drive at slave address " + std::to_string(r.Slave));
  }
  // Every trip names a slave address, so each one is checked, unlike faults.
  for (const TripRule& r : o.Trips) {
    bool onLine = false;
    for (const SimDrive& d : o.Drives) onLine = onLine || d.SlaveId == r.Slave;
    if (!onLine) return Error("--trip " + r.Text + ": no drive at slave address " + std::to_string(r.Slave));
  }
  return o;
}

std::string simUsage(const std::string& program) {
  // The opening lines are fixed text. Each option then follows on its own line.
  std::string out = "Usage: " + program + " [options]\n"
                    "A Modbus RTU line on a pseudo-terminal with one inverter on it, or several (--drives);\n"
                    "prints the device to open, then serves until SIGINT or SIGTERM.\n";
  for (const OptionRow& r : optionTable()) {
    // Help continues on a line indented six spaces, which matches the "\n      " already inside
    // the longer help texts, so their continuation lines line up.
    out += std::string("  --") + r.Name + (r.Value ? std::string(" ") + r.Value : std::string()) + "\n      " +
           r.Help + "\n";
  }
  return out;
}
