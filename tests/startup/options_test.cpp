/*
 * Checks the program's option layer: an OptionSet parses an argument list into the variables
 * registered on it, reports an Outcome, an error text and the arguments left over, and renders a
 * usage text. registerFlags binds the program's Flags to a set, checkLineFlags validates the
 * serial-line fields after a successful parse, and describeFlags renders Flags for the log. Each
 * case builds a fresh Flags and OptionSet, so any field the arguments leave alone holds the
 * default written at registration. The last test ties the usage text to the hand-written README
 * table and the manual.
 */
#include "startup/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "startup/flags.h"

namespace {

// One row of the parsing table; the value fields are compared only when status is kOk, so rows
// expecting an error fill them with the defaults just to complete the row.
struct Case {
  std::vector<std::string> args;
  OptionSet::Outcome status;
  std::string error;  // for kError
  std::string type;
  // -1 here, like true for web, is the value registerFlags leaves when the option is not given.
  std::int32_t readReg;
  bool web;
  bool emu;
  std::vector<std::string> rest;
};

// The program's own flags parsed from `args` into `f`; `label` names the
// case in a failure.
OptionSet::Parsed parseFlags(const std::vector<std::string>& args, Flags& f, std::string& label) {
  // Each argument is followed by a space, so {"-type", "M110"} gives "-type M110 ".
  for (const auto& a : args) label += a + " ";
  OptionSet set("torvenix");
  // Registration must come before parse: a flag not registered is reported as "flag provided but
  // not defined".
  registerFlags(set, f);
  return set.parse(args);
}

}  // namespace

TEST(OptionsTest, ParsesLikeThePlatformsStandardParser) {
  using O = OptionSet::Outcome;
  // The rows cover the "-name value", "-name=value" and "--name=value" forms, an empty value,
  // signed integers, the boolean spellings accepted (0, T, FALSE) and refused (yes), "--"
  // (consumed) and "-" (kept) as ends of the options, a string flag taking a next argument that
  // looks like an option, and the exact error texts.
  const Case cases[] = {
      {{}, O::kOk, "", "", -1, true, false, {}},
      {{"-type", "M110"}, O::kOk, "", "M110", -1, true, false, {}},
      {{"--type=M110"}, O::kOk, "", "M110", -1, true, false, {}},
      {{"-type="}, O::kOk, "", "", -1, true, false, {}},
      {{"-readreg", "-2"}, O::kOk, "", "", -2, true, false, {}},
      {{"-readreg=+10"}, O::kOk, "", "", 10, true, false, {}},
      {{"-web=false", "-emu"}, O::kOk, "", "", -1, false, true, {}},
      {{"-web=0", "-emu=T"}, O::kOk, "", "", -1, false, true, {}},
      {{"-web=FALSE"}, O::kOk, "", "", -1, false, false, {}},
      // A boolean takes no separate value: "false" is the first non-option.
      {{"-web", "false", "-emu"}, O::kOk, "", "", -1, true, false, {"false", "-emu"}},
      {{"-emu", "--", "-web=false"}, O::kOk, "", "", -1, true, true, {"-web=false"}},
      {{"-emu", "-", "-web=false"}, O::kOk, "", "", -1, true, true, {"-", "-web=false"}},
      {{"-type", "-emu"}, O::kOk, "", "-emu", -1, true, false, {}},
      {{"-h"}, O::kHelp, "", "", -1, true, false, {}},
      {{"--help"}, O::kHelp, "", "", -1, true, false, {}},
      {{"-x"}, O::kError, "flag provided but not defined: -x", "", -1, true, false, {}},
      {{"-type"}, O::kError, "flag needs an argument: -type", "", -1, true, false, {}},
      {{"-readreg", "x"}, O::kError, "invalid value \"x\" for flag -readreg: parse error", "", -1, true, false, {}},
      {{"-readreg", "0x10"}, O::kError, "invalid value \"0x10\" for flag -readreg: parse error", "", -1, true, false, {}},
      {{"-readreg=2147483648"}, O::kError, "invalid value \"2147483648\" for flag -readreg: value out of range", "", -1, true, false, {}},
      {{"-web=yes"}, O::kError, "invalid boolean value \"yes\" for -web: parse error", "", -1, true, false, {}},
      {{"---web"}, O::kError, "bad flag syntax: ---web", "", -1, true, false, {}},
      {{"-=x"}, O::kError, "bad flag syntax: -=x", "", -1, true, false, {}},
  };
  for (const Case& c : cases) {
    std::string label;
    // A new Flags per row, so values parsed for one row cannot carry into the next.
    Flags f;
    const OptionSet::Parsed p = parseFlags(c.args, f, label);
    EXPECT_EQ(p.Status, c.status) << label;
    EXPECT_EQ(p.ErrorText, c.error) << label;
    // After an error the parsed fields are not checked.
    if (c.status != O::kOk) continue;
    EXPECT_EQ(f.Type, c.type) << label;
    // 2147483648 is one past the int32 maximum 2147483647, hence "value out of range", while
    // "0x10" shows that only decimal digits with an optional sign are taken.
    EXPECT_EQ(f.ReadReg, c.readReg) << label;
    EXPECT_EQ(f.Web, c.web) << label;
    EXPECT_EQ(f.Emu, c.emu) << label;
    // Rest holds the first non-option and everything after it: {"-emu", "--", "-web=false"} leaves
    // {"-web=false"} and Web keeps its default true.
    EXPECT_EQ(p.Rest, c.rest) << label;
  }
}

TEST(OptionsTest, UsageListsOptionsAlphabeticallyWithKindsAndDefaults) {
  bool b1 = false, b2 = false;
  std::string s1, s2;
  std::int32_t i1 = 0, i2 = 0;
  // i3 starts at 5 but is expected to be nullopt afterwards, so the optional overload of addInt
  // resets its target when registered.
  std::optional<std::int32_t> i3 = 5;
  OptionSet set("/opt/tool");
  // Registered out of alphabetical order, so the expected text shows that usage sorts by name.
  set.addString("zeta", &s1, "", "Text");
  set.addString("alpha", &s2, "x", "Named");
  set.addInt("num", &i1, 0, "Zero");
  set.addInt("count", &i2, -1, "Count");
  set.addInt("maybe", &i3, "Maybe");
  set.addBool("v", &b1, true, "One letter");
  set.addBool("quiet", &b2, false, "Quiet");
  // Each entry is "  -name kind", a newline, four spaces and a tab, then the help; a boolean shows
  // no kind, and a one-letter boolean such as -v puts the tab right after its name. A default is
  // appended only when not the zero value: "" for zeta, 0 for num, false for quiet and the unset
  // optional show none, while "x", -1 and true do.
  EXPECT_EQ(set.usage(),
            "Usage of /opt/tool:\n"
            "  -alpha string\n    \tNamed (default \"x\")\n"
            "  -count int\n    \tCount (default -1)\n"
            "  -maybe int\n    \tMaybe\n"
            "  -num int\n    \tZero\n"
            "  -quiet\n    \tQuiet\n"
            "  -v\tOne letter (default true)\n"
            "  -zeta string\n    \tText\n");
  EXPECT_EQ(s2, "x");  // the default is in place before parsing
  EXPECT_EQ(i2, -1);
  EXPECT_EQ(i3, std::nullopt);
}

// The line's settings: a number the parser takes is checked against what the
// line can run at; a value not given stays apart from every value given.
TEST(OptionsTest, LineOptionsTakeOnlyWhatTheLineCanRunAt) {
  // Each row's error is the parser's text when parsing fails, or the check's text otherwise; an
  // empty string means both accept.
  const struct {
    std::vector<std::string> args;
    std::string error;  // the parser's, or the check's
    std::optional<std::int32_t> slave, baud;
    std::string parity;
  } cases[] = {
      {{}, "", std::nullopt, std::nullopt, ""},
      {{"-slaveid", "7", "-baud", "19200", "-parity", "E"}, "", 7, 19200, "E"},
      {{"-slaveid=1", "-baud=1200", "-parity=o"}, "", 1, 1200, "O"},
      {{"-slaveid", "247", "-baud", "115200", "-parity", "n"}, "", 247, 115200, "N"},
      {{"-slaveid", "0"}, "неверный адрес ПЧ -slaveid 0: допустимы адреса от 1 до 247", 0, std::nullopt, ""},
      {{"-slaveid", "248"}, "неверный адрес ПЧ -slaveid 248: допустимы адреса от 1 до 247", 248, std::nullopt, ""},
      {{"-baud", "12345"},
       "неверная скорость -baud 12345: нужна стандартная скорость, например 9600, 19200, 38400 или 115200",
       std::nullopt, 12345, ""},
      {{"-baud", "0"}, "неверная скорость -baud 0: нужна стандартная скорость, например 9600, 19200, 38400 или 115200",
       std::nullopt, 0, ""},
      {{"-baud", "-9600"},
       "неверная скорость -baud -9600: нужна стандартная скорость, например 9600, 19200, 38400 или 115200",
       std::nullopt, -9600, ""},
      {{"-parity", "X"}, "неверная чётность -parity \"X\": допустимы N (нет), E (чётная) и O (нечётная)",
       std::nullopt, std::nullopt, "X"},
      {{"-parity", "EE"}, "неверная чётность -parity \"EE\": допустимы N (нет), E (чётная) и O (нечётная)",
       std::nullopt, std::nullopt, "EE"},
      {{"-baud", "fast"}, "invalid value \"fast\" for flag -baud: parse error", std::nullopt, std::nullopt, ""},
      {{"-slaveid"}, "flag needs an argument: -slaveid", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    Flags f;
    const OptionSet::Parsed p = parseFlags(c.args, f, label);
    // checkLineFlags runs only on a successful parse; otherwise a default Error is kept and the
    // parser's text is compared instead.
    const Error checked = p.Status == OptionSet::Outcome::kOk ? checkLineFlags(&f) : Error();
    EXPECT_EQ(p.Status == OptionSet::Outcome::kOk ? checked.text() : p.ErrorText, c.error) << label;
    if (p.Status != OptionSet::Outcome::kOk) continue;
    // SlaveID and BaudRate stay nullopt when not given, and a number the check rejects (0, 248,
    // 12345, -9600) is still stored.
    EXPECT_EQ(f.SlaveID, c.slave) << label;
    EXPECT_EQ(f.BaudRate, c.baud) << label;
    // Lower-case parity letters come back upper-case ("o" becomes "O", "n" becomes "N"); rejected
    // values stay as given ("X", "EE").
    EXPECT_EQ(f.Parity, c.parity) << label;
  }
}

TEST(OptionsTest, LogFormOfTheRecordMasksThePassword) {
  Flags f;
  f.User = "admin";
  f.Pass = "s3cret";
  const std::string text = describeFlags(f);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find("User:\"admin\", Pass:\"***\""), std::string::npos);
  f.Pass.clear();
  // An empty password stays empty rather than "***", so the log still shows whether one was set.
  EXPECT_NE(describeFlags(f).find("Pass:\"\","), std::string::npos);
}

// The README's options table and the manual's copy of the usage text are
// written by hand: every option the program has must be in both.
TEST(OptionsTest, TheReadmeAndTheManualListEveryOption) {
  // Returns the whole file; a file that cannot be opened yields an empty string, making the later
  // searches fail.
  const auto read = [](const std::string& name) {
    std::ifstream in(std::string(TORVENIX_SOURCE_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  Flags f;
  OptionSet set("./torvenix");
  registerFlags(set, f);
  const std::string usage = set.usage();
  // The manual must hold the usage text verbatim, preceded by a newline and followed directly by a
  // closing code fence.
  EXPECT_NE(read("web/manual/manual.md").find("\n" + usage + "```\n"), std::string::npos)
      << "the manual's \"Все параметры\" must hold the usage text as it is:\n" << usage;

  const std::string readme = read("README.md");
  // The table is found by its exact header row; rows then runs from there to the first blank line
  // after it.
  const std::size_t table = readme.find("\n| Option | Meaning | Default |\n");
  ASSERT_NE(table, std::string::npos);
  const std::string rows = readme.substr(table, readme.find("\n\n", table + 1) - table);
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) {
    // Only lines beginning "  -" name an option; help lines begin with four spaces and a tab.
    if (line.rfind("  -", 0) != 0) continue;
    // The name runs from index 2 to the first space or tab: "  -alpha string" yields "-alpha", "
    // -v\tOne letter" yields "-v".
    const std::string name = line.substr(2, line.find_first_of(" \t", 2) - 2);
    // A row may show the option with an argument ("`-type ...") or alone ("`-web`").
    EXPECT_TRUE(rows.find("`" + name + " ") != std::string::npos || rows.find("`" + name + "`") != std::string::npos)
        << name << " is missing from the README's options table";
  }
}
