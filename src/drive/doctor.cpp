/*
 * Checks the link to the inverter step by step and turns each finding into a named check with a
 * level, a text and a remedy. runDoctor copies the settings under Mu with readSetup. It stops
 * early under emulation or while the line is taken. Otherwise it inspects the port's device node,
 * opens a link for one read probe whose raw exchange classifyProbe sorts into a verdict, and ends
 * with the link statistics. Each use of the port runs inside a Line::Turn. doctorJson and
 * doctorText render the list, the JSON taking the worst level as its overall status.
 */
#include "drive/doctor.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/globals.h"
#include "base/text.h"
#include "config/config.h"
#include "drive/line.h"
#include "drive/connection.h"
#include "drive/port_access.h"

namespace {

using std::chrono::nanoseconds;

// Nanoseconds to milliseconds with one decimal: 1,234,567 ns gives "1.2".
std::string msText(nanoseconds d) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", static_cast<double>(d.count()) / 1e6);
  return b;
}

// An empty remedy is left out of doctorText's output.
DoctorCheck check(std::string name, CheckLevel level, std::string text, std::string remedy = "") {
  return DoctorCheck{std::move(name), level, std::move(text), std::move(remedy)};
}

// The settings the doctor needs, copied under Mu.
struct Setup {
  bool Emulate = false;
  bool Connected = false;
  // The holder's text when the line is taken (a scan), empty when it is free; a non-empty value
  // ends runDoctor before any port access.
  std::string LineTaken;
  HandlerSettings Handler;
  // Null unless the record is connected and its line has a handler; a null here makes runDoctor
  // open a handler of its own and close it afterwards.
  std::shared_ptr<ModbusHandler> Live;  // the connected link, when there is one
  std::uint16_t ProbeAddress = 0;
  std::string ProbeWhat;
};

// The line's holder is read before Mu is locked; everything else is copied under Mu, so the checks
// later run on a consistent snapshot.
Setup readSetup(Config& c) {
  Setup s;
  Line& line = lineOf(c);
  s.LineTaken = line.takenBy();
  std::lock_guard<std::mutex> lock(c.Mu);
  s.Emulate = c.Emulate;
  s.Connected = c.Connected;
  s.Handler.Line = SerialSettings{c.Mb.Port, c.Mb.BaudRate, c.Mb.DataBits, c.Mb.Parity, c.Mb.StopBits};
  s.Handler.SlaveId = c.Mb.SlaveID;
  // A timeout of zero or below falls back to 100 ms, the same default the scan plan uses.
  s.Handler.Timeout = nanoseconds(c.Mb.Timeout > 0 ? c.Mb.Timeout : 100'000'000);
  s.Handler.IdleTimeout = c.Mb.IdleTimeout.count() > 0 ? c.Mb.IdleTimeout : std::chrono::seconds(60);
  if (c.Connected && line.handler()) s.Live = line.handler();
  // The status register is probed only when a drive type is chosen and its status word exists in
  // byte form or has bits; otherwise the first parameter's register, otherwise register 0.
  const bool hasStatus = !c.Type.empty() && (c.IsByteStatusReg || (c.StatReg.Bits && !c.StatReg.Bits->empty()));
  if (hasStatus) {
    s.ProbeAddress = c.StatReg.Address;
    s.ProbeWhat = "регистр статуса " + std::to_string(s.ProbeAddress);
  } else if (!c.Params.empty()) {
    s.ProbeAddress = c.Params.front().Address;
    s.ProbeWhat = "регистр " + std::to_string(s.ProbeAddress);
  } else {
    s.ProbeWhat = "регистр 0";
  }
  return s;
}

// Only a device node gets the checks past the node check; a missing file or another kind of node
// stops after it.
void deviceChecks(const std::string& port, const DeviceRoots& roots, std::vector<DoctorCheck>& out) {
  const PortAccess access = inspectPortAccess(port);
  out.push_back(nodeCheck(port, access));
  if (access.Kind != NodeKind::kDevice) return;
  const DeviceFacts f = inspectSerialDevice(port, roots);
  // A persistent name that differs from the configured port is a warning; one equal to it is
  // reported as fine; no persistent name adds no check.
  if (!f.ById.empty() && f.ById != port) {
    out.push_back(check("Постоянное имя", CheckLevel::kWarning, "у адаптера есть постоянное имя " + f.ById,
                        "укажите в настройках порт " + f.ById +
                            ": имя вида /dev/ttyUSB0 может смениться при повторном подключении адаптера"));
  } else if (!f.ById.empty()) {
    out.push_back(check("Постоянное имя", CheckLevel::kOk, "порт указан постоянным именем"));
  }
  out.push_back(accessCheck(access));
  if (f.Holders.empty()) {
    out.push_back(check("Другие программы", CheckLevel::kOk, "порт не занят другими программами"));
  } else {
    std::string who;
    for (const DeviceHolder& h : f.Holders) {
      if (!who.empty()) who += ", ";
      // A holder without a name is shown as a generic process with its pid.
      who += (h.Name.empty() ? "процесс" : h.Name) + " (pid " + std::to_string(h.Pid) + ")";
    }
    out.push_back(check("Другие программы", CheckLevel::kFail, "порт открыт также другой программой: " + who,
                        "закройте эту программу: две программы на одной линии перехватывают ответы друг друга"));
  }
  if (f.LatencyMs) {
    // Any latency above 1 ms is a warning, since every reply can be delayed by up to that much;
    // the latency check is skipped when the latency is unknown.
    if (*f.LatencyMs > 1) {
      out.push_back(check(
          "Таймер задержки USB", CheckLevel::kWarning,
          "таймер задержки адаптера " + std::to_string(*f.LatencyMs) +
              " мс: каждый ответ приходит с опозданием до этого времени",
          "установите 1 мс: echo 1 | sudo tee " + f.LatencyFile +
              "; чтобы настройка сохранялась, добавьте правило udev (файл /etc/udev/rules.d/99-usb-serial.rules): "
              "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\""));
    } else {
      out.push_back(check("Таймер задержки USB", CheckLevel::kOk,
                          "таймер задержки адаптера " + std::to_string(*f.LatencyMs) + " мс"));
    }
  }
}

std::string slaveText(int id) { return "адрес " + std::to_string(id); }

// Maps one classified probe to a check; the request text names the probed register and the
// configured slave address.
DoctorCheck probeCheck(const Setup& s, const modbus::Request& request, const RawExchange& raw) {
  const ProbeVerdict v = classifyProbe(request, raw);
  const std::string asked = "запрос чтения (" + s.ProbeWhat + ", " + slaveText(s.Handler.SlaveId) + "): ";
  const char* name = "Пробный запрос";
  switch (v.What) {
    case ProbeVerdict::Kind::kPort:
      return check(name, CheckLevel::kFail, asked + "ошибка порта: " + raw.Err.text(),
                   "проверьте подключение адаптера и повторите");
    case ProbeVerdict::Kind::kNothing:
      return check(name, CheckLevel::kFail, asked + "ответа нет совсем",
                   "проверьте питание ПЧ, подключение линии, полярность A и B (попробуйте поменять местами), "
                   "адрес ПЧ в сети, скорость и чётность в настройках ПЧ; найти ПЧ на линии поможет поиск устройств");
    case ProbeVerdict::Kind::kEcho:
      return check(name, CheckLevel::kFail,
                   asked + "вернулся собственный запрос: адаптер повторяет всё, что передаёт" +
                       (v.ReplyAfterEcho ? ", ответ ПЧ пришёл следом" : ""),
                   "отключите эхо в адаптере (перемычка или режим RS-485 с автоматическим управлением передачей) "
                   "или используйте другой адаптер");
    case ProbeVerdict::Kind::kGarbage:
      return check(name, CheckLevel::kFail,
                   asked + "пришли байты, которые не складываются в кадр или не сходятся по контрольной сумме (" +
                       pluralCount(static_cast<std::int64_t>(raw.Bytes.size()), "байт", "байта", "байт") + ")",
                   "сверьте скорость и чётность с настройками ПЧ (или запустите поиск устройств); "
                   "при длинной линии проверьте согласующий резистор 120 Ом на концах и экранирование");
    case ProbeVerdict::Kind::kOtherSlave:
      return check(name, CheckLevel::kFail, asked + "ответило устройство с адресом " + std::to_string(v.Slave),
                   "укажите в настройках адрес " + std::to_string(v.Slave) +
                       " или проверьте, что адреса устройств на линии не совпадают");
    case ProbeVerdict::Kind::kException: {
      const std::string exc = "ПЧ ответил исключением " + std::to_string(v.Code) + " (" +
                              modbus::exceptionName(static_cast<std::uint8_t>(v.Code)) + ")";
      // Exception 2 is a failure because the register is missing, which points to the wrong model;
      // any other exception code is only a warning, since the drive did answer.
      if (v.Code == 2) {
        return check(name, CheckLevel::kFail, asked + exc + ": такого регистра в ПЧ нет",
                     "связь есть, но выбранная модель, видимо, не та: выберите тип ПЧ, который подключён "
                     "(поиск устройств подскажет подходящие модели)");
      }
      return check(name, CheckLevel::kWarning, asked + exc, "связь есть; ПЧ отказал в запросе, см. его руководство");
    }
    case ProbeVerdict::Kind::kGood: {
      const nanoseconds bound = lineBound(s.Handler.Line);
      const std::string figures =
          "время ответа " + msText(raw.Rtt) + " мс, предел линии " + msText(bound) + " мс";
      // The slack is the line bound itself but never under 5 ms: a 10 ms bound accepts replies up
      // to 20 ms, a 3 ms bound up to 8 ms.
      const nanoseconds slack = std::max<nanoseconds>(bound, std::chrono::milliseconds(5));
      if (raw.Rtt <= bound + slack) {
        return check(name, CheckLevel::kOk,
                     asked + "ПЧ ответил; " + figures + ": ПЧ отвечает почти так быстро, как позволяет линия");
      }
      return check(name, CheckLevel::kWarning, asked + "ПЧ ответил; " + figures + ": ответ заметно дольше предела",
                   "проверьте таймер задержки USB-адаптера; остальное время уходит на обработку запроса в ПЧ");
    }
  }
  // Reached only for a kind outside the switch.
  return check(name, CheckLevel::kFail, asked);
}

// An empty name for a value outside the listed kinds.
const char* faultName(LinkFault kind) {
  switch (kind) {
    case LinkFault::kTimeout: return "нет ответа";
    case LinkFault::kCrc: return "контрольная сумма";
    case LinkFault::kSlave: return "чужой адрес";
    case LinkFault::kException: return "исключение";
    case LinkFault::kStale: return "запоздавший или повторный ответ";
    case LinkFault::kFrame: return "неверный кадр";
    case LinkFault::kIo: return "ошибка порта";
  }
  return "";
}

DoctorCheck statsCheck(const LinkStatsSnapshot& st) {
  const char* name = "Статистика связи";
  // With no requests the error rate would divide by zero, so this returns first.
  if (st.Requests == 0) return check(name, CheckLevel::kOk, "с момента подключения запросов не было");
  const std::uint64_t errors = st.errors();
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", 100.0 * static_cast<double>(errors) / static_cast<double>(st.Requests));
  std::string text = "с момента подключения запросов " + std::to_string(st.Requests) + ", ошибок " +
                     std::to_string(errors) + " (" + rate + " %)";
  std::string kinds;
  int worst = -1;
  for (int k = 0; k < kLinkFaultKinds; ++k) {
    if (st.Errors[static_cast<std::size_t>(k)] == 0) continue;
    if (!kinds.empty()) kinds += ", ";
    kinds += std::string(faultName(static_cast<LinkFault>(k))) + ": " + std::to_string(st.Errors[static_cast<std::size_t>(k)]);
    // The strict comparison keeps the lower kind on a tie, so the remedy follows the first of the
    // most frequent kinds.
    if (worst < 0 || st.Errors[static_cast<std::size_t>(k)] > st.Errors[static_cast<std::size_t>(worst)]) worst = k;
  }
  if (!kinds.empty()) text += "; " + kinds;
  if (errors == 0) return check(name, CheckLevel::kOk, text);
  std::string remedy;
  switch (static_cast<LinkFault>(worst)) {
    case LinkFault::kTimeout: remedy = "ответы теряются: проверьте подключение линии и питание ПЧ"; break;
    case LinkFault::kCrc:
    case LinkFault::kFrame:
      remedy = "кадры искажаются: проверьте согласующий резистор, экранирование и заземление линии";
      break;
    case LinkFault::kSlave: remedy = "на линии отвечает другое устройство: проверьте адреса устройств"; break;
    case LinkFault::kException: remedy = "ПЧ отказывает в запросах: проверьте выбранную модель"; break;
    case LinkFault::kStale: remedy = "ответы приходят с опозданием: увеличьте время ожидания ответа"; break;
    case LinkFault::kIo: remedy = "порт пропадает: проверьте кабель USB и питание адаптера"; break;
  }
  // The integer form of errors/requests above 5 %: 6 errors in 100 requests fail (120 > 100), 5 in
  // 100 stay a warning (100 > 100 is false).
  const bool many = errors * 20 > st.Requests;  // above 5 %
  return check(name, many ? CheckLevel::kFail : CheckLevel::kWarning, text, remedy);
}

}  // namespace

const char* checkLevelKey(CheckLevel level) {
  switch (level) {
    case CheckLevel::kOk: return "ok";
    case CheckLevel::kWarning: return "warning";
    case CheckLevel::kFail: return "fail";
  }
  // An unlisted level maps to "fail".
  return "fail";
}

// The order of the tests decides the verdict: a port error, then silence, then an echoed request,
// then a failed CRC, then a foreign address, then an exception, and only then a full reply.
ProbeVerdict classifyProbe(const modbus::Request& request, const RawExchange& raw) {
  ProbeVerdict v;
  using Kind = ProbeVerdict::Kind;
  if (raw.Err) {
    v.What = Kind::kPort;
    return v;
  }
  const std::vector<std::uint8_t>& b = raw.Bytes;
  if (b.empty()) {
    v.What = Kind::kNothing;
    return v;
  }
  // An adapter that echoes hands the request back first, whole.
  if (b.size() >= request.size() && std::equal(request.begin(), request.end(), b.begin())) {
    v.What = Kind::kEcho;
    const std::vector<std::uint8_t> rest(b.begin() + static_cast<std::ptrdiff_t>(request.size()), b.end());
    // Any bytes after the echo count as a reply when they are at least an exception frame long and
    // their own CRC remainder is zero.
    v.ReplyAfterEcho = rest.size() >= modbus::kExceptionSize && modbus::crc16(rest.data(), rest.size()) == 0;
    return v;
  }
  // A sound frame leaves a CRC remainder of zero over all its bytes.
  if (b.size() < modbus::kExceptionSize || modbus::crc16(b.data(), b.size()) != 0) {
    v.What = Kind::kGarbage;
    return v;
  }
  // Only a frame that passed the CRC is trusted to name its sender, so the scan can credit the
  // address in b[0] to an earlier try.
  if (b[0] != request[0]) {
    v.What = Kind::kOtherSlave;
    v.Slave = b[0];
    return v;
  }
  // An exception needs the request's function with the flag set and exactly the exception frame's
  // length.
  if (b[1] == (request[1] | modbus::kExceptionFlag) && b.size() == modbus::kExceptionSize) {
    v.What = Kind::kException;
    v.Code = b[2];
    return v;
  }
  const std::size_t want = modbus::replyLength(request, request[1]);
  // The byte count in b[2] must equal the length less address, function, count and two CRC bytes:
  // with a want of 7, the count must be 2.
  v.What = b[1] == request[1] && b.size() == want && b[2] == want - 5 ? Kind::kGood : Kind::kGarbage;
  return v;
}

// The time one request and one register's reply take on the wire, plus the silence between frames;
// a rate of 0 is taken as 19200.
nanoseconds lineBound(const SerialSettings& line) {
  const std::int64_t baud = line.BaudRate == 0 ? 19200 : line.BaudRate;
  // Integer nanoseconds per character: 11 bits at 19200 bit/s give 572,916 ns.
  const nanoseconds ch(bitsPerCharacter(line) * 1'000'000'000LL / baud);
  // Up to 19200 bit/s the silence is 3.5 characters (2,005,206 ns in the 11-bit example); above
  // that it is a fixed 1.75 ms.
  const nanoseconds silence = baud > 19200 ? nanoseconds(1'750'000) : ch * 7 / 2;
  return ch * static_cast<std::int64_t>(modbus::kRequestSize + modbus::kReadReplySize) + silence;
}

std::vector<DoctorCheck> runDoctor(Config& c, const DeviceRoots& roots) {
  std::vector<DoctorCheck> out;
  Setup s = readSetup(c);
  if (s.Emulate) {
    out.push_back(check("Режим эмуляции", CheckLevel::kWarning, "включён режим эмуляции: связь с ПЧ не проверяется",
                        "запустите программу без -emu, чтобы проверить связь"));
    return out;
  }
  if (!s.LineTaken.empty()) {
    out.push_back(check("Линия", CheckLevel::kWarning, s.LineTaken, "дождитесь окончания поиска или отмените его"));
    return out;
  }
  // The device checks run even when the port later fails to open, so their findings explain the
  // failure.
  deviceChecks(s.Handler.Line.Device, roots, out);

  // The connected link is probed as it is; without one, a link of the
  // configured settings is opened for the probe alone.
  std::shared_ptr<ModbusHandler> handler = s.Live;
  // A handler made here uses the copied settings and is closed at the end; the live one is left
  // open as it was.
  if (!handler) handler = std::make_shared<ModbusHandler>(s.Handler);
  Error opened;
  {
    Line::Turn bus(lineOf(c), LinePriority::kInteractive);
    opened = handler->open();
  }
  const std::string settings = std::to_string(s.Handler.Line.BaudRate) + " бит/с, " +
                               std::to_string(s.Handler.Line.DataBits) + s.Handler.Line.Parity +
                               std::to_string(s.Handler.Line.StopBits);
  if (opened) {
    out.push_back(check("Открытие порта", CheckLevel::kFail, "порт не открывается с настройками " + settings + ": " + opened.text(),
                        "проверьте порт и настройки соединения"));
  } else {
    out.push_back(check("Открытие порта", CheckLevel::kOk, "порт открыт с настройками " + settings));
    const modbus::Request request = modbus::readRequest(s.Handler.SlaveId, s.ProbeAddress);
    RawExchange raw;
    {
      Line::Turn bus(lineOf(c), LinePriority::kInteractive);
      raw = handler->probe(request, s.Handler.Timeout, std::chrono::milliseconds(50));
    }
    out.push_back(probeCheck(s, request, raw));
  }
  // Closing also takes a turn on the line, so it does not cut across another transaction's use of
  // the port.
  if (!s.Live) {
    Line::Turn bus(lineOf(c), LinePriority::kInteractive);
    handler->close();
  }
  // The statistics come from the connected link as a whole; this probe's handler is a different
  // one when none is connected.
  out.push_back(statsCheck(linkStats(c)));
  return out;
}

Json doctorJson(const std::vector<DoctorCheck>& checks) {
  CheckLevel worst = CheckLevel::kOk;
  Json list = Json::array();
  for (const DoctorCheck& ch : checks) {
    // The overall status is the highest level by its integer value; an empty list stays "ok".
    if (static_cast<int>(ch.Level) > static_cast<int>(worst)) worst = ch.Level;
    list.push_back({{"name", ch.Name}, {"status", checkLevelKey(ch.Level)}, {"text", ch.Text}, {"remedy", ch.Remedy}});
  }
  return Json{{"status", checkLevelKey(worst)}, {"checks", list}};
}

std::string doctorText(const std::vector<DoctorCheck>& checks) {
  std::string out;
  for (const DoctorCheck& ch : checks) {
    const char* mark = ch.Level == CheckLevel::kOk ? "[ок]" : ch.Level == CheckLevel::kWarning ? "[внимание]" : "[ошибка]";
    out += std::string(mark) + " " + ch.Name + ": " + ch.Text + "\n";
    // The remedy goes on its own indented line, and only when there is one.
    if (!ch.Remedy.empty()) out += "    что сделать: " + ch.Remedy + "\n";
  }
  return out;
}
