/*
 * Turns the selected model's catalogue record into a DriveLayout by matching its human-readable
 * captions and texts against fixed words. layoutFromModel walks the parameters, the
 * control-command captions, the status register (value form or bit form), the fault and warning
 * registers, the set-point and the monitors, using the three classifiers above it for the texts.
 * It ends by marking every descriptor register in IsDescriptorAddress, so those marks must follow
 * all address assignments.
 */
#include "drive_layout.h"

#include "base/text.h"
#include "drive/table.h"
#include "config/config.h"
#include "catalogue/factory_value.h"

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Captions spell "forward" with and without the diaeresis.
bool saysForward(std::string_view text) { return has(text, "вперед") || has(text, "вперёд"); }

}  // namespace

std::optional<Command> commandFromCaption(std::string_view caption) {
  // Order matters: "Вращение по инерции до остановки" is a stop although it
  // starts with "Вращение", and a jog caption may name its direction.
  if (has(caption, "Сброс")) return Command::kFaultReset;
  if (has(caption, "Остановка") || has(caption, "по инерции") || has(caption, "выбегом") ||
      has(caption, "замедлением")) {
    return Command::kStop;
  }
  // Checked before forward and before "Пуск", so a caption naming reverse wins even if it also
  // says forward or start.
  if (has(caption, "назад")) return Command::kRunReverse;
  if (saysForward(caption)) return Command::kRunForward;
  if (has(caption, "Пуск")) return Command::kRun;
  if (has(caption, "Реверс")) return Command::kToggleDirection;
  // A jog caption that named a direction was already caught above; one without a direction runs
  // forward.
  if (has(caption, "Медленное вращение") || has(caption, "JOG")) return Command::kRunForward;
  return std::nullopt;
}

StatusMeaning statusMeaningOfSetText(std::string_view text) {
  if (has(text, "Запуск")) return StatusMeaning::kRunning;
  // Reverse is checked before forward, as in commandFromCaption, so a text naming both reports
  // reverse.
  if (has(text, "назад")) return StatusMeaning::kReverse;
  // A drive whose bit 0 reads "Остановлен" / "Вращение вперёд" reports
  // running on that bit.
  if (saysForward(text)) return StatusMeaning::kRunning;
  if (has(text, "Ошибка")) return StatusMeaning::kFault;
  if (has(text, "Предупреждение")) return StatusMeaning::kWarning;
  return StatusMeaning::kNone;
}

Quantity monitorQuantity(std::string_view name, bool first) {
  if (first) return Quantity::kOutputFrequency;
  // The patterns below are lowercase, so matching depends on the name being lowered first.
  const std::string n = toLowerUtf8(name);
  if (has(n, "частот")) return Quantity::kOutputFrequency;
  // "Напряжение звена постоянного тока" names a voltage although it says "тока".
  if (has(n, "звена") || has(n, "постоянного")) return Quantity::kDcBusVoltage;
  if (has(n, "напряжение")) return Quantity::kOutputVoltage;
  // Reached only after the DC-bus check, so the "тока" in a DC-bus voltage caption cannot make it
  // a current.
  if (has(n, "ток")) return Quantity::kCurrent;
  if (has(n, "момент")) return Quantity::kTorque;
  return Quantity::kNone;
}

Result<DriveLayout> layoutFromModel(const Config& c) {
  DriveLayout d;
  for (const Param& p : c.Params) {
    d.Factory.emplace_back(p.Address, factoryValue(p));
    // The vector holds 65536 entries, so any 16-bit Address indexes it directly.
    d.IsParamAddress[p.Address] = true;
  }

  d.ControlAddress = c.Operations.Address;
  if (c.Operations.Bytes) {
    for (const auto& [code, caption] : *c.Operations.Bytes) {
      // Codes outside 16 bits are skipped silently, as are captions that name no action.
      if (code < 0 || code > 65535) continue;
      if (auto cmd = commandFromCaption(caption)) d.Commands[static_cast<std::uint16_t>(code)] = *cmd;
    }
  }

  d.StatusByValue = c.IsByteStatusReg;
  if (d.StatusByValue) {
    d.StatusAddress = c.StatRegBytes.Address;
    if (c.StatRegBytes.Bytes) {
      for (const auto& [value, text] : *c.StatRegBytes.Bytes) {
        if (value < 0 || value > 65535) continue;
        const auto v = static_cast<std::uint16_t>(value);
        // Only the first value met for each meaning is kept; later ones with the same text are
        // ignored.
        if (saysForward(text) && !d.StatusForward) d.StatusForward = v;
        if (has(text, "назад") && !d.StatusReverse) d.StatusReverse = v;
        if (has(text, "Остановлен") && !d.StatusStopped) d.StatusStopped = v;
      }
    }
  } else {
    d.StatusAddress = c.StatReg.Address;
    if (c.StatReg.Bits) {
      for (const auto& [bit, states] : *c.StatReg.Bits) {
        if (bit < 0 || bit > 15) continue;
        // Only the text of the set state (key 1) matters; a bit without one gets no entry.
        const auto set = states.find(1);
        if (set == states.end()) continue;
        d.StatusBits.emplace_back(static_cast<int>(bit), statusMeaningOfSetText(set->second));
      }
    }
  }

  d.FaultAddress = c.ErrReg.Address;
  if (c.IsWarnRegExists) d.WarningAddress = c.WarnReg.Address;

  d.Setpoint.Address = c.FreqConf.Address;
  d.Setpoint.Step = c.FreqConf.Step;
  d.Setpoint.Max = c.FreqConf.Max;
  // With no reference, RefAddress stays empty and RefDecimal stays 0.
  if (!c.FreqConf.Ref.empty()) {
    Result<Param> ref = getParamByCode(c, c.FreqConf.Ref);
    if (!ref) return Error("set-point reference " + c.FreqConf.Ref + ": " + ref.error().text());
    d.Setpoint.RefAddress = ref->Address;
    d.Setpoint.RefDecimal = ref->Decimal;
  }

  bool first = true;
  for (const MonitorReg& m : c.MonRegs) {
    // Only the first monitor gets first == true, so it is taken as output frequency whatever its
    // name.
    d.Monitors.push_back({m.Address, m.Decimal, monitorQuantity(m.Name, first)});
    first = false;
  }

  // Runs after all addresses are set; unset ones are 0 and mark register 0.
  for (std::uint16_t a : {d.ControlAddress, d.StatusAddress, d.FaultAddress, d.Setpoint.Address}) {
    d.IsDescriptorAddress[a] = true;
  }
  if (d.WarningAddress) d.IsDescriptorAddress[*d.WarningAddress] = true;
  for (const DriveLayout::Monitor& m : d.Monitors) d.IsDescriptorAddress[m.Address] = true;
  return d;
}
