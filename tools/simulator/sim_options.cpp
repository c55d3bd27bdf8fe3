#include "sim_options.h"

#include <cmath>
#include <cstdlib>
#include <functional>

#include "base/text.h"

namespace {

Error intValue(const std::string& text, long min, long max, int* out) {
  const IntParse p = parseDecimal(text, 32);
  if (p.Status != IntParse::kOk || p.Value < min || p.Value > max) {
    return Error("expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  }
  *out = static_cast<int>(p.Value);
  return Error();
}

struct OptionRow {
  const char* Name;
  const char* Value;  // the value's placeholder in the usage; null for a switch
  const char* Help;
  std::function<Error(SimOptions&, const std::string&)> Set;
};

const std::vector<OptionRow>& optionTable() {
  static const std::vector<OptionRow> kTable = {
      {"model", "NAME", "inverter model to behave like (default: the built-in configuration's)",
       [](SimOptions& o, const std::string& v) {
         o.Model = v;
         return Error();
       }},
      {"slave-id", "N", "our Modbus slave address, 1..247 (default 1)",
       [](SimOptions& o, const std::string& v) { return intValue(v, 1, 247, &o.SlaveId); }},
      {"baud", "N", "line speed in bit/s (default 9600)",
       [](SimOptions& o, const std::string& v) { return intValue(v, 1, 4'000'000, &o.Line.Baud); }},
      {"parity", "N|E|O", "parity (default N)",
       [](SimOptions& o, const std::string& v) {
         if (v != "N" && v != "E" && v != "O") return Error("expected N, E or O");
         o.Line.Parity = v[0];
         return Error();
       }},
      {"data-bits", "N", "data bits, 5..8 (default 8)",
       [](SimOptions& o, const std::string& v) { return intValue(v, 5, 8, &o.Line.DataBits); }},
      {"stop-bits", "N", "stop bits, 1 or 2 (default 1)",
       [](SimOptions& o, const std::string& v) { return intValue(v, 1, 2, &o.Line.StopBits); }},
      {"line-speed", nullptr, "answer when a real line at --baud would deliver the reply",
       [](SimOptions& o, const std::string&) {
         o.LineSpeed = true;
         return Error();
       }},
      {"link", "PATH", "also make PATH a symbolic link to the client device",
       [](SimOptions& o, const std::string& v) {
         if (v.empty()) return Error("expected a path");
         o.Link = v;
         return Error();
       }},
      {"fault", "KIND[=ARG]@WHERE",
       "inject a fault (repeatable, first match wins); KIND: noreply, slave, crc, exception=N,\n"
       "      echo=V, delay=MS, count=N, short, double=GAP_MS, late=MS, busy=MS, nostore, vanish=MS;\n"
       "      WHERE: reg=N, req=N, every=N, all",
       [](SimOptions& o, const std::string& v) {
         Result<FaultRule> r = parseFaultRule(v);
         if (!r) return r.error();
         o.Faults.push_back(*r);
         return Error();
       }},
      {"master-timeout", "MS", "the master's response time-out that late=MS and busy=MS count from (default 100)",
       [](SimOptions& o, const std::string& v) { return intValue(v, 0, 600000, &o.MasterTimeoutMs); }},
      {"no-blocks", nullptr, "refuse every read of more than one register (exception 3)",
       [](SimOptions& o, const std::string&) {
         o.NoBlocks = true;
         return Error();
       }},
      {"refuse-across", "N", "refuse a read of several registers holding both N-1 and N (exception 2; repeatable)",
       [](SimOptions& o, const std::string& v) {
         int n = 0;
         if (Error err = intValue(v, 1, 65535, &n)) return err;
         o.RefuseAcross.push_back(static_cast<std::uint16_t>(n));
         return Error();
       }},
      {"line-check", nullptr,
       "keep --baud and --parity as the drive's own and compare them with the settings the client put on\n"
       "      the line: at another speed stay silent, at another parity answer with the bytes the client's\n"
       "      port would make of the reply",
       [](SimOptions& o, const std::string&) {
         o.LineCheck = true;
         return Error();
       }},
      {"adapter-echo", nullptr, "send every request back to the client at once, as an adapter that hears itself",
       [](SimOptions& o, const std::string&) {
         o.AdapterEcho = true;
         return Error();
       }},
      {"second-id", "N", "a second drive of the same model on the line, answering slave address N",
       [](SimOptions& o, const std::string& v) { return intValue(v, 1, 247, &o.SecondId); }},
      {"strict-addresses", nullptr, "refuse any register the model does not have (exception 2)",
       [](SimOptions& o, const std::string&) {
         o.StrictAddresses = true;
         return Error();
       }},
      {"fault-value", "N", "fault register at power-up (default 0)",
       [](SimOptions& o, const std::string& v) { return intValue(v, 0, 65535, &o.FaultValue); }},
      {"ramp", "HZ_PER_S", "output frequency ramp in Hz/s; 0 follows the set-point at once (default 10)",
       [](SimOptions& o, const std::string& v) {
         char* end = nullptr;
         const double d = std::strtod(v.c_str(), &end);
         if (v.empty() || *end != '\0' || !std::isfinite(d) || d < 0) return Error("expected a number 0 or more");
         o.RampHzPerSecond = d;
         return Error();
       }},
      {"distinct", nullptr, "every parameter register holds a value of its own, address * 7 + 1000, not its factory value",
       [](SimOptions& o, const std::string&) {
         o.Distinct = true;
         return Error();
       }},
      {"verbose", nullptr, "log model selection and every request and reply on standard error",
       [](SimOptions& o, const std::string&) {
         o.Verbose = true;
         return Error();
       }},
      {"help", nullptr, "print this text",
       [](SimOptions& o, const std::string&) {
         o.Help = true;
         return Error();
       }},
  };
  return kTable;
}

}  // namespace

Result<SimOptions> parseSimOptions(const std::vector<std::string>& args) {
  SimOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return Error("unexpected argument " + arg);
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h") name = "help";
    const OptionRow* row = nullptr;
    for (const OptionRow& r : optionTable()) {
      if (name == r.Name) row = &r;
    }
    if (row == nullptr) return Error("unknown option " + arg);
    if (row->Value == nullptr && hasValue) return Error("option --" + name + " takes no value");
    if (row->Value != nullptr && !hasValue) {
      if (i + 1 == args.size()) return Error("option --" + name + " needs a value");
      value = args[++i];
    }
    if (Error err = row->Set(o, value)) {
      return Error(err.text().rfind("--", 0) == 0 ? err.text() : "--" + name + " " + value + ": " + err.text());
    }
  }
  return o;
}

std::string simUsage(const std::string& program) {
  std::string out = "Usage: " + program + " [options]\n"
                    "A Modbus RTU inverter on a pseudo-terminal; prints the device to open, then serves\n"
                    "until SIGINT or SIGTERM.\n";
  for (const OptionRow& r : optionTable()) {
    out += std::string("  --") + r.Name + (r.Value ? std::string(" ") + r.Value : std::string()) + "\n      " +
           r.Help + "\n";
  }
  return out;
}
