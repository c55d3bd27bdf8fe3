/*
 * Tests the register-table CSV. It covers csvField quoting, full and limited exports with the
 * exclusion list, rows left out for lack of a read value, export errors, a save and reload round
 * trip, and parsing of imported text.
 */
#include "tables/register_file.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Known_ is set so each row counts as read and is written.
Param param(const std::string& code, std::uint16_t address, std::uint16_t value) {
  Param p;
  p.Code = code;
  p.Address = address;
  p.Value = value;
  p.Known_ = true;
  return p;
}

class RegisterFileTest : public testing::Test {
 protected:
  void SetUp() override {
    setDefaultConfig(&c_);
    // The codes share prefixes (P2, P20, P2.09, P2.10), one value is the largest uint16, and the
    // last code begins with a Cyrillic letter.
    c_.Params = {param("P2", 1, 10), param("P20", 2, 20), param("P2.09", 3, 30), param("P2.10", 4, 40),
                 param("P211", 5, 65535), param("PА.01", 6, 60)};
  }

  // The sink appends each piece and returns an empty Error to report success.
  std::string exported(bool isLimit) {
    std::string out;
    EXPECT_FALSE(exportParamsCSV(
        c_,
        [&](std::string_view text) {
          out += text;
          return Error();
        },
        isLimit));
    return out;
  }

  Config c_;
};

}  // namespace

TEST(CsvFieldTest, QuotesOnlyWhatNeedsIt) {
  // A field is quoted when it has the separator, a quote, CR, LF, a leading white space or is
  // exactly "\.". Inner quotes are doubled. A comma stays bare with ';' as separator, and trailing
  // space is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"P0.01", "P0.01"},
      {"", ""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"a;b", "\"a;b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\rb", "\"a\rb\""},
      {"a\nb", "\"a\nb\""},
      {" P1", "\" P1\""},
      {"\tP1", "\"\tP1\""},
      {"\xc2\xa0P1", "\"\xc2\xa0P1\""},  // a no-break space is white space too
      {"P1 ", "P1 "},
      {"a,b", "a,b"},
      {"PА.01", "PА.01"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(csvField(in, ';'), want) << in;
}

TEST_F(RegisterFileTest, FullAndLimitedExports) {
  EXPECT_EQ(exported(false),
            "Code;Address;Value\nP2;1;10\nP20;2;20\nP2.09;3;30\nP2.10;4;40\nP211;5;65535\nPА.01;6;60\n");
  // A substring test on the whole list: P2 and P20 fall out with P209 and P210.
  c_.ExclExportParams.ExcludeParams = "P209,P210";
  // For example, P2.10 becomes P210, which is in the list. P211 is not in the list and so stays.
  EXPECT_EQ(exported(true), "Code;Address;Value\nP211;5;65535\nPА.01;6;60\n");
  // Case folds, Cyrillic included; Latin never matches the look-alike Cyrillic.
  c_.ExclExportParams.ExcludeParams = "pа01";
  EXPECT_EQ(exported(true), "Code;Address;Value\nP2;1;10\nP20;2;20\nP2.09;3;30\nP2.10;4;40\nP211;5;65535\n");
  // Neither "PA01" with a Latin A nor F500 matches any code, so the limited export equals the full
  // one.
  c_.ExclExportParams.ExcludeParams = "PA01,F500";
  EXPECT_EQ(exported(true), exported(false));
}

TEST_F(RegisterFileTest, RowsWhoseValuesWereNotReadAreLeftOutAndNamed) {
  LogCapture log;
  // The list starts with a stale entry and ends holding only P20, so the call replaces its
  // contents rather than appending.
  std::vector<std::string> unread = {"stale"};
  c_.Params[1].Known_ = false;  // P20
  std::string out;
  const TextSink sink = [&](std::string_view text) {
    out += text;
    return Error();
  };
  ASSERT_FALSE(exportParamsCSV(c_, sink, false, &unread));
  EXPECT_EQ(out, "Code;Address;Value\nP2;1;10\nP2.09;3;30\nP2.10;4;40\nP211;5;65535\nPА.01;6;60\n");
  EXPECT_EQ(unread, std::vector<std::string>{"P20"});
  EXPECT_NE(log.text().find(" в файл не записан 1 параметр без прочитанного из ПЧ значения: P20\n"), std::string::npos);

  // A row the exclusion list drops is not counted as unread.
  c_.Params[5].Known_ = false;  // PА.01
  // PА.01 is unread here too, but the exclusion drops it first, so the list stays P20.
  c_.ExclExportParams.ExcludeParams = "PА01";
  out.clear();
  ASSERT_FALSE(exportParamsCSV(c_, sink, true, &unread));
  EXPECT_EQ(unread, std::vector<std::string>{"P20"});

  // The wording of the message changes with the count; these cases cover 2 and 5.
  const struct {
    std::size_t n;
    std::string text;
  } counts[] = {
      {2, "в файл не записаны 2 параметра без прочитанного из ПЧ значения: P2, P20"},
      {5, "в файл не записано 5 параметров без прочитанного из ПЧ значения: P2, P20, P2.09, P2.10, P211"},
  };
  for (const auto& tc : counts) {
    std::vector<std::string> codes;
    for (std::size_t i = 0; i < tc.n; ++i) codes.push_back(c_.Params[i].Code);
    EXPECT_EQ(unreadRowsText(codes), tc.text);
  }
}

TEST_F(RegisterFileTest, ExportErrors) {
  LogCapture log;
  const TextSink failing = [](std::string_view) { return Error("write x: no space left on device"); };
  // The sink's error is returned with a prefix added, and the same text is logged.
  EXPECT_EQ(exportParamsCSV(c_, failing, false).text(), "ошибка записи CSV: write x: no space left on device");
  EXPECT_NE(log.text().find(" ошибка записи CSV: write x: no space left on device\n"), std::string::npos);

  const TextSink ignore = [](std::string_view) { return Error(); };
  Config empty;
  setDefaultConfig(&empty);
  EXPECT_EQ(exportParamsCSV(empty, ignore, false).text(), "пустая таблица параметров");
  empty.HeadersParams.clear();
  // With both the table and the header list empty, the header error is reported, so the header
  // list is checked first.
  EXPECT_EQ(exportParamsCSV(empty, ignore, false).text(), "пустой список заголовков в конфигурации");
}

TEST_F(RegisterFileTest, SavedFileReadsBackAsTheSameRows) {
  TempDir dir;
  LogCapture log;
  // A code holding the separator and quotes checks that quoting survives the trip back.
  c_.Params.push_back(param("we;ird \"code\"", 7, 70));
  ASSERT_FALSE(saveParamsCSV(c_, dir.file("out.csv")));
  EXPECT_NE(log.text().find("экспорт параметров в файл: " + dir.file("out.csv") + "\n"), std::string::npos);
  // The reloaded rows do not include the header, so their count equals the parameter count.
  Result<Rows> rows = loadRegsCSV(dir.file("out.csv"));
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), c_.Params.size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i], (std::vector<std::string>{c_.Params[i].Code, std::to_string(c_.Params[i].Address),
                                                    std::to_string(c_.Params[i].Value)}));
  }
  EXPECT_EQ(saveParamsCSV(c_, dir.file("no/such/dir.csv")).text(),
            "open " + dir.file("no/such/dir.csv") + ": no such file or directory");
}

TEST(RegisterFileReadTest, ImportFiles) {
  const struct {
    std::string name, text;
    std::string error;
    Rows rows;
  } cases[] = {
      {"header only", "Code;Address;Value\n", "", {}},
      {"any header titles", "a;b;c\nP1;1;2\n", "", {{"P1", "1", "2"}}},
      {"commas", "Code,Address,Value\nP1,1,2\n", "", {{"P1,1,2"}}},
      {"empty", "", "EOF", {}},
      {"four fields under three", "Code;Address;Value\nP1;1;2\nP2;2;3;4\nP3;3;4\n",
       "record on line 3: wrong number of fields", {}},
  };
  for (const auto& c : cases) {
    Result<Rows> rows = convParamsCSV(c.text);
    // On success the error text is empty, which is what the cases with no error expect.
    EXPECT_EQ(rows.error().text(), c.error) << c.name;
    if (rows) {
      EXPECT_EQ(*rows, c.rows) << c.name;
    }
  }
  // A missing file's error names the path after "open".
  EXPECT_EQ(loadRegsCSV("/nonexistent/a.csv").error().text(), "open /nonexistent/a.csv: no such file or directory");
}
