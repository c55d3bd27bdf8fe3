/*
 * Tests loadParamsCSV, which reads a separator-delimited table of ten columns into c_.Params, and
 * the lookups by code and by address. Group rows such as P0: Основные, with an empty Address, set
 * the Group of the parameters below them. Rows with a bad Decimal or Address are logged and
 * skipped. A structural failure returns an error and keeps the table already loaded. Param's
 * direct JSON writer is checked against its tree form.
 */
#include "drive/table.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "catalogue/param.h"
#include "config/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// The header row is skipped without its names being matched, as the comma test's short names show.
const char kHeader[] = "Func. Code;Parameter Name;Setting Range;Default;Property;Unit;Decimal;Min;Max;Address\n";

class ParamTableTest : public testing::Test {
 protected:
  // Each test starts from the default configuration, whose separator reads these semicolon tables.
  void SetUp() override { setDefaultConfig(&c_); }

  // Writes a table file and loads it.
  Error load(const std::string& body, const std::string& name = "t.csv") {
    dir_.write(name, body);
    return loadParamsCSV(c_, dir_.file(name));
  }

  Config c_;
  TempDir dir_;
};

}  // namespace

TEST_F(ParamTableTest, LoadsParametersUnderTheirGroups) {
  LogCapture log;
  // The quoted Range holds four line breaks inside one field. The second group row has stray
  // spaces and a non-empty Name and is trimmed. Address 70000 keeps its low 16 bits, 70000 - 65536
  // = 4464, and -1 becomes 65535.
  ASSERT_FALSE(load(std::string(kHeader) +
                    "P0: Основные;;;;;;;0;100;\n"
                    "P0.00;Источник;\"0: Панель\n1: Клеммы\n2: RS-485\n3: ПЛК\n4: ПИД\";0;☆;NULL;;0;4;0\n"
                    "P0.10;Макс. частота;50.00...600.00 Гц;50.00;★;Гц;2;50.00;600.00;10\n"
                    "  P1: Пуск  ;x;;;;;;;;\n"
                    "P1:01;Режим;;0;☆;NULL;0;0;2;70000\n"
                    "P1.02;Ток;;;●;А;-1;;;-1\n"));
  ASSERT_EQ(c_.Params.size(), 4u);
  const Param& p0 = c_.Params[0];
  EXPECT_EQ(p0.Range, "0: Панель\n1: Клеммы\n2: RS-485\n3: ПЛК\n4: ПИД");  // four inner line feeds
  EXPECT_EQ(p0.Decimal, 0);  // empty Decimal counts as 0
  EXPECT_EQ(p0.Group, "P0: Основные");
  EXPECT_EQ(c_.Params[2].Code, "P1:01");    // a ":" with a numeric address is a parameter
  EXPECT_EQ(c_.Params[2].Address, 4464);    // low 16 bits of 70000
  EXPECT_EQ(c_.Params[2].Group, "P1: Пуск");  // trimmed
  EXPECT_EQ(c_.Params[3].Address, 65535);
  EXPECT_EQ(c_.Params[3].Decimal, -1);
  // String() joins the twelve fields with <::>, ending with Value and Group.
  EXPECT_EQ(c_.Params[1].String(),
            "P0.10<::>Макс. частота<::>50.00...600.00 Гц<::>50.00<::>★<::>Гц<::>2<::>50.00<::>600.00<::>10<::>0<::>P0: Основные");
  EXPECT_EQ(jsonEncode(toJson(c_.Params[3])),
            R"({"code":"P1.02","name":"Ток","range":"","default":"","property":"●","unit":"А","decimal":-1,)"
            R"("min":"","max":"","address":65535,"value":0,"group":"P1: Пуск"})");
  EXPECT_EQ(log.text().find("ошибка"), std::string::npos);
}

// Adding ';' before each line feed gives every row, header included, an empty extra field. The
// loaded rows must match the plain load.
TEST_F(ParamTableTest, TrailingSeparatorsLoadLikeTheirAbsence) {
  const std::string rows = "P0: Основные;;;;;;;;;\nP0.01;Частота;;0;☆;Гц;1;0;50;1\n";
  ASSERT_FALSE(load(std::string(kHeader) + rows));
  const std::vector<Param> plain = c_.Params;
  std::string trailing = std::string(kHeader) + rows;
  // After the insert at p, the line feed sits at p+1, so p += 2 steps past it to find the next
  // one.
  for (std::size_t p = 0; (p = trailing.find('\n', p)) != std::string::npos; p += 2) trailing.insert(p, ";");
  ASSERT_FALSE(load(trailing, "t2.csv"));
  ASSERT_EQ(c_.Params.size(), plain.size());
  EXPECT_EQ(c_.Params[0].String(), plain[0].String());
}

// Decimal and Address must be plain integers. Leading spaces, letters, or an address the number
// parser finds out of range drop the row with a log line naming the column, the code and the raw
// text. The one good row still loads.
TEST_F(ParamTableTest, BadDecimalAndAddressRowsAreLoggedAndSkipped) {
  LogCapture log;
  ASSERT_FALSE(load(std::string(kHeader) +
                    "P0.01;A;;;;;  1;;;1\n"
                    "P0.02;B;;;;;x;;;2\n"
                    "P0.03;C;;;;;0;;;addr\n"
                    "P0.04;D;;;;;0;;;99999999999\n"
                    "P0.05;E;;;;;0;;;5\n"));
  ASSERT_EQ(c_.Params.size(), 1u);
  EXPECT_EQ(c_.Params[0].Code, "P0.05");
  const std::string text = log.text();
  EXPECT_NE(text.find(" ошибка в колонке Decimal параметра:  P0.01   1 parsing \"  1\": invalid syntax\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" ошибка в колонке Decimal параметра:  P0.02 x parsing \"x\": invalid syntax\n"),
            std::string::npos);
  EXPECT_NE(text.find(" ошибка в колонке Address параметра:  P0.03 addr parsing \"addr\": invalid syntax\n"),
            std::string::npos);
  EXPECT_NE(text.find(" ошибка в колонке Address параметра:  P0.04 99999999999 parsing \"99999999999\": value out of range\n"),
            std::string::npos);
}

TEST_F(ParamTableTest, FailedLoadsKeepThePreviousTable) {
  ASSERT_FALSE(load(std::string(kHeader) + "P0.01;A;;;;;0;;;1\n"));
  LogCapture log;
  const struct {
    std::string body, error;
  } cases[] = {
      {"", "EOF"},
      {kHeader, "пустая таблица: " + dir_.file("bad.csv")},
      {std::string(kHeader) + "P0: Группа;;;;;;;;;\n", "пустая таблица: " + dir_.file("bad.csv")},
      {"a;b;c;d;e;f;g;h;i\nP0.01;A;;;;;0;;\n",
       "количество столбцов в строке меньше 10. Строка: P0.01;A;;;;;0;;"},
      {std::string(kHeader) + "P0.01;A;;;;;0;;;1\nP0.02;B;;;;;0;;;2;extra\n",
       "record on line 3: wrong number of fields"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(load(tc.body, "bad.csv").text(), tc.error) << tc.body;
    ASSERT_EQ(c_.Params.size(), 1u);
    EXPECT_EQ(c_.Params[0].Code, "P0.01");
  }
  // The CSV reader's error is logged as well as returned.
  EXPECT_NE(log.text().find("record on line 3: wrong number of fields\n"), std::string::npos);

  EXPECT_EQ(loadParamsCSV(c_, dir_.file("missing.csv")).text(),
            "open " + dir_.file("missing.csv") + ": no such file or directory");
  // An empty separator setting gets its own message.
  c_.CSVcomma = "";
  EXPECT_EQ(load(kHeader).text(), "в конфигурации указан неверный разделитель ");
}

TEST_F(ParamTableTest, OtherSeparatorFromTheConfiguration) {
  // With ",;" configured, comma-separated rows load.
  c_.CSVcomma = ",;";
  ASSERT_FALSE(load("c,n,r,d,p,u,dec,min,max,addr\nP0.01,A,,,,,0,,,7\n"));
  EXPECT_EQ(c_.Params[0].Address, 7);
}

// Code lookup lower-cases the requested code, Latin and Cyrillic alike, and does not trim it.
// Look-alike letters from the two alphabets stay distinct. Both lookups return a copy of the first
// match, so changing the copy leaves c_.Params alone.
TEST_F(ParamTableTest, LookupsHandBackCopiesOfTheFirstMatch) {
  ASSERT_FALSE(load(std::string(kHeader) +
                    "P0.10;Частота;;;;;0;;;10\n"
                    "PА.01;Кириллица;;;;;0;;;20\n"
                    "PA.01;Латиница;;;;;0;;;10\n"));
  Result<Param> p = getParamByCode(c_, "p0.10");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "Частота");
  p->Value = 99;
  EXPECT_EQ(c_.Params[0].Value, 0);  // a copy

  EXPECT_EQ(getParamByCode(c_, "pа.01")->Name, "Кириллица");  // Cyrillic folds too
  EXPECT_EQ(getParamByCode(c_, "pa.01")->Name, "Латиница");   // look-alikes stay apart
  EXPECT_EQ(getParamByCode(c_, "").error().text(), "код параметра не может быть пустым");
  EXPECT_EQ(getParamByCode(c_, "P9.99").error().text(), "параметр с кодом p9.99 не найден");
  EXPECT_EQ(getParamByCode(c_, " P0.10").error().text(), "параметр с кодом  p0.10 не найден");  // not trimmed

  // Two rows share address 10; the earlier one in table order is returned.
  EXPECT_EQ(getParamByAddress(c_, 10)->Name, "Частота");  // the earlier of two
  EXPECT_EQ(getParamByAddress(c_, 11).error().text(), "параметр с адресом 11 не найден");
}

// The table's answer is written as text, and the record's copy for other
// JSON answers is built as a tree: both from one list of members.
TEST(ParamJsonTest, TextAndTreeAgree) {
  // The Name holds a quote and a line feed so that escaping is compared. Address is 65535 to check
  // that the top of the unsigned range survives encoding and parsing.
  Param p;
  p.Code = "P0.10";
  p.Name = "Частота \"макс.\"\nвторая строка";
  p.Range = "0.00...P0.12";
  p.Default = "50.00";
  p.Property = "☆";
  p.Unit = "Гц";
  p.Decimal = 2;
  p.Min = "0.00";
  p.Max = "P0.12";
  p.Address = 65535;
  p.Value = 5000;
  p.Group = "P0: Основные";
  std::string text;
  // JsonOut writes text directly, while toJson builds a tree that jsonEncode turns into text. The
  // two must match byte for byte.
  JsonOut o(&text);
  write(o, p);
  EXPECT_EQ(jsonEncode(toJson(p)), text);
  EXPECT_EQ((*jsonParse(text))["address"], 65535);
}
