// The simulator's fault rules: what a rule as written means, what is refused
// and why, and which request each rule hits on a line of several drives.
#include "simulator/fault_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/modbus_frame.h"

namespace {

using Kind = FaultRule::Kind;
using Where = FaultRule::Where;

}  // namespace

TEST(FaultPlanTest, ReadsRulesAndRefusesMalformedOnes) {
  const struct {
    const char* spec;
    Kind kind;
    std::int64_t arg;
    Where where;
    std::int64_t whereArg;
    int slave;
    std::string error;  // empty: the rule is taken
  } cases[] = {
      {"noreply@all", Kind::kNoReply, 0, Where::kAll, 0, 0, ""},
      {"exception=2@reg=8192", Kind::kException, 2, Where::kRegister, 8192, 0, ""},
      {"busy=150@req=20", Kind::kBusy, 150, Where::kRequest, 20, 0, ""},
      {"noreply@id=2", Kind::kNoReply, 0, Where::kAll, 0, 2, ""},
      {"late=150@id=2,every=5", Kind::kLate, 150, Where::kEvery, 5, 2, ""},
      {"crc@reg=8,id=7", Kind::kCrc, 0, Where::kRegister, 8, 7, ""},
      {"silent=3000@id=247,req=10", Kind::kSilent, 3000, Where::kRequest, 10, 247, ""},
      {"vanish=2000@all,id=1", Kind::kVanish, 2000, Where::kAll, 0, 1, ""},
      {"noreply", {}, 0, {}, 0, 0, "--fault noreply: expected KIND[=ARG]@WHERE"},
      {"jam@all", {}, 0, {}, 0, 0, "--fault jam@all: unknown fault kind \"jam\""},
      {"late@all", {}, 0, {}, 0, 0, "--fault late@all: fault kind late needs =N"},
      {"crc=1@all", {}, 0, {}, 0, 0, "--fault crc=1@all: fault kind crc takes no value"},
      {"noreply@", {}, 0, {}, 0, 0, "--fault noreply@: unknown fault place \"\""},
      {"noreply@id=0", {}, 0, {}, 0, 0,
       "--fault noreply@id=0: fault place id: value must be a whole number from 1 to 247"},
      {"noreply@id=248", {}, 0, {}, 0, 0,
       "--fault noreply@id=248: fault place id: value must be a whole number from 1 to 247"},
      {"noreply@id", {}, 0, {}, 0, 0, "--fault noreply@id: fault place id needs =N"},
      {"noreply@id=2,id=3", {}, 0, {}, 0, 0, "--fault noreply@id=2,id=3: id given twice"},
      {"noreply@every=5,all", {}, 0, {}, 0, 0,
       "--fault noreply@every=5,all: one place only: reg=N, req=N, every=N or all, with id=N if need be"},
      {"noreply@id=2,", {}, 0, {}, 0, 0, "--fault noreply@id=2,: unknown fault place \"\""},
      {"noreply@id=2;every=5", {}, 0, {}, 0, 0,
       "--fault noreply@id=2;every=5: fault place id: value must be a whole number from 1 to 247"},
  };
  for (const auto& c : cases) {
    Result<FaultRule> r = parseFaultRule(c.spec);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error) << c.spec;
      continue;
    }
    ASSERT_TRUE(r) << c.spec << ": " << r.error().text();
    EXPECT_EQ(r->What, c.kind) << c.spec;
    EXPECT_EQ(r->Arg, c.arg) << c.spec;
    EXPECT_EQ(r->When, c.where) << c.spec;
    EXPECT_EQ(r->WhenArg, c.whereArg) << c.spec;
    EXPECT_EQ(r->Slave, c.slave) << c.spec;
    EXPECT_EQ(r->Text, c.spec);
  }
}

// Each request as it comes off the line (slave address, function, register)
// with its place in its own drive's count: the rule that hits it, if any.
TEST(FaultPlanTest, ARuleWithAnIdHitsOnlyThatDrive) {
  const struct {
    std::vector<std::string> rules;
    modbus::Request request;
    std::uint64_t number;  // the request's place among its drive's requests
    int want;              // index of the rule that hits, -1 for none
  } cases[] = {
      {{"crc@reg=8,id=7"}, modbus::readRequest(7, 8), 1, 0},
      {{"crc@reg=8,id=7"}, modbus::readRequest(7, 5, 4), 1, 0},  // a block holding register 8
      {{"crc@reg=8,id=7"}, modbus::readRequest(2, 8), 1, -1},
      {{"crc@reg=8,id=7"}, modbus::readRequest(7, 9), 1, -1},
      {{"late=150@id=2,every=5"}, modbus::readRequest(2, 100), 5, 0},
      {{"late=150@id=2,every=5"}, modbus::readRequest(2, 100), 10, 0},
      {{"late=150@id=2,every=5"}, modbus::readRequest(2, 100), 4, -1},
      {{"late=150@id=2,every=5"}, modbus::readRequest(3, 100), 5, -1},
      {{"noreply@id=2", "crc@all"}, modbus::readRequest(2, 1), 1, 0},
      {{"noreply@id=2", "crc@all"}, modbus::readRequest(3, 1), 1, 1},  // a rule without id: every drive
      {{"echo=1@id=3", "noreply@id=3"}, modbus::readRequest(3, 1), 1, 1},  // no echo for a read
      {{"echo=1@id=3", "noreply@id=3"}, modbus::writeRequest(3, 1, 5), 1, 0},
      {{"echo=1@id=3", "noreply@id=3"}, modbus::writeRequest(4, 1, 5), 1, -1},
  };
  for (const auto& c : cases) {
    std::vector<FaultRule> rules;
    std::string name;
    for (const std::string& spec : c.rules) {
      Result<FaultRule> r = parseFaultRule(spec);
      ASSERT_TRUE(r) << r.error().text();
      rules.push_back(*r);
      name += spec + " ";
    }
    name += "for slave " + std::to_string(c.request[0]) + ", request " + std::to_string(c.number);
    const FaultRule* hit = matchFault(rules, viewRequest(c.request.data(), static_cast<int>(c.request.size()), c.number));
    EXPECT_EQ(hit == nullptr ? -1 : static_cast<int>(hit - rules.data()), c.want) << name;
  }
}
