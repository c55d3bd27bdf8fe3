// The simulator's command line: which drives go on the line, from --drives
// or from the one-drive form, and what is refused.
#include "simulator/sim_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Each case runs parseSimOptions on an argument list and either compares its exact error text or
// renders the parsed drives as ID:MODEL joined by commas. For example, "--slave-id 3 --second-id 9
// --model H700" gives two drives, 3 and 9, both of the one model.
TEST(SimOptionsTest, PutsTheDrivesOnTheLine) {
  const struct {
    std::vector<std::string> args;
    // With no arguments the rendering is "1:" because the drive's Model field is empty, which the
    // case's comment ties to the built-in configuration's model.
    std::string drives;  // ID:MODEL,... as parsed; empty when refused
    std::string error;
  } cases[] = {
      {{}, "1:", ""},  // one drive of the built-in configuration's model
      {{"--model", "M110", "--slave-id", "3"}, "3:M110", ""},
      {{"--slave-id", "3", "--second-id", "9", "--model", "H700"}, "3:H700,9:H700", ""},
      {{"--drives", "1:V520,2:M110,7:H700"}, "1:V520,2:M110,7:H700", ""},
      {{"--drives=7:H700,1:V520"}, "7:H700,1:V520", ""},
      {{"--drives", "1:M110,2:M110", "--fault", "noreply@id=2", "--distinct"}, "1:M110,2:M110", ""},
      {{"--slave-id", "2", "--fault", "late=150@every=5,id=2"}, "2:", ""},
      {{"--drives", "1:V520", "--model", "M110"}, "",
       "--drives names every drive's slave address and model: leave out --model, --slave-id and --second-id"},
      {{"--slave-id", "2", "--drives", "1:V520"}, "",
       "--drives names every drive's slave address and model: leave out --model, --slave-id and --second-id"},
      {{"--second-id", "4", "--drives", "1:V520"}, "",
       "--drives names every drive's slave address and model: leave out --model, --slave-id and --second-id"},
      {{"--drives", "1:V520,1:M110"}, "", "--drives 1:V520,1:M110: slave address 1 given twice"},
      {{"--drives", "0:V520"}, "", "--drives 0:V520: \"0:V520\": slave address expected a whole number from 1 to 247"},
      {{"--drives", "x:V520"}, "", "--drives x:V520: \"x:V520\": slave address expected a whole number from 1 to 247"},
      {{"--drives", "1:V520,"}, "", "--drives 1:V520,: expected ID:MODEL, for example 1:V520, not \"\""},
      {{"--drives", "2:"}, "", "--drives 2:: expected ID:MODEL, for example 1:V520, not \"2:\""},
      {{"--drives", "V520"}, "", "--drives V520: expected ID:MODEL, for example 1:V520, not \"V520\""},
      {{"--drives"}, "", "option --drives needs a value"},
      {{"--second-id", "1"}, "", "--second-id 1: the first drive has that address"},
      {{"--drives", "1:M110,2:M110", "--fault", "noreply@id=3"}, "", "--fault noreply@id=3: no drive at slave address 3"},
      {{"--fault", "noreply@id=2"}, "", "--fault noreply@id=2: no drive at slave address 2"},
  };
  for (const auto& c : cases) {
    // The arguments joined with spaces name a failing case in the report.
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    Result<SimOptions> o = parseSimOptions(c.args);
    // A refused case compares only the error text and skips the drive check.
    if (!c.error.empty()) {
      EXPECT_EQ(o.error().text(), c.error) << name;
      continue;
    }
    // ASSERT_TRUE returns from the whole test, so the cases after an unexpected refusal are not
    // run.
    ASSERT_TRUE(o) << name << ": " << o.error().text();
    std::string drives;
    // Drives keep the order given, so "--drives=7:H700,1:V520" renders 7 before 1. A comma goes
    // only before the second and later drives.
    for (const SimDrive& d : o->Drives) drives += (drives.empty() ? "" : ",") + std::to_string(d.SlaveId) + ":" + d.Model;
    EXPECT_EQ(drives, c.drives) << name;
  }
}
