/*
 * Tests three views of the parameter table: the HTML table with every column, the JSON that groups
 * rows, and the CSV of the selected model.
 */
#include "tables/param_views.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/log_capture.h"

namespace {

// The name wraps the code in angle brackets, so escaping shows in the output. The other fields are
// fixed, for example address 7 and value 9.
Param param(const std::string& code, const std::string& group, const std::string& range = "") {
  Param p;
  p.Code = code;
  p.Name = "N<" + code + ">";
  p.Range = range;
  p.Unit = "NULL";
  p.Address = 7;
  p.Value = 9;
  p.Group = group;
  return p;
}

}  // namespace

TEST(ParamViewsTest, HtmlTableOfEveryColumn) {
  Config c;
  setDefaultConfig(&c);
  // With no parameters the table holds only its header row.
  EXPECT_EQ(getParamsHTML(c),
            "<table border=1 style='border-collapse: collapse' cellpadding=3><tr><td>\n"
            "Code</td><td>Name</td><td>Range</td><td>Default</td><td>Property</td><td>Unit</td><td>Decimal"
            "</td><td>Min</td><td>Max</td><td>Address</td><td>Value</td><td>Group</td></tr>\n</table>\n");
  // The second code holds "<::>", which the HTML output turns into a cell boundary.
  c.Params = {param("P1", "G: a", "0: x\n1: y\n2: z"), param("P<::>2", "")};
  const std::string html = getParamsHTML(c);
  EXPECT_NE(html.find("<tr><td>\nP1</td><td>N<P1></td><td>0: x\n1: y\n2: z</td><td></td><td></td><td>NULL</td>"
                      "<td>0</td><td></td><td></td><td>7</td><td>9</td><td>G: a</td></tr>\n"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<tr><td>\nP</td><td>2</td><td>N<P"), std::string::npos);  // a "<::>" in a text splits it
}

TEST(ParamViewsTest, GroupedJsonCutsRunsOfEqualGroups) {
  Config c;
  setDefaultConfig(&c);
  // An empty table gives JSON null, not an empty array.
  EXPECT_EQ(*getParamsGroupJSON(c), "null");
  // The groups run empty, a, a, b, a. The two a rows in a row share one element, and the later a
  // starts a new one, so four elements result.
  c.Params = {param("P0", ""), param("P1", "G: a", "x\ny\nz"), param("P2", "G: a"), param("P3", "G: b"),
              param("P4", "G: a")};
  const std::string json = *getParamsGroupJSON(c);
  Result<Json> j = jsonParse(json);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->size(), 4u);
  EXPECT_FALSE((*j)[0].contains("group"));  // before the first group row
  EXPECT_EQ((*j)[1]["group"], "G: a");
  EXPECT_EQ((*j)[1]["regs"].size(), 2u);
  EXPECT_EQ((*j)[3]["group"], "G: a");  // the same description again: a new element
  EXPECT_EQ(json.substr(0, 9), "[{\"regs\":");
  EXPECT_NE(json.find("\"name\":\"N\\u003cP1\\u003e\",\"range\":\"x\\ny\\nz\""), std::string::npos) << json;
  EXPECT_NE(json.find("}],\"group\":\"G: a\"},"), std::string::npos);
}

TEST(ParamViewsTest, ModelFileAsItIsStored) {
  Config c;
  setDefaultConfig(&c);
  ASSERT_FALSE(layConfig(c, *jsonParse(*dataSet.read("config.json"))));
  // The CSV for V500 equals the stored v500.csv even though c.Params holds an unrelated row, so
  // the output comes from the model's file, not from the table.
  c.Type = "V500";
  c.Params = {param("F0.00", "x")};
  Result<std::string> csv = getParamsCSV(c);
  ASSERT_TRUE(csv);
  EXPECT_EQ(*csv, std::string(*dataSet.read("v500.csv")));
  LogCapture log;
  c.Type = "nope";
  EXPECT_EQ(getParamsCSV(c).error().text(), "open : no such file or directory");  // no file name at all
}
