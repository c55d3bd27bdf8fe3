// What the simulated drive needs to know of the selected model: where its
// registers are and what its captions mean. The catalogue describes the
// registers for people (button captions, status texts, monitor names), so the
// drive's behaviour is read out of those texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct Config;

// What a control-command code does, read from its button caption.
enum class Command { kFaultReset, kStop, kRunForward, kRunReverse, kRun, kToggleDirection };

// Empty for a caption that names no known action.
std::optional<Command> commandFromCaption(std::string_view caption);

// What a status bit reports when set, read from its text for the set state.
enum class StatusMeaning { kNone, kRunning, kReverse, kFault, kWarning };

StatusMeaning statusMeaningOfSetText(std::string_view text);

// The physical quantity a monitor register shows, read from its caption.
enum class Quantity { kNone, kOutputFrequency, kOutputVoltage, kCurrent, kDcBusVoltage, kTorque };

// The first monitor register is always the output frequency.
Quantity monitorQuantity(std::string_view name, bool first);

struct DriveLayout {
  // Every parameter's register and factory value, in table order.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> Factory;
  std::vector<bool> IsParamAddress = std::vector<bool>(65536);
  // Registers the descriptors give a meaning of their own.
  std::vector<bool> IsDescriptorAddress = std::vector<bool>(65536);

  std::uint16_t ControlAddress = 0;
  std::map<std::uint16_t, Command> Commands;

  std::uint16_t StatusAddress = 0;
  bool StatusByValue = false;
  std::vector<std::pair<int, StatusMeaning>> StatusBits;  // bit form: bit number, meaning
  std::optional<std::uint16_t> StatusForward, StatusReverse, StatusStopped;  // value form

  std::uint16_t FaultAddress = 0;
  std::optional<std::uint16_t> WarningAddress;

  struct SetpointReg {
    std::uint16_t Address = 0;
    std::uint16_t Step = 0;
    std::uint16_t Max = 0;
    std::optional<std::uint16_t> RefAddress;  // the parameter the set-point is a share of
    std::int32_t RefDecimal = 0;
  } Setpoint;

  struct Monitor {
    std::uint16_t Address = 0;
    std::int32_t Decimal = 0;
    Quantity What = Quantity::kNone;
  };
  std::vector<Monitor> Monitors;
};

// Reads the layout of the model selected in the record. A set-point that
// refers to a parameter the table lacks is an error.
// REQUIRES: a model selected, and no other task touching the record.
Result<DriveLayout> layoutFromModel(const Config& c);
