/*
 * Tests setInverterType, which switches the Config to the model named by a key. It reads that
 * model's parameter table and then the JSON descriptor files listed for the key in each per-kind
 * map: status, errors, warnings, monitoring, commands, frequency and export exclusions. The
 * fixture builds two models in a TempDir. A has every descriptor; B has a value-form status
 * register and no warning entry. The tests check what lands in Config after a good selection, the
 * order of the log lines, that a failed selection leaves the previous model's state untouched, and
 * that each missing map entry yields its own message.
 */
#include "drive/model_select.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// A header, one group row and one parameter row, each with ten semicolon-separated fields. Both
// models share this table, so A loads exactly one parameter.
const char kTable[] =
    "Code;Name;Range;Default;Property;Unit;Decimal;Min;Max;Address\n"
    "P0: Основные;;;;;;;;;\n"
    "P0.01;Частота;;0;☆;Гц;1;0;50;1\n";

// A two-model catalogue in a directory of its own: "A" complete, "B" with
// files that tests damage or leave out.
class ModelTest : public testing::Test {
 protected:
  // Each descriptor file is written once and referenced from the maps by full path.
  // setInverterType looks files up through these maps, so a test makes one kind fail by erasing or
  // rewriting a single entry.
  void SetUp() override {
    setDefaultConfig(&c_);
    c_.DataBox = nullptr;
    dir_.write("a.csv", kTable);
    // B's table is A's plus a second parameter with the ● property and an empty Min and Max, so B
    // loads two rows.
    dir_.write("b.csv", std::string(kTable) + "P0.02;Ток;;0;●;А;1;;;2\n");
    // Status in bit form for A: register 28, where bit 0 maps the values 0 and 1 to two texts.
    dir_.write("bits.json", R"({"address":28,"bits":{"0":{"0":"Стоп","1":"Пуск"}}})");
    // Status in value form for B: the register value maps directly to a text, and loading it sets
    // IsByteStatusReg.
    dir_.write("values.json", R"({"address":12288,"bytes":{"1":"Вперёд","3":"Стоп"}})");
    dir_.write("err.json", R"({"address":27,"bits":{"15":{"0":"","1":"Авария"}}})");
    dir_.write("warn.json", R"({"address":34,"bytes":{"0":"","1":"Перегрев"}})");
    // The two entries use keys in different case, so that both spellings load; the second entry
    // has no Decimal.
    dir_.write("mon.json", R"([{"Address":2,"Name":"Частота, Гц","Decimal":1},{"address":3,"name":"Ток, А"}])");
    dir_.write("ops.json", R"({"address":8192,"bytes":{"1":"Стоп","2":"Пуск"}})");
    dir_.write("freq.json", R"({"title":"Задание","address":8193,"step":10,"max":4000})");
    dir_.write("excl.json", R"({"exclude_params":"P001,P002"})");
    // Builds a map in which A points at the first file and B at the second.
    const auto both = [&](const std::string& a, const std::string& b) {
      return TextMap{{"A", dir_.file(a)}, {"B", dir_.file(b)}};
    };
    c_.TypeOpts = both("a.csv", "b.csv");
    c_.StatRegOpts = both("bits.json", "values.json");
    c_.ErrorsRegOpts = both("err.json", "err.json");
    // The warning map has no B entry. Selecting B still succeeds and only flags the warning
    // register as absent.
    c_.WarningsRegOpts = TextMap{{"A", dir_.file("warn.json")}};
    c_.MonitRegsOpts = both("mon.json", "mon.json");
    c_.OperationsOpts = both("ops.json", "ops.json");
    c_.FreqOpts = both("freq.json", "freq.json");
    c_.ExcludeExportParamsOpts = both("excl.json", "excl.json");
  }

  Config c_;
  TempDir dir_;
};

}  // namespace

// A's status file is in bit form, so the bit-form parse fits and no format mismatch is logged.
TEST_F(ModelTest, SelectionLoadsTableAndEveryDescriptor) {
  LogCapture log;
  ASSERT_FALSE(setInverterType(c_, "A"));
  EXPECT_EQ(c_.Type, "A");
  EXPECT_EQ(c_.Params.size(), 1u);
  EXPECT_FALSE(c_.IsByteStatusReg);
  EXPECT_EQ(c_.StatReg.Bits->at(0).at(1), "Пуск");
  EXPECT_TRUE(c_.IsWarnRegExists);
  EXPECT_EQ(c_.WarnReg.Bytes->at(1), "Перегрев");
  ASSERT_EQ(c_.MonRegs.size(), 2u);
  EXPECT_EQ(c_.MonRegs[0].Name, "Частота, Гц");  // capitalised keys load too
  EXPECT_EQ(c_.MonRegs[0].Decimal, 1);
  EXPECT_EQ(c_.Operations.Bytes->size(), 2u);
  EXPECT_EQ(c_.FreqConf.Ref, "");  // no "ref": empty
  EXPECT_EQ(c_.ExclExportParams.ExcludeParams, "P001,P002");
  EXPECT_EQ(log.text().find("формат не подходит"), std::string::npos);

  // A second selection of the same model must give the same JSON for the first parameter and the
  // status register.
  const std::string before = jsonEncode(toJson(c_.Params[0])) + jsonEncode(toJson(c_.StatReg));
  ASSERT_FALSE(setInverterType(c_, "A"));  // twice is the same as once
  EXPECT_EQ(jsonEncode(toJson(c_.Params[0])) + jsonEncode(toJson(c_.StatReg)), before);
}

// A is selected first, so B's selection replaces existing state. B's status file fits only the
// value form, and B has no warning entry.
TEST_F(ModelTest, ValueFormStatusAndNoWarningRegister) {
  ASSERT_FALSE(setInverterType(c_, "A"));
  LogCapture log;
  ASSERT_FALSE(setInverterType(c_, "B"));
  EXPECT_TRUE(c_.IsByteStatusReg);
  EXPECT_EQ(c_.StatRegBytes.Address, 12288);
  EXPECT_EQ(c_.StatRegBytes.Bytes->at(3), "Стоп");
  EXPECT_FALSE(c_.IsWarnRegExists);
  EXPECT_EQ(c_.WarnReg.Address, 34);  // the old warning record stays, flagged absent
  const std::string text = log.text();
  // The expected log lines, in order. The bit-form attempt is logged as not fitting before the
  // byte-form attempt, and the last four entries are only prefixes, so their paths are not
  // checked.
  const std::string lines[] = {
      "установка типа ПЧ: B\n",
      "загрузка описания параметров ПЧ из файла: " + dir_.file("b.csv") + "\n",
      "загрузка описания регистра статуса ПЧ из файла: " + dir_.file("values.json") + "\n",
      "загрузка описания регистра статуса ПЧ в битовом формате\n",
      "загрузка описания регистра статуса ПЧ в битовом формате: формат не подходит\n",
      "загрузка описания регистра статуса ПЧ в байтовом формате\n",
      "загрузка описания регистра ошибок ПЧ из файла: " + dir_.file("err.json") + "\n",
      "загрузка описания регистров мониторинга ПЧ из файла: ",
      "загрузка описания команд ПЧ из файла: ",
      "загрузка описания регистра частоты ПЧ из файла: ",
      "загрузка списка параметров, которые исключены из ограниченного экспорта ПЧ из файла: ",
  };
  // Each line is searched for from the end of the previous match. The lines must appear in this
  // order, though other lines may lie between them.
  std::size_t at = 0;
  for (const std::string& l : lines) {
    const std::size_t found = text.find(l, at);
    ASSERT_NE(found, std::string::npos) << l << "\n" << text;
    at = found + l.size();
  }
}

// After a good selection of A, each failure below must leave Type, both flags and the JSON of the
// parameters, status, commands and frequency exactly as A left them.
TEST_F(ModelTest, FailedSelectionChangesNothing) {
  ASSERT_FALSE(setInverterType(c_, "A"));
  const std::string before = jsonEncode(toJson(c_.Params)) + jsonEncode(toJson(c_.StatReg)) +
                             jsonEncode(toJson(c_.Operations)) + jsonEncode(toJson(c_.FreqConf));
  const auto unchanged = [&] {
    EXPECT_EQ(c_.Type, "A");
    EXPECT_FALSE(c_.IsByteStatusReg);
    EXPECT_TRUE(c_.IsWarnRegExists);
    EXPECT_EQ(jsonEncode(toJson(c_.Params)) + jsonEncode(toJson(c_.StatReg)) + jsonEncode(toJson(c_.Operations)) +
                  jsonEncode(toJson(c_.FreqConf)),
              before);
  };

  EXPECT_EQ(setInverterType(c_, "C").text(), "нет такого типа ПЧ: C");
  unchanged();

  // Erasing B's frequency entry fails the lookup; the entry is put back afterwards for the next
  // cases.
  c_.FreqOpts->erase("B");
  EXPECT_EQ(setInverterType(c_, "B").text(), "нет такого типа ПЧ в списке файлов регистров частоты: B");
  unchanged();
  c_.FreqOpts->emplace("B", dir_.file("freq.json"));

  // ops.json is shared by both models. A non-numeric command code makes the selection return an
  // error, and its text is not checked.
  dir_.write("ops.json", R"({"address":8192,"bytes":{"stop":"Стоп"}})");
  EXPECT_TRUE(setInverterType(c_, "B"));  // a command code that is not a number
  unchanged();

  dir_.write("b.csv", std::string(kTable) + "P0.02;Ток;;0;●;А;1;;;2;extra\n");
  EXPECT_EQ(setInverterType(c_, "B").text(), "record on line 4: wrong number of fields");
  unchanged();
}

// Each case erases B's entry from one descriptor map through a pointer-to-member, checks the
// kind-specific message, then puts the entry back. The final selection of B therefore succeeds
// with every map whole. Warnings are absent from the list because B may lack that entry.
TEST_F(ModelTest, EachMissingDescriptorNamesItsKind) {
  const struct {
    std::optional<TextMap> Config::*map;
    std::string error;
  } cases[] = {
      {&Config::StatRegOpts, "нет такого типа ПЧ в списке регистров статуса: B"},
      {&Config::ErrorsRegOpts, "нет такого типа ПЧ в списке регистров ошибки: B"},
      {&Config::MonitRegsOpts, "нет такого типа ПЧ в списке регистров для мониторинга: B"},
      {&Config::OperationsOpts, "нет такого типа ПЧ в списке файлов команд: B"},
      {&Config::FreqOpts, "нет такого типа ПЧ в списке файлов регистров частоты: B"},
      {&Config::ExcludeExportParamsOpts, "нет такого типа ПЧ в списке файлов ограниченного экспорта: B"},
  };
  for (const auto& tc : cases) {
    // The path is saved before erasing so that the same entry can be restored.
    const std::string file = (c_.*tc.map)->at("B");
    (c_.*tc.map)->erase("B");
    EXPECT_EQ(setInverterType(c_, "B").text(), tc.error);
    (c_.*tc.map)->emplace("B", file);
  }
  EXPECT_FALSE(setInverterType(c_, "B"));
}
