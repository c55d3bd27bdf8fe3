// The catalogue that ships with the program: every model selects, and each
// carries the table shape and the register maps its drive family has.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "base/text.h"
#include "drive/model_select.h"
#include "drive/table.h"
#include "config/config.h"
#include "support/log_capture.h"

namespace {

// The expected shape of one model after it is selected: row and group counts, a regular expression
// every code must match, and keys into the variant maps below for status, commands, faults,
// warnings, monitor registers and frequency set-point. It also lists the codes a limited export
// drops, in table order.
struct Expect {
  std::string model;
  std::size_t params, groups;
  std::string codeForm;  // pattern every code matches
  int status;            // status variant
  int control;
  int fault;
  int warning;  // 0: none
  int monitor;
  int frequency;
  std::vector<std::string> excluded;  // codes a limited export leaves out
};

// Builds one code for each number from from to to inclusive, padded to two digits and placed after
// the prefix with an optional point; codes("F5", 0, 2, true) gives F5.00, F5.01 and F5.02.
std::vector<std::string> codes(const std::string& prefix, int from, int to, bool point) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) {
    const std::string two = (i < 10 ? "0" : "") + std::to_string(i);
    out.push_back(prefix + (point ? "." : "") + two);
  }
  return out;
}

// The eleven codes P209 to P219, written without a point.
std::vector<std::string> p2xx() {
  std::vector<std::string> out;
  for (int i = 209; i <= 219; ++i) out.push_back("P" + std::to_string(i));
  return out;
}

const std::string kP000 = R"(P\d{3})";
const std::string kPA00 = R"(P([A-Z]|А|В|С)\.\d\d)";          // a group letter, Cyrillic А, В, С in places
const std::string kP0orA00 = R"(P([0-9A-Z]|А|В|С)\.\d\d)";    // a group digit or letter
// Groups F0 to F16, each followed by a point and a two-digit index, as in F12.13.
const std::string kF000 = R"(F(\d|1[0-6])\.\d\d)";

const std::vector<Expect> kModels = {
    {"M110", 180, 9, kP000, 1, 1, 1, 0, 1, 1, p2xx()},
    {"M120", 180, 9, kP000, 1, 1, 1, 0, 1, 1, p2xx()},
    {"M130", 180, 9, kP000, 1, 1, 1, 0, 1, 1, p2xx()},
    {"M140", 180, 9, kP000, 1, 1, 1, 0, 1, 1, p2xx()},
    {"M150", 180, 9, kP000, 3, 3, 1, 0, 1, 1, p2xx()},
    {"M200", 197, 9, kPA00, 1, 1, 1, 0, 1, 1, {}},  // its "PС" is Cyrillic: the list's PC09.. miss it
    {"M300", 240, 9, kP0orA00, 3, 3, 1, 0, 1, 1, codes("PC", 9, 19, true)},
    {"M400", 254, 9, kP0orA00, 4, 4, 1, 0, 1, 1, codes("PC", 9, 19, true)},
    {"M410", 254, 9, kP0orA00, 4, 4, 1, 0, 1, 1, {}},
    {"V500", 301, 16, kF000, 2, 2, 2, 1, 2, 2, codes("F5", 0, 13, true)},
    {"V510", 335, 17, kF000, 2, 2, 2, 1, 2, 2, codes("F5", 0, 13, true)},
    {"V520", 368, 17, kF000, 2, 2, 2, 1, 2, 2, codes("F5", 0, 13, true)},
    {"V600", 317, 17, kF000, 2, 2, 2, 0, 2, 2, codes("F5", 0, 10, true)},
    {"H700", 338, 12, kP0orA00, 5, 5, 3, 2, 3, 3, codes("P1", 0, 5, true)},
};

// Status variant -> (register, form, texts of bits 0 and 1 or of the values).
struct StatusVariant {
  // The register the state is read from.
  std::uint16_t address;
  // True when the whole register value selects one text, checked through the Bytes map; false when
  // each bit has its own texts, checked through Bits.
  bool byValue;
  std::size_t entries;
};
// Variants 1, 3 and 4 share the same bit register and entry count; only variant 5 is read by
// value.
const std::map<int, StatusVariant> kStatus = {
    {1, {28, false, 2}}, {2, {32, false, 5}}, {3, {28, false, 2}}, {4, {28, false, 2}}, {5, {12288, true, 3}}};

// Control variant -> command register, and the command values in the order the loaded
// Operations.Bytes map yields them.
const std::map<int, std::pair<std::uint16_t, std::vector<std::int64_t>>> kControl = {
    {1, {8192, {1, 2, 3, 4, 8, 12, 16}}},
    {2, {1, {1, 2, 3, 4, 5}}},
    {3, {8192, {1, 2, 3, 16}}},
    {4, {8192, {1, 2, 3, 6, 10, 14, 16}}},
    {5, {8192, {1, 2, 3, 4, 5, 6, 7}}},
};

// Fault variant -> register, bit form, entries.
const std::map<int, StatusVariant> kFault = {{1, {27, false, 10}}, {2, {33, true, 23}}, {3, {32768, true, 30}}};
// Warning variant -> register and number of value texts; a model with warning 0 has no warning
// register.
const std::map<int, std::pair<std::uint16_t, std::size_t>> kWarning = {{1, {34, 5}}, {2, {32769, 9}}};
// Monitor variant -> register addresses, in the order of the model's MonRegs list.
const std::map<int, std::vector<std::uint16_t>> kMonitor = {{1, {2, 5, 3}}, {2, {35, 38, 39, 42}}, {3, {4097, 4099, 4100}}};
// Frequency variant -> title, address, step, maximum and the code of the parameter the set-point
// is a share of, which is empty for variant 1.
const std::map<int, FrequencyConf> kFrequency = {
    {1, {"Задание частоты в Гц", 8193, 10, 4000, ""}},
    {2, {"Задание частоты в процентах от параметра F0.11", 2, 100, 10000, "F0.11"}},
    {3, {"Задание частоты в процентах от параметра P0.10", 4096, 100, 10000, "P0.10"}},
};

// Drops every point and folds case, so "PC.09" and "pc09" both become "pc09", and a code is found
// in the exclusion list however it is written there.
std::string normalised(const std::string& code) {
  std::string out;
  for (char ch : code) {
    if (ch != '.') out += ch;
  }
  return toLowerUtf8(out);
}

// Lets gtest print just the model name when a parameterised case fails.
void PrintTo(const Expect& e, std::ostream* os) { *os << e.model; }

class CatalogueTest : public testing::TestWithParam<Expect> {
 protected:
  // Each test starts from the defaults overlaid with the shipped config.json. layConfig returns a
  // false value on success, so a true one stops the test.
  void SetUp() override {
    setDefaultConfig(&c_);
    ASSERT_FALSE(layConfig(c_, *jsonParse(*dataSet.read("config.json"))));
  }
  Config c_;
  LogCapture log_;  // keeps the selection lines off the screen
};

}  // namespace

// Fourteen models map to thirteen distinct table files, and each per-model register map spreads
// over between two and five files. Only four models have a warning map.
TEST(CatalogueConfigTest, FourteenModelsWithTheirSharedFiles) {
  Config c;
  setDefaultConfig(&c);
  ASSERT_FALSE(layConfig(c, *jsonParse(*dataSet.read("config.json"))));
  EXPECT_EQ(c.Type, c.TypeOpts->begin()->first);  // the first model in byte order
  // Gives the number of entries in a model-to-file map and the number of distinct files among
  // them.
  const auto distinct = [](const std::optional<TextMap>& m) {
    std::set<std::string> files;
    for (const auto& [model, file] : *m) files.insert(file);
    return std::make_pair(m->size(), files.size());
  };
  EXPECT_EQ(distinct(c.TypeOpts), std::make_pair(std::size_t{14}, std::size_t{13}));
  EXPECT_EQ(distinct(c.StatRegOpts), std::make_pair(std::size_t{14}, std::size_t{5}));
  EXPECT_EQ(distinct(c.ErrorsRegOpts), std::make_pair(std::size_t{14}, std::size_t{3}));
  EXPECT_EQ(distinct(c.WarningsRegOpts), std::make_pair(std::size_t{4}, std::size_t{2}));
  EXPECT_EQ(distinct(c.MonitRegsOpts), std::make_pair(std::size_t{14}, std::size_t{3}));
  EXPECT_EQ(distinct(c.OperationsOpts), std::make_pair(std::size_t{14}, std::size_t{5}));
  EXPECT_EQ(distinct(c.FreqOpts), std::make_pair(std::size_t{14}, std::size_t{3}));
  EXPECT_EQ(distinct(c.ExcludeExportParamsOpts), std::make_pair(std::size_t{14}, std::size_t{5}));
  EXPECT_EQ(*c.EepromTypeOpts, (std::vector<std::string>{"V500", "V510", "V520"}));
  for (const auto& [model, file] : *c.TypeOpts) EXPECT_TRUE(dataSet.contains(file)) << file;

  // The four small drives and their sibling carry one table in five files.
  const std::string_view m110 = *dataSet.read("m110.csv");
  // The small-drive tables are separate files with byte-identical content.
  for (const char* f : {"m120.csv", "m130.csv", "m140.csv", "m150.csv"}) EXPECT_EQ(*dataSet.read(f), m110) << f;
}

TEST(CatalogueConfigTest, EnglishTableThatNoModelNames) {
  Config c;
  setDefaultConfig(&c);
  ASSERT_FALSE(layConfig(c, *jsonParse(*dataSet.read("config.json"))));
  for (const auto& [model, file] : *c.TypeOpts) EXPECT_NE(file, "v500-en.csv");
  LogCapture log;
  ASSERT_FALSE(loadParamsCSV(c, "v500-en.csv"));
  EXPECT_EQ(c.Params.size(), 307u);
  std::set<std::string> groups;
  for (const Param& p : c.Params) groups.insert(p.Group);
  EXPECT_EQ(groups.size(), 16u);
}

TEST_P(CatalogueTest, ModelSelectsWithItsRegisterMaps) {
  const Expect& e = GetParam();
  // setInverterType fills c_ with the model's table and register maps; like layConfig, it returns
  // a false value on success.
  ASSERT_FALSE(setInverterType(c_, e.model));
  EXPECT_EQ(c_.Type, e.model);

  // Table shape.
  EXPECT_EQ(c_.Params.size(), e.params);
  std::set<std::string> groups;
  const std::regex code(e.codeForm);
  for (const Param& p : c_.Params) {
    groups.insert(p.Group);
    EXPECT_TRUE(std::regex_match(p.Code, code)) << p.Code;
    EXPECT_FALSE(p.Name.empty()) << p.Code;
  }
  EXPECT_EQ(groups.size(), e.groups);
  // No parameter may have an empty group.
  EXPECT_EQ(groups.count(""), 0u);

  // Status.
  const StatusVariant& st = kStatus.at(e.status);
  // IsByteStatusReg decides which of StatRegBytes and StatReg holds the status map, so only that
  // one is checked.
  EXPECT_EQ(c_.IsByteStatusReg, st.byValue);
  if (st.byValue) {
    EXPECT_EQ(c_.StatRegBytes.Address, st.address);
    EXPECT_EQ(c_.StatRegBytes.Bytes->size(), st.entries);
  } else {
    EXPECT_EQ(c_.StatReg.Address, st.address);
    EXPECT_EQ(c_.StatReg.Bits->size(), st.entries);
  }

  // Commands.
  EXPECT_EQ(c_.Operations.Address, kControl.at(e.control).first);
  std::vector<std::int64_t> cmds;
  for (const auto& [cmd, caption] : *c_.Operations.Bytes) cmds.push_back(cmd);
  EXPECT_EQ(cmds, kControl.at(e.control).second);

  // Faults and warnings.
  const StatusVariant& f = kFault.at(e.fault);
  EXPECT_EQ(c_.ErrReg.Address, f.address);
  // The fault registers of variants 2 and 3 are read by value, and variant 1 by bits.
  EXPECT_EQ((f.byValue ? c_.ErrReg.Bytes->size() : c_.ErrReg.Bits->size()), f.entries);
  EXPECT_EQ(c_.IsWarnRegExists, e.warning != 0);
  if (e.warning != 0) {
    EXPECT_EQ(c_.WarnReg.Address, kWarning.at(e.warning).first);
    EXPECT_EQ(c_.WarnReg.Bytes->size(), kWarning.at(e.warning).second);
  }

  // Monitor and frequency set-point.
  std::vector<std::uint16_t> mon;
  for (const MonitorReg& m : c_.MonRegs) mon.push_back(m.Address);
  EXPECT_EQ(mon, kMonitor.at(e.monitor));
  const FrequencyConf& fc = kFrequency.at(e.frequency);
  EXPECT_EQ(c_.FreqConf.Title, fc.Title);
  EXPECT_EQ(c_.FreqConf.Address, fc.Address);
  EXPECT_EQ(c_.FreqConf.Step, fc.Step);
  EXPECT_EQ(c_.FreqConf.Max, fc.Max);
  EXPECT_EQ(c_.FreqConf.Ref, fc.Ref);
  if (!fc.Ref.empty()) {
    // A frequency share must name a parameter present in the loaded table, such as F0.11 for
    // variant 2.
    EXPECT_TRUE(getParamByCode(c_, fc.Ref)) << fc.Ref;
  }

  // What a limited export leaves out: codes without points, case folded,
  // found anywhere in the list.
  const std::string list = normalised(c_.ExclExportParams.ExcludeParams);
  std::vector<std::string> excluded;
  for (const Param& p : c_.Params) {
    // Matching is by substring on normalised text: "P1.05" becomes "p105" and is excluded if
    // "p105" appears anywhere in the normalised list.
    if (list.find(normalised(p.Code)) != std::string::npos) excluded.push_back(p.Code);
  }
  EXPECT_EQ(excluded, e.excluded);
}

// Each instance is named by its model code, such as M110 or V500.
INSTANTIATE_TEST_SUITE_P(EveryModel, CatalogueTest, testing::ValuesIn(kModels),
                         [](const testing::TestParamInfo<Expect>& info) { return info.param.model; });

// A register that a drive's manual lists twice: the second time under a code
// of another group, with a name of its own.
struct Repeated {
  // file is the table, code is the second listing, and first is the code of the first listing at
  // the same address.
  std::string file, code, first;
};
const std::vector<Repeated> kRepeated = {{"v510.csv", "F12.13", "F0.01"}, {"v600.csv", "F12.13", "F0.03"}};

TEST(CatalogueDataTest, EveryCodeIsOnceInItsGroupAndARepeatedRegisterHasACodeOfItsOwn) {
  Config c;
  setDefaultConfig(&c);
  ASSERT_FALSE(layConfig(c, *jsonParse(*dataSet.read("config.json"))));
  LogCapture log;
  std::set<std::string> files;
  for (const auto& [model, file] : *c.TypeOpts) files.insert(file);
  // The English table is checked too, though no model selects it.
  files.insert("v500-en.csv");
  for (const std::string& file : files) {
    ASSERT_FALSE(loadParamsCSV(c, file)) << file;
    std::map<std::string, const Param*> byCode;
    std::map<std::uint16_t, std::vector<const Param*>> byAddress;
    for (const Param& p : c.Params) {
      EXPECT_TRUE(byCode.emplace(p.Code, &p).second) << file << ": " << p.Code << " twice";
      byAddress[p.Address].push_back(&p);
      // "F12.13" belongs to "F12: ...", "P004" to "P0: ...".
      const std::string label = p.Group.substr(0, p.Group.find(':'));
      const std::size_t dot = p.Code.find('.');
      // A code with a point must have exactly the group label before the point. A code without one
      // need only start with the label, so "P004" passes under "P0: ...".
      EXPECT_TRUE(dot == std::string::npos ? p.Code.starts_with(label) : p.Code.substr(0, dot) == label)
          << file << ": " << p.Code << " in " << p.Group;
    }
    std::vector<std::pair<std::string, std::string>> repeats;
    // Rows at one address are kept in table order, so the first is the original listing and each
    // later one is reported as a repeat of it. Each repeat must have a different group and a
    // different name.
    for (const auto& [address, params] : byAddress) {
      for (std::size_t i = 1; i < params.size(); ++i) {
        repeats.emplace_back(params[i]->Code, params[0]->Code);
        EXPECT_NE(params[i]->Group, params[0]->Group) << file << ": " << params[i]->Code;
        EXPECT_NE(params[i]->Name, params[0]->Name) << file << ": " << params[i]->Code;
      }
    }
    std::vector<std::pair<std::string, std::string>> want;
    for (const Repeated& r : kRepeated) {
      if (r.file == file) want.emplace_back(r.code, r.first);
    }
    // The repeats found in a file must equal those kRepeated lists for it; any other shared
    // address fails.
    EXPECT_EQ(repeats, want) << file;
  }
}

TEST(CatalogueDataTest, FamilyLayoutsOfTheTables) {
  Config c;
  setDefaultConfig(&c);
  LogCapture log;
  // F-coded drives: address = (group + 1) * 256 + index, but for a register
  // listed a second time, which keeps its address.
  for (const char* file : {"v500.csv", "v510.csv", "v520.csv", "v600.csv", "v500-en.csv"}) {
    ASSERT_FALSE(loadParamsCSV(c, file)) << file;
    for (const Param& p : c.Params) {
      const auto repeated = std::find_if(kRepeated.begin(), kRepeated.end(),
                                         [&](const Repeated& r) { return r.file == file && r.code == p.Code; });
      if (repeated != kRepeated.end()) {
        // A repeated register is expected at the address of its first listing, not at the one its
        // own code would give.
        EXPECT_EQ(p.Address, getParamByCode(c, repeated->first)->Address) << file << " " << p.Code;
        continue;
      }
      const std::size_t dot = p.Code.find('.');
      // For F12.13 the group is 12 and the index 13, so the expected address is (12 + 1) * 256 +
      // 13 = 3341.
      const int group = std::stoi(p.Code.substr(1, dot - 1));
      const int index = std::stoi(p.Code.substr(dot + 1));
      EXPECT_EQ(p.Address, (group + 1) * 256 + index) << file << " " << p.Code;
    }
  }
  // The three EEPROM drives end every line with a separator; across them the
  // addresses run from 256 to 4359.
  int low = 65536, high = -1;
  for (const char* file : {"v500.csv", "v510.csv", "v520.csv"}) {
    const std::string text(*dataSet.read(file));
    ASSERT_FALSE(loadParamsCSV(c, file));
    for (const Param& p : c.Params) {
      low = std::min<int>(low, p.Address);
      high = std::max<int>(high, p.Address);
    }
    std::size_t records = 0, withSeparator = 0;
    bool inQuotes = false;
    // Counts record ends as line feeds outside double quotes, so a multi-line quoted field counts
    // once. It then checks that each such line feed follows a semicolon.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '"') inQuotes = !inQuotes;
      if (text[i] == '\n' && !inQuotes) {
        ++records;
        if (i > 0 && text[i - 1] == ';') ++withSeparator;
      }
    }
    EXPECT_EQ(withSeparator, records) << file;
  }
  EXPECT_EQ(low, 256);
  // 256 is F0.00, and 4359 is (16 + 1) * 256 + 7, that is F16.07.
  EXPECT_EQ(high, 4359);
  // The small drives: codes P000 to P812 on the addresses of their numbers.
  ASSERT_FALSE(loadParamsCSV(c, "m110.csv"));
  // On this table a code's number is its address, so P812 sits at 812.
  for (const Param& p : c.Params) EXPECT_EQ(p.Address, std::stoi(p.Code.substr(1))) << p.Code;
  EXPECT_EQ(c.Params.front().Address, 0);
  EXPECT_EQ(c.Params.back().Address, 812);
}

TEST(CatalogueDataTest, TablesAreLikeRealDriveManuals) {
  Config c;
  setDefaultConfig(&c);
  ASSERT_FALSE(layConfig(c, *jsonParse(*dataSet.read("config.json"))));
  LogCapture log;
  for (const auto& [model, file] : *c.TypeOpts) {
    ASSERT_FALSE(loadParamsCSV(c, file)) << file;
    std::set<std::string> names;
    std::size_t readOnly = 0, references = 0, optionLists = 0;
    for (const Param& p : c.Params) {
      names.insert(p.Name);
      // Only the exact mark "●" counts as read-only.
      readOnly += p.Property == "●";
      // A maximum starting with P or F names another parameter rather than a number.
      references += !p.Max.empty() && (p.Max[0] == 'P' || p.Max[0] == 'F');
      // A range that spans more than one line is counted as an option list.
      optionLists += p.Range.find('\n') != std::string::npos;
      EXPECT_FALSE(p.Unit.empty()) << file << " " << p.Code;  // "NULL" where there is none
    }
    // More than nine tenths of the names must be distinct, using integer arithmetic, so a 180-row
    // table needs at least 163.
    EXPECT_GT(names.size(), c.Params.size() * 9 / 10) << file;  // no filler rows
    EXPECT_GT(readOnly, 5u) << file;
    EXPECT_GT(references, 0u) << file;
    EXPECT_GT(optionLists, 20u) << file;
    EXPECT_EQ(log.text().find("ошибка"), std::string::npos) << file;  // every row loads
  }
}
