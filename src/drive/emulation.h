// Emulation mode: no line is opened, transactions answer by themselves.
#pragma once

#include <chrono>

// What an emulated transaction takes, so that emulation paces like a line.
inline constexpr std::chrono::milliseconds kEmulatedTransaction{10};
