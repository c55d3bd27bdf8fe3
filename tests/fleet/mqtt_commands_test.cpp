// Commands from the broker: each one write through the one write path, in
// the audit trail with the source "mqtt"; bad messages refused before any
// write, and recorded when they name what they aimed at.
#include "fleet/mqtt_commands.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "drive/audit_trail.h"
#include "drive/model_select.h"
#include "drive/table.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

TEST(MqttCommandsTest, EachKindWritesWhatThePanelWouldAndRefusalsAreRecorded) {
  TempDir dir;
  LogCapture log;
  Config c;
  setDefaultConfig(&c);
  ASSERT_FALSE(layConfig(c, *jsonParse(*dataSet.read("config.json"))));
  ASSERT_FALSE(setInverterType(c, "H700"));
  c.Emulate = true;
  c.Connected = true;
  c.Audit = std::make_shared<AuditTrail>(dir.file("torvenix.db"), 1000);
  std::string readOnly;
  int readOnlyAddress = 0, readOnlyOne = 1;  // its register, and 1 as its register holds it
  for (const Param& p : c.Params) {
    if (p.Property == "●" && readOnly.empty()) {
      readOnly = p.Code;
      readOnlyAddress = p.Address;
      for (int i = 0; i < p.Decimal; ++i) readOnlyOne *= 10;
    }
  }
  ASSERT_FALSE(readOnly.empty());

  // The record of each: the register and the value asked, 0 where the
  // message names none; no record for a message that cannot be read.
  const int none = -1;
  const struct {
    std::string kind, payload, want;
    int address = none;  // the register in the record, none for no record
    int value = 0;
    std::string code = "";  // the record's parameter
  } cases[] = {
      {"command", "Вращение вперед", "ok", 8192, 1},
      {"command", " вращение НАЗАД ", "ok", 8192, 2},
      {"command", "Полёт", "нет такой команды: Полёт", 8192, 0},
      {"frequency", "50", "ok", 4096, 5000},
      {"frequency", "12,5", "ok", 4096, 1250},
      {"frequency", "8.2", "ok", 4096, 820},
      {"frequency", "8.199", "ok", 4096, 820},
      {"frequency", "101", "задание частоты 101 (10100) больше доступного максимума 100 (10000)", 4096, 10100},
      {"frequency", "-1", "неверное задание частоты: -1 не помещается в регистр (от 0 до 655.35)", 4096, 0},
      {"frequency", "полный", "неверное задание частоты: 'полный' не является числом", 4096, 0},
      {"write", R"({"code": "P0.10", "value": 60})", "ok", 10, 6000, "P0.10"},
      {"write", R"({"code": "p0.10", "value": "60,5"})", "ok", 10, 6050, "P0.10"},
      {"write", R"({"code": "P0.10", "value": 60.125})", "ok", 10, 6013, "P0.10"},  // rounded, halves away from zero
      {"write", R"({"code": "P0.10", "value": 58.2})", "ok", 10, 5820, "P0.10"},
      {"write", R"({"code": "P0.10", "value": 650})",
       "значение параметра P0.10 (65000) больше доступного максимума 600.00 (60000)", 10, 65000, "P0.10"},
      {"write", R"({"code": "P0.10", "value": 700})",
       "неверное значение параметра P0.10: 700 не помещается в регистр (от 0 до 655.35)", 10, 0, "P0.10"},
      {"write", R"({"code": ")" + readOnly + R"(", "value": 1})", "параметр " + readOnly + " только для чтения",
       readOnlyAddress, readOnlyOne, readOnly},
      {"write", R"({"code": "P9.99", "value": 1})", "параметр с кодом p9.99 не найден", 0, 0, "P9.99"},
      {"write", R"({"value": 1})", "не указан код параметра"},
      {"write", R"({"code": "P0.10"})", "не указано значение параметра P0.10"},
      {"write", R"(["P0.10", 60])", "ожидается объект {\"code\": ..., \"value\": ...}"},
      {"reboot", "", "нет такой команды: reboot"},
  };
  const WriteOrigin origin{"mqtt", "", "broker.plant:1883"};
  std::size_t attempts = 0;
  for (const auto& tc : cases) {
    EXPECT_EQ(runMqttCommand(c, tc.kind, tc.payload, origin), tc.want) << tc.kind << " " << tc.payload;
    if (tc.address == none) continue;
    ++attempts;
    Result<std::vector<AuditRecord>> newest = c.Audit->newest(1);
    ASSERT_TRUE(newest && newest->size() == 1) << tc.payload;
    const AuditRecord& r = (*newest)[0];
    EXPECT_EQ(r.Source, "mqtt") << tc.payload;
    EXPECT_EQ(r.Remote, "broker.plant:1883") << tc.payload;
    EXPECT_EQ(r.Result, tc.want) << tc.payload;
    EXPECT_EQ(r.Address, tc.address) << tc.payload;
    EXPECT_EQ(r.Written, tc.value) << tc.payload;
    EXPECT_EQ(r.Code.value_or(""), tc.code) << tc.payload;
  }
  // A message that cannot be read leaves no record.
  Result<std::vector<AuditRecord>> all = c.Audit->newest(100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), attempts);
}
