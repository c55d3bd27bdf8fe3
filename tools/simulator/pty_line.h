// The simulated serial line: one pseudo-terminal. Clients open its slave
// device, as they would open a USB adapter; the drive's Modbus stack works
// on its master side directly, so a byte crosses the line in one hop.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

class PtyLine {
 public:
  // Creates the pseudo-terminal in raw mode. Errors carry the system's text.
  static Result<std::unique_ptr<PtyLine>> open();

  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  int driveFd() const { return master_; }                        // the drive's end
  const std::string& clientPath() const { return clientPath_; }  // e.g. /dev/pts/7

 private:
  PtyLine() = default;

  int master_ = -1, slave_ = -1;
  std::string clientPath_;
};
