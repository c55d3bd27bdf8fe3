// The simulator's planned trips: what a rule as written means, what is
// refused and why, and what the drive shows at each moment of the plan.
#include "simulator/trip_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "simulator/sim_options.h"

namespace {

using std::chrono::milliseconds;

}  // namespace

// Each spec goes through parseTripRule. An accepted rule is rendered as
// slave/after/code/raise/lead/clear, with "-" for an absent raise or clear. A refused one is
// compared with the full message, which repeats the spec after "--trip ". The third case shows
// that parts may come in any order and that the range ends 247, 65535 and 0 are accepted.
TEST(TripPlanTest, ReadsRulesAndRefusesMalformedOnes) {
  const struct {
    const char* spec;
    // Lead reads 0 when it is not given, while raise and clear render as "-" when absent.
    std::string parsed;  // slave/after/code/raise/lead/clear as read; empty when refused
    std::string error;
  } cases[] = {
      {"id=2,after=5000,code=3", "2/5000/3/-/0/-", ""},
      {"id=2,after=5000,code=3,raise=4099:250,lead=2000,clear=3000", "2/5000/3/4099:250/2000/3000", ""},
      {"clear=10,code=65535,after=0,id=247,raise=0:0", "247/0/65535/0:0/0/10", ""},
      {"id=2,after=5000", "", "--trip id=2,after=5000: code=C is required"},
      {"after=5000,code=3", "", "--trip after=5000,code=3: id=N is required"},
      {"id=2,code=3", "", "--trip id=2,code=3: after=MS is required"},
      {"id=0,after=1,code=3", "", "--trip id=0,after=1,code=3: id: value must be a whole number from 1 to 247"},
      {"id=2,after=1,code=0", "", "--trip id=2,after=1,code=0: code: value must be a whole number from 1 to 65535"},
      {"id=2,after=-1,code=3", "",
       "--trip id=2,after=-1,code=3: after: value must be a whole number from 0 to 86400000"},
      {"id=2,after=100,code=3,raise=4099", "", "--trip id=2,after=100,code=3,raise=4099: raise: expected ADDRESS:VALUE"},
      {"id=2,after=100,code=3,raise=4099:70000", "",
       "--trip id=2,after=100,code=3,raise=4099:70000: raise: value must be a whole number from 0 to 65535"},
      {"id=2,after=100,code=3,lead=50", "", "--trip id=2,after=100,code=3,lead=50: lead: needs raise=ADDRESS:VALUE"},
      {"id=2,after=100,code=3,raise=1:2,lead=200", "",
       "--trip id=2,after=100,code=3,raise=1:2,lead=200: lead: longer than after: the reading would rise before "
       "power-up"},
      {"id=2,after=100,code=3,clear=0", "",
       "--trip id=2,after=100,code=3,clear=0: clear: value must be a whole number from 1 to 86400000"},
      {"id=2,id=3,after=1,code=3", "", "--trip id=2,id=3,after=1,code=3: id: given twice"},
      {"id=2,after=1,code=3,jam=1", "",
       "--trip id=2,after=1,code=3,jam=1: unknown part \"jam\" (id, after, code, raise, lead, clear)"},
      {"id=2,after=1,code=3,", "", "--trip id=2,after=1,code=3,: expected NAME=VALUE, not \"\""},
      {"", "", "--trip : expected NAME=VALUE, not \"\""},
  };
  for (const auto& c : cases) {
    Result<TripRule> r = parseTripRule(c.spec);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error) << c.spec;
      continue;
    }
    // ASSERT_TRUE ends the whole test on the first unexpected refusal.
    ASSERT_TRUE(r) << c.spec << ": " << r.error().text();
    // RaiseAddress and Clear are optional values, so each is tested before it is dereferenced.
    // RaiseValue is printed only alongside an address.
    const std::string parsed =
        std::to_string(r->Slave) + "/" + std::to_string(r->After.count()) + "/" + std::to_string(r->Code) + "/" +
        (r->RaiseAddress ? std::to_string(*r->RaiseAddress) + ":" + std::to_string(r->RaiseValue) : "-") + "/" +
        std::to_string(r->Lead.count()) + "/" + (r->Clear ? std::to_string(r->Clear->count()) : "-");
    EXPECT_EQ(parsed, c.parsed) << c.spec;
    // The rule keeps the spec exactly as written in Text.
    EXPECT_EQ(r->Text, c.spec);
  }
}

// With after=5000, lead=2000 and clear=3000, the reading rises at 5000 − 2000 = 3000 ms, the trip
// starts at 5000 ms, and it clears at 5000 + 3000 = 8000 ms. Each case sits on or just before one
// of these boundaries, which shows that every start is inclusive and that from 8000 ms on neither
// Raised nor Tripped holds.
TEST(TripPlanTest, RaisesThenTripsThenClears) {
  // The spec is known to parse, so the result is dereferenced without a check.
  const TripRule r = *parseTripRule("id=2,after=5000,code=3,raise=4099:250,lead=2000,clear=3000");
  const struct {
    int ms;
    bool raised, tripped, cleared;
  } cases[] = {
      {0, false, false, false},    {2999, false, false, false}, {3000, true, false, false},
      {4999, true, false, false},  {5000, true, true, false},   {7999, true, true, false},
      {8000, false, false, true},  {60000, false, false, true},
  };
  for (const auto& c : cases) {
    // tripStateAt takes the time elapsed in the plan as milliseconds.
    const TripState s = tripStateAt(r, milliseconds(c.ms));
    EXPECT_EQ(s.Raised, c.raised) << c.ms;
    EXPECT_EQ(s.Tripped, c.tripped) << c.ms;
    EXPECT_EQ(s.Cleared, c.cleared) << c.ms;
  }
}

// Trips on the command line are read by the same rules as parseTripRule and are then checked
// against the drives on the line. Without --drives the line holds one drive at address 1, so id=2
// is refused.
TEST(TripPlanTest, TheCommandLineTakesTripsForDrivesOnTheLineOnly) {
  const struct {
    std::vector<std::string> args;
    std::size_t trips;
    std::string error;
  } cases[] = {
      {{"--drives", "1:M110,2:M110", "--trip", "id=2,after=100,code=3", "--trip=id=1,after=200,code=4"}, 2, ""},
      {{"--trip", "id=2,after=100,code=3"}, 0, "--trip id=2,after=100,code=3: no drive at slave address 2"},
      {{"--trip", "id=1,after=100"}, 0, "--trip id=1,after=100: code=C is required"},
      {{"--trip"}, 0, "option --trip needs a value"},
  };
  for (const auto& c : cases) {
    Result<SimOptions> o = parseSimOptions(c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(o.error().text(), c.error) << testing::PrintToString(c.args);
      continue;
    }
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->Trips.size(), c.trips);
  }
  // The usage text from simUsage must list the --trip form with its required parts.
  EXPECT_NE(simUsage("sim").find("  --trip id=N,after=MS,code=C"), std::string::npos);
}
