/*
 * Builds a DriveState from the drive's last background poll without touching the line. It copies
 * the link's connection and emulation flags under c.Mu.
 */
#include "fleet/polled_state.h"

#include <mutex>

DriveState polledState(Config& c, const Drive& d) {
  const DrivePoll p = d.lastPoll();
  const DriveModel& model = d.model();
  DriveState s;
  s.Model = d.type();
  s.HasWarnings = model.IsWarnRegExists;
  if (!model.IsByteStatusReg) s.StatusBits = model.StatReg.Bits;
  {
    std::lock_guard<std::mutex> lock(c.Mu);
    s.Connected = c.Connected && p.Polled;
    s.Emulate = c.Emulate;
  }
  s.At = std::chrono::system_clock::now();
  if (!s.Connected) return s;
  // The poll's age on the steady clock is taken off the wall time, so a poll made 300 ms ago is
  // stamped 300 ms before now.
  s.At -= std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::steady_clock::now() - p.At);
  // A drive that did not answer reports only the poll's error.
  if (!p.Answering) {
    s.Error = p.Error;
    return s;
  }
  s.Status = p.Status;
  s.Fault = p.Fault;
  s.Warning = p.Warning;
  for (const MonitorReg& m : p.Monitor) {
    NameAndUnit caption = splitCaption(m.Name);
    std::string code;
    // The first parameter with the same address gives the code; if none matches, the code stays
    // empty.
    for (const Param& row : model.Params) {
      if (row.Address == m.Address) {
        code = row.Code;
        break;
      }
    }
    s.Monitor.push_back(MonitorValue{m.Address, std::move(code), std::move(caption.Name), std::move(caption.Unit),
                                     m.Decimal, m.Value});
  }
  return s;
}
