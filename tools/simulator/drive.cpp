#include "drive.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr std::uint16_t kEepromBit = 0x8000;

// Rated values the monitor registers are made up from: a 380 V motor with a
// 50 Hz base frequency on a three-phase 380 V supply.
constexpr double kBaseHz = 50;
constexpr double kRatedVolts = 380;
constexpr double kDcBusVolts = 540;  // rectified 380 V mains
constexpr double kIdleAmps = 1.5;    // magnetising current at standstill
constexpr double kLoadAmps = 2.5;    // extra current at base frequency
constexpr double kRunningTorquePercent = 35;

std::uint16_t scaled(double value, std::int32_t decimal) {
  const double v = std::round(value * std::pow(10.0, decimal));
  return static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
}

}  // namespace

Drive::Drive(DriveLayout layout, Settings settings, std::span<std::uint16_t, 65536> registers, Clock::time_point now)
    : layout_(std::move(layout)), settings_(std::move(settings)), regs_(registers), last_(now), poweredUp_(now) {
  std::erase_if(settings_.Trips, [this](const TripRule& r) { return r.Slave != settings_.SlaveId; });
  tripped_.resize(settings_.Trips.size());
  for (const auto& [address, value] : layout_.Factory) regs_[address] = settings_.Distinct ? distinctValue(address, settings_.SlaveId) : value;
  regs_[layout_.FaultAddress] = settings_.FaultValue;
  if (layout_.WarningAddress) regs_[*layout_.WarningAddress] = 0;
  refresh();
}

double Drive::targetHz() const {
  const DriveLayout::SetpointReg& s = layout_.Setpoint;
  const double setpoint = regs_[s.Address];
  if (s.RefAddress) {
    // A share of the referenced parameter (the maximum frequency): Max is
    // 100 %.
    if (s.Max == 0) return 0;
    return setpoint / s.Max * (regs_[*s.RefAddress] / std::pow(10.0, s.RefDecimal));
  }
  if (s.Step == 0) return 0;
  return setpoint / s.Step;
}

void Drive::advance(Clock::time_point now) {
  const double seconds = std::max(0.0, std::chrono::duration<double>(now - last_).count());
  last_ = std::max(last_, now);
  const double goal = running_ ? (reverse_ ? -targetHz() : targetHz()) : 0;
  if (settings_.RampHzPerSecond <= 0) {
    hz_ = goal;
  } else {
    // A reversal passes through standstill, as a real motor does.
    const double step = settings_.RampHzPerSecond * seconds;
    hz_ = hz_ < goal ? std::min(goal, hz_ + step) : std::max(goal, hz_ - step);
  }
  refresh();
}

void Drive::written(std::uint16_t address) {
  apply(address);
  // The drive keeps RAM and EEPROM alike: a parameter written with the EEPROM
  // bit changes at once. Registers that the descriptors place above 0x8000
  // (fault and warning words) are not EEPROM images of anything.
  const auto ram = static_cast<std::uint16_t>(address & ~kEepromBit);
  if ((address & kEepromBit) != 0 && layout_.IsParamAddress[ram] && !layout_.IsDescriptorAddress[address]) {
    regs_[ram] = regs_[address];
    apply(ram);
  }
  refresh();
}

void Drive::apply(std::uint16_t address) {
  if (address != layout_.ControlAddress) return;
  const auto it = layout_.Commands.find(regs_[address]);
  if (it == layout_.Commands.end()) return;
  switch (it->second) {
    case Command::kFaultReset:
      regs_[layout_.FaultAddress] = 0;
      break;
    case Command::kStop:
      running_ = false;
      break;
    case Command::kRunForward:
      running_ = true;
      reverse_ = false;
      break;
    case Command::kRunReverse:
      running_ = true;
      reverse_ = true;
      break;
    case Command::kRun:
      running_ = true;
      break;
    case Command::kToggleDirection:
      reverse_ = !reverse_;
      break;
  }
}

void Drive::trip() {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(last_ - poweredUp_);
  for (std::size_t i = 0; i < settings_.Trips.size(); ++i) {
    const TripRule& r = settings_.Trips[i];
    const TripState now = tripStateAt(r, since);
    // Only the moments of change: a fault reset sent meanwhile still works.
    if (now.Tripped && !tripped_[i].Tripped) regs_[layout_.FaultAddress] = r.Code;
    if (now.Cleared && !tripped_[i].Cleared) regs_[layout_.FaultAddress] = 0;
    tripped_[i] = now;
  }
}

void Drive::raise() {
  for (std::size_t i = 0; i < settings_.Trips.size(); ++i) {
    const TripRule& r = settings_.Trips[i];
    if (tripped_[i].Raised) regs_[*r.RaiseAddress] = r.RaiseValue;
  }
}

void Drive::refresh() {
  trip();
  if (layout_.StatusByValue) {
    const std::optional<std::uint16_t>& v =
        !running_ ? layout_.StatusStopped : (reverse_ ? layout_.StatusReverse : layout_.StatusForward);
    regs_[layout_.StatusAddress] = v.value_or(0);
  } else {
    std::uint16_t word = 0;
    for (const auto& [bit, meaning] : layout_.StatusBits) {
      bool set = false;
      switch (meaning) {
        case StatusMeaning::kRunning:
          set = running_;
          break;
        case StatusMeaning::kReverse:
          set = reverse_;
          break;
        case StatusMeaning::kFault:
          set = regs_[layout_.FaultAddress] != 0;
          break;
        case StatusMeaning::kWarning:
          set = layout_.WarningAddress && regs_[*layout_.WarningAddress] != 0;
          break;
        case StatusMeaning::kNone:
          break;
      }
      if (set) word |= static_cast<std::uint16_t>(1u << bit);
    }
    regs_[layout_.StatusAddress] = word;
  }

  // Monitor registers come last: where a model places one on a parameter's
  // address, the reading is what the drive shows there.
  const double f = std::abs(hz_);
  const bool turning = running_ || f > 0.005;
  for (const DriveLayout::Monitor& m : layout_.Monitors) {
    double v = 0;
    switch (m.What) {
      case Quantity::kOutputFrequency:
        v = f;
        break;
      case Quantity::kOutputVoltage:
        // Constant volts per hertz up to the base frequency.
        v = kRatedVolts * std::min(f, kBaseHz) / kBaseHz;
        break;
      case Quantity::kCurrent:
        v = turning ? kIdleAmps + kLoadAmps * std::min(f, kBaseHz) / kBaseHz : 0;
        break;
      case Quantity::kDcBusVoltage:
        v = kDcBusVolts;
        break;
      case Quantity::kTorque:
        v = turning ? kRunningTorquePercent : 0;
        break;
      case Quantity::kNone:
        break;
    }
    regs_[m.Address] = scaled(v, m.Decimal);
  }
  raise();
}
