// The CSV download of the audit trail, for a person with a spreadsheet:
// values in display units, local times, Russian words, no formulas.
#include "drive/audit_record.h"

#include <gtest/gtest.h>

#include "support/local_zone.h"

namespace {

Param row(const std::string& code, const std::string& unit, int decimal, const std::string& min) {
  Param p;
  p.Code = code;
  p.Unit = unit;
  p.Decimal = decimal;
  p.Min = min;
  p.Max = "P0.10";
  return p;
}

// The H700's rows the cases write: P0.10 in Гц with 2 decimals, P5.15 in %
// and P9.01 without a unit, both signed.
const AuditView kView{"H700", {row("P0.10", "Гц", 2, "50.00"), row("P5.15", "%", 1, "-100.0"),
                               row("P9.01", "NULL", 1, "-10.0")}};

// A good write of P0.10 from the panel, 50.00 Гц to 60.00 Гц.
AuditRecord goodWrite() {
  AuditRecord r;
  r.Time = "2026-12-15T11:03:07.250Z";
  r.Source = "web";
  r.User = "admin";
  r.Remote = "127.0.0.1";
  r.Model = "H700";
  r.SlaveId = 1;
  r.Address = 10;
  r.Code = "P0.10";
  r.Before = 5000;
  r.Written = 6000;
  r.Readback = 6000;
  r.Result = "ok";
  return r;
}

template <class F>
AuditRecord changed(F f) {
  AuditRecord r = goodWrite();
  f(r);
  return r;
}

}  // namespace

TEST(AuditRecordTest, CsvOpensRightInASpreadsheetOnARussianDesktop) {
  const LocalZone zone("<+03>-3");
  const std::string header =
      "\xEF\xBB\xBF"
      "время;источник;пользователь;адрес клиента;модель;ID;регистр;параметр;было;записано;прочитано;результат\r\n";
  const struct {
    const char* what;
    AuditRecord r;
    std::string line;  // after the time and before the end of the line
  } cases[] = {
      {"display units, a decimal comma, Russian words", goodWrite(),
       "панель;admin;127.0.0.1;H700;1;10;P0.10;50,00 Гц;60,00 Гц;60,00 Гц;успешно"},
      {"a refusal: its text, nothing read",
       changed([](AuditRecord& r) {
         r.Source = "mqtt";
         r.User = r.Remote = "";
         r.Before = r.Readback = std::nullopt;
         r.Written = 1;
         r.Result = "значение параметра P0.10 (1) меньше доступного минимума 50.00 (5000)";
       }),
       "MQTT;;;H700;1;10;P0.10;;0,01 Гц;;значение параметра P0.10 (1) меньше доступного минимума 50.00 (5000)"},
      {"a Modbus TCP client's write", changed([](AuditRecord& r) {
         r.Source = "gateway";
         r.User = "";
         r.Remote = "10.0.0.5";
       }),
       "шлюз Modbus TCP;;10.0.0.5;H700;1;10;P0.10;50,00 Гц;60,00 Гц;60,00 Гц;успешно"},
      {"another model's record: register values",
       changed([](AuditRecord& r) { r.Model = "M400"; }), "панель;admin;127.0.0.1;M400;1;10;P0.10;5000;6000;6000;успешно"},
      {"a command: no parameter, register values", changed([](AuditRecord& r) {
         r.Source = "console";
         r.Address = 8192;
         r.Code = std::nullopt;
         r.Before = r.Readback = std::nullopt;
         r.Written = 1;
       }),
       "консоль;admin;127.0.0.1;H700;1;8192;;;1;;успешно"},
      {"a negative number with a unit would be run as a formula", changed([](AuditRecord& r) {
         r.Code = "P5.15";
         r.Before = 0;
         r.Written = 65521;
         r.Readback = 65521;
       }),
       "панель;admin;127.0.0.1;H700;1;10;P5.15;0,0 %;'-1,5 %;'-1,5 %;успешно"},
      {"a negative number alone is a number", changed([](AuditRecord& r) {
         r.Code = "P9.01";
         r.Before = 0;
         r.Written = 65535;
         r.Readback = 65535;
       }),
       "панель;admin;127.0.0.1;H700;1;10;P9.01;0,0;-0,1;-0,1;успешно"},
      {"a user a spreadsheet would run as a formula",
       changed([](AuditRecord& r) { r.User = "=HYPERLINK(\"evil.example\";\"x\")"; }),
       "панель;\"'=HYPERLINK(\"\"evil.example\"\";\"\"x\"\")\";127.0.0.1;H700;1;10;P0.10;50,00 Гц;60,00 Гц;60,00 Гц;"
       "успешно"},
      {"the other formula marks", changed([](AuditRecord& r) {
         r.User = "+1+1";
         r.Remote = "@SUM(A1)";
         r.Result = "-2+3";
       }),
       "панель;'+1+1;'@SUM(A1);H700;1;10;P0.10;50,00 Гц;60,00 Гц;60,00 Гц;'-2+3"},
      {"a tab in front", changed([](AuditRecord& r) { r.User = "\t=1"; }),
       "панель;'\t=1;127.0.0.1;H700;1;10;P0.10;50,00 Гц;60,00 Гц;60,00 Гц;успешно"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auditCsv({c.r}, kView), header + "2026-12-15T14:03:07.250+03:00;" + c.line + "\r\n") << c.what;
  }
  // A time made in another zone shows in the local one; one that is no
  // time stays as it was stored.
  const std::string csv = auditCsv({changed([](AuditRecord& r) { r.Time = "2026-12-15T16:33:07.250+05:30"; }),
                                    changed([](AuditRecord& r) { r.Time = "вчера"; })},
                                   kView);
  EXPECT_NE(csv.find("\r\n2026-12-15T14:03:07.250+03:00;панель;"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\nвчера;панель;"), std::string::npos) << csv;
}
