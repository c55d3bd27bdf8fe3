/*
 * Implements OptionSet. Each adder records a name, a kind, an untyped pointer to the caller's
 * field and the default as text, and writes the default into the field at once. parse walks the
 * arguments, splits off "=value", looks the name up with find and hands the text to set, which
 * converts it by kind and writes through the pointer. The first failure ends parsing with its
 * message. usage prints the help from the same list.
 */
#include "startup/options.h"

#include <algorithm>

#include "base/text.h"

void OptionSet::addString(std::string name, std::string* target, std::string defaultValue, std::string help) {
  *target = defaultValue;
  options_.push_back({std::move(name), Kind::kString, target, std::move(defaultValue), std::move(help)});
}

void OptionSet::addInt(std::string name, std::int32_t* target, std::int32_t defaultValue, std::string help) {
  *target = defaultValue;
  options_.push_back({std::move(name), Kind::kInt, target, std::to_string(defaultValue), std::move(help)});
}

// reset clears a value left in a reused target, and the empty default text keeps usage from
// printing a default.
void OptionSet::addInt(std::string name, std::optional<std::int32_t>* target, std::string help) {
  target->reset();
  options_.push_back({std::move(name), Kind::kOptionalInt, target, "", std::move(help)});
}

void OptionSet::addBool(std::string name, bool* target, bool defaultValue, std::string help) {
  *target = defaultValue;
  options_.push_back({std::move(name), Kind::kBool, target, defaultValue ? "true" : "false", std::move(help)});
}

// A linear search where the first match wins, so a name registered twice is only ever found in its
// first entry.
OptionSet::Option* OptionSet::find(const std::string& name) {
  for (Option& o : options_) {
    if (o.Name == name) return &o;
  }
  return nullptr;
}

// Returns an empty string on success or a short reason otherwise; the target changes only on
// success.
std::string OptionSet::set(Option& o, const std::string& value) {
  switch (o.Type) {
    case Kind::kString:
      *static_cast<std::string*>(o.Target) = value;
      return "";
    case Kind::kInt:
    case Kind::kOptionalInt: {
      // A syntax error and an out-of-range status give separate messages, and only a value that
      // passed both checks is cast and stored.
      const IntParse p = parseDecimal(value, 32);
      if (p.Status == IntParse::kSyntax) return "parse error";
      if (p.Status == IntParse::kRange) return "value out of range";
      if (o.Type == Kind::kInt) {
        *static_cast<std::int32_t*>(o.Target) = static_cast<std::int32_t>(p.Value);
      } else {
        *static_cast<std::optional<std::int32_t>*>(o.Target) = static_cast<std::int32_t>(p.Value);
      }
      return "";
    }
    case Kind::kBool: {
      // Only these exact spellings are accepted; "yes" or "tRUE" give "parse error".
      static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
      static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
      for (const char* t : kTrue) {
        if (value == t) {
          *static_cast<bool*>(o.Target) = true;
          return "";
        }
      }
      for (const char* f : kFalse) {
        if (value == f) {
          *static_cast<bool*>(o.Target) = false;
          return "";
        }
      }
      return "parse error";
    }
  }
  return "parse error";
}

// A failure returns at once with kError, but the targets of options parsed before it keep their
// new values.
OptionSet::Parsed OptionSet::parse(const std::vector<std::string>& args) {
  Parsed result;
  std::size_t i = 0;
  const auto fail = [&](std::string text) {
    result.Status = Outcome::kError;
    result.ErrorText = std::move(text);
    return result;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-", or any argument not starting with '-', ends the options; that argument and
    // everything after it go to Rest. For example, in "-baud 19200 port -x", parsing stops at
    // "port".
    if (s.size() < 2 || s[0] != '-') break;  // not an option: stop here
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Names such as "---x" and "-=x" are refused here, so a name always starts with a character
    // other than '-' or '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // "-baud=19200" splits into baud and 19200, while "-parity=" gives an empty value that still
    // counts as given.
    if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Option* o = find(name);
    if (o == nullptr) {
      // help and h are checked only when no such option is registered, and they end parsing with
      // kHelp even after valid options.
      if (name == "help" || name == "h") {
        result.Status = Outcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (o->Type == Kind::kBool) {
      // A boolean takes a value only after "=": "-web false" is -web and an argument.
      if (const std::string err = set(*o, hasValue ? value : "true"); !err.empty()) {
        return fail("invalid boolean value " + goQuote(value) + " for -" + name + ": " + err);
      }
      continue;
    }
    // The next argument is taken as the value even when it starts with '-': "-log -x" logs to a
    // file named "-x".
    if (!hasValue) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (const std::string err = set(*o, value); !err.empty()) {
      return fail("invalid value " + goQuote(value) + " for flag -" + name + ": " + err);
    }
  }
  result.Rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string OptionSet::usage() const {
  std::vector<const Option*> sorted;
  for (const Option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->Name < b->Name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Option* o : sorted) {
    std::string line = "  -" + o->Name;
    if (o->Type == Kind::kString) line += " string";
    if (o->Type == Kind::kInt || o->Type == Kind::kOptionalInt) line += " int";
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = o->Help;
    // Each newline in the help gets the same indent. p advances by 6, the length of the inserted
    // "\n    \t", so the newline just inserted is not found again.
    for (std::size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) help.replace(p, 1, "\n    \t");
    line += help;
    // Defaults of "", "0" or "false" are not shown. -readregperiod prints "(default 1000)", and
    // string defaults are quoted.
    const bool zero = o->Default.empty() || o->Default == "0" || o->Default == "false";
    if (!zero) line += o->Type == Kind::kString ? " (default " + goQuote(o->Default) + ")" : " (default " + o->Default + ")";
    out += line + "\n";
  }
  return out;
}
