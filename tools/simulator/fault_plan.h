// Injected faults: which requests the simulated drives answer wrongly, and
// how. A rule is written KIND[=ARG]@WHERE on the command line, for example
// "crc@req=3", "exception=2@reg=8192", "delay=150@every=4", "noreply@all",
// "double=40@every=3", "late=150@every=3", "busy=150@req=20", "vanish=2000@req=20".
// WHERE is one place (reg=N, req=N, every=N or all), or the drive at slave
// address N (id=N), or both joined by a comma: "noreply@id=2" (every request
// to drive 2), "late=150@id=2,every=5" (every fifth request to drive 2),
// "crc@reg=8,id=7" (register 8 of drive 7).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct FaultRule {
  enum class Kind {
    kNoReply,    // no answer at all; the request is not acted on either
    kSlave,      // correct answer from slave address (ours + 1) mod 256
    kCrc,        // correct answer with the last CRC byte spoiled
    kException,  // exception reply with code Arg; the request is not acted on
    kEcho,       // write: stored, but the echo carries value Arg
    kDelay,      // correct answer Arg milliseconds late
    kCount,      // read: well-formed answer whose byte count says Arg
    kShort,      // the first three bytes of the correct answer only
    kDouble,     // correct answer sent twice, the copy Arg milliseconds after it
    kLate,       // correct answer Arg milliseconds after the master's time-out
    kBusy,       // as kLate, and requests to this drive that come meanwhile
                 // go unheard, as from a drive that listens again only once it
                 // has answered; the other drives hear theirs
    kNoStore,    // write: answered as taken, but the register keeps its value
    kVanish,     // the device disappears for Arg milliseconds (no answer), then
                 // comes back on a new pseudo-terminal, the link moved to it:
                 // the whole line goes, with every drive on it
    kSilent,     // the drive answers nothing, this request included, for Arg
                 // milliseconds, then answers again; nothing it is sent
                 // meanwhile is acted on
  };
  // Requests are counted per drive: the N-th request is the drive's own N-th,
  // whatever the line carried to other drives in between.
  enum class Where {
    kRegister,  // a request that reads or writes register Arg
    kRequest,   // the Arg-th request, counting from 1
    kEvery,     // every Arg-th request
    kAll,
  };
  Kind What = Kind::kNoReply;
  std::int64_t Arg = 0;
  Where When = Where::kAll;
  std::int64_t WhenArg = 0;
  int Slave = 0;     // only requests to this slave address; 0: to any drive
  std::string Text;  // as written, for the log
};

// Reads one rule. A malformed rule is an error naming it and what is wrong.
Result<FaultRule> parseFaultRule(std::string_view spec);

// What a fault rule needs to know of a request addressed to one of the
// drives.
struct RequestView {
  int Slave = 0;                 // the address it is sent to
  std::uint64_t Number = 0;      // 1 for the first request that drive received
  std::uint8_t Function = 0;
  bool IsRead = false;           // function 3
  bool IsWrite = false;          // function 6
  std::uint32_t First = 0;       // registers the request touches: First ..
  std::uint32_t Count = 0;       //   First + Count - 1 (Count 0: none)
};

// The request as a rule sees it: `frame` is the whole request (slave address
// first), `number` its place in the count of requests its drive received.
RequestView viewRequest(const std::uint8_t* frame, int length, std::uint64_t number);

// The first rule that applies to the request, or null. A rule whose kind
// makes no sense for the request (an echo for a read, a byte count for a
// write) does not apply, so a later rule may.
const FaultRule* matchFault(const std::vector<FaultRule>& rules, const RequestView& request);
