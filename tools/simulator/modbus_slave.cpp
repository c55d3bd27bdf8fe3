#include "modbus_slave.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "link/modbus_frame.h"

namespace {

using Frame = std::vector<std::uint8_t>;

std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", p[i]);
    s += b;
  }
  return s;
}

Error modbusError(const std::string& what) { return Error(what + ": " + modbus_strerror(errno)); }

timespec monotonicNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

timespec later(timespec t, std::int64_t nanos) {
  nanos += t.tv_nsec;
  t.tv_sec += static_cast<time_t>(nanos / 1'000'000'000);
  t.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  return t;
}

// Absolute deadlines, so that the time spent receiving and rendering does not
// add to the hold; a signal cuts the wait short only when it asks us to stop.
// A sleeping task wakes late by a varying fraction of a millisecond on a busy
// or virtual machine, so the last stretch is waited out on the clock: the
// simulator keeps a line's timing, whatever it costs its own processor.
void sleepUntil(const timespec& deadline, const volatile std::sig_atomic_t* stop) {
  constexpr long kSpin = 400'000;  // ns waited on the clock
  timespec early = deadline;
  if (early.tv_nsec >= kSpin) {
    early.tv_nsec -= kSpin;
  } else {
    early.tv_sec -= 1;
    early.tv_nsec += 1'000'000'000 - kSpin;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &early, nullptr) == EINTR) {
    if (*stop) return;
  }
  for (timespec now = monotonicNow();
       now.tv_sec < deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec < deadline.tv_nsec);
       now = monotonicNow()) {
    if (*stop) return;
  }
}

// The line belongs to the pseudo-terminal, not to libmodbus: taken back before
// freeing, so that libmodbus neither closes it nor puts settings on it.
struct ModbusCloser {
  void operator()(modbus_t* ctx) const {
    modbus_set_socket(ctx, -1);
    modbus_free(ctx);
  }
};
struct MappingFreer {
  void operator()(modbus_mapping_t* m) const {
    // The input registers are the holding registers (see serveLine): freed once.
    if (m->tab_input_registers == m->tab_registers) m->tab_input_registers = nullptr;
    modbus_mapping_free(m);
  }
};

// libmodbus writes each reply straight to its descriptor. To change a reply
// or send it later, it is written into a pipe instead and taken back as bytes.
class ReplyRenderer {
 public:
  ReplyRenderer(modbus_t* ctx, int lineFd) : ctx_(ctx), lineFd_(lineFd) {
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
  }
  ~ReplyRenderer() {
    for (int fd : pipe_) {
      if (fd >= 0) close(fd);
    }
  }
  ReplyRenderer(const ReplyRenderer&) = delete;
  ReplyRenderer& operator=(const ReplyRenderer&) = delete;

  bool ok() const { return pipe_[0] >= 0; }
  void setLine(int lineFd) { lineFd_ = lineFd; }

  // The bytes `send` makes libmodbus write; empty when it writes nothing (a
  // broadcast) or fails.
  template <class F>
  Frame render(F&& send) {
    modbus_set_socket(ctx_, pipe_[1]);
    const int rc = send();
    modbus_set_socket(ctx_, lineFd_);
    Frame out(MODBUS_RTU_MAX_ADU_LENGTH + 8);
    const ssize_t n = read(pipe_[0], out.data(), out.size());
    out.resize(rc > 0 && n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  // A frame of our making (slave address first, no CRC), with a valid CRC.
  Frame raw(const Frame& body) {
    return render([&] { return modbus_send_raw_request(ctx_, body.data(), static_cast<int>(body.size())); });
  }

  // libmodbus takes the frame after a request for another slave address
  // than its own to be that slave's reply, and would swallow it. On this
  // line the drives answer such requests themselves, or nobody does: the
  // frame after it is the master's next request. libmodbus waits for that
  // reply on the empty pipe instead, gives up at once, and the line keeps
  // whatever it holds for the next receive.
  void forgetOtherSlavesReply() {
    std::uint32_t sec = 0, usec = 0;
    modbus_get_response_timeout(ctx_, &sec, &usec);
    modbus_set_response_timeout(ctx_, 0, 1);
    modbus_set_socket(ctx_, pipe_[0]);
    std::uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
    modbus_receive(ctx_, rsp);
    modbus_set_socket(ctx_, lineFd_);
    modbus_set_response_timeout(ctx_, sec, usec);
  }

 private:
  modbus_t* ctx_;
  int lineFd_;
  int pipe_[2] = {-1, -1};
};

Error writeAll(int fd, const Frame& f) {
  for (std::size_t done = 0; done < f.size();) {
    const ssize_t w = write(fd, f.data() + done, f.size() - done);
    if (w >= 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (errno != EINTR) return Error("write: " + errnoText(errno));
  }
  return Error();
}

std::uint16_t word(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Registers a request stored into, once libmodbus has acted on it.
std::vector<std::uint16_t> writtenRegisters(const std::uint8_t* req, int length) {
  std::vector<std::uint16_t> out;
  const auto range = [&](std::uint16_t first, std::uint16_t count) {
    for (std::uint32_t a = first; a < std::uint32_t{first} + count && a <= 0xFFFF; ++a) {
      out.push_back(static_cast<std::uint16_t>(a));
    }
  };
  if (length < 6) return out;
  switch (req[1]) {
    case 6:   // write single register: address, value
    case 22:  // mask write register: address, and mask, or mask
      range(word(req + 2), 1);
      break;
    case 16:  // write multiple registers: address, quantity, ...
      range(word(req + 2), word(req + 4));
      break;
    case 23:  // read/write registers: read address, read quantity, write address, write quantity
      if (length >= 10) range(word(req + 6), word(req + 8));
      break;
    default:
      break;
  }
  return out;
}

// How long a request is by the rules libmodbus reads requests with: eight
// bytes for the functions up to 6, and by the function and its byte count
// for the others libmodbus knows; four for one it reads no fields of. For a
// request libmodbus read whole but did not check (see serveLine).
int requestLength(const std::uint8_t* req) {
  switch (req[1]) {
    case 15:  // write multiple coils: address, quantity, byte count, data
    case 16:  // write multiple registers: likewise
      return 9 + req[6];
    case 22:  // mask write register: address, and mask, or mask
      return 10;
    case 23:  // read/write registers: read address, quantity, write address, quantity, byte count, data
      return 13 + req[10];
    default:
      return req[1] <= 6 ? 8 : 4;
  }
}

// Bytes on the line not yet read.
std::size_t pendingBytes(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Errors of modbus_receive after which the line is unusable, rather than one
// garbled or truncated frame.
bool lineBroken(int err) { return err == EBADF || err == EIO || err == ENXIO || err == ECONNRESET; }

bool is(const FaultRule* fault, FaultRule::Kind kind) { return fault != nullptr && fault->What == kind; }

// The reply to a request that the drive takes in (not lost on the way), with
// the fault applied; empty when none is due (a broadcast).
// The exception a drive of this kind gives a read of several registers, or 0.
unsigned blockRefusal(const LineSettings& s, const std::uint8_t* req, int length) {
  if (length < 6 || (req[1] != 3 && req[1] != 4)) return 0;
  const std::uint32_t first = word(req + 2), count = word(req + 4);
  if (count < 2) return 0;
  if (s.NoBlocks) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  for (std::uint16_t n : s.RefuseAcross) {
    if (n > first && n < first + count) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  }
  return 0;
}

// The exception a drive of a model refuses a register it does not have with,
// or 0. `known` marks the registers the model has.
unsigned addressRefusal(const std::vector<bool>& known, const std::uint8_t* req, int length) {
  if (known.empty() || length < 6 || (req[1] != 3 && req[1] != 4 && req[1] != 6)) return 0;
  const std::uint32_t first = word(req + 2), count = req[1] == 6 ? 1 : word(req + 4);
  for (std::uint32_t a = first; a < first + count && a <= 0xFFFF; ++a) {
    if (!known[a]) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  }
  return 0;
}

// The registers a drive of the layout's model has: its parameters (also with
// the EEPROM bit) and the registers of its descriptors.
std::vector<bool> knownRegisters(const DriveLayout& layout) {
  std::vector<bool> known(65536);
  for (std::size_t a = 0; a < 65536; ++a) {
    if (layout.IsParamAddress[a]) known[a] = known[a | 0x8000] = true;
    if (layout.IsDescriptorAddress[a]) known[a] = true;
  }
  return known;
}

// How the drive and the client hear each other.
enum class Hearing { kClear, kSilent, kGarbled };

bool speedCode(std::int32_t baud, speed_t* code) {
  static constexpr std::pair<std::int32_t, speed_t> kRates[] = {
      {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},      {19200, B19200},
      {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
      {921600, B921600}, {1000000, B1000000}};
  for (const auto& [bps, c] : kRates) {
    if (bps == baud) {
      *code = c;
      return true;
    }
  }
  return false;
}

// The parity the client asked for. A pseudo-terminal clears PARENB (and
// forces CS8) on every setting, but keeps PARODD and INPCK, which a port
// with parity sets: those tell the three apart.
char clientParity(const termios& t) {
  if ((t.c_cflag & PARODD) != 0) return 'O';
  return (t.c_iflag & INPCK) != 0 ? 'E' : 'N';
}

// Compares the drive's own settings with the ones the client put on the
// pseudo-terminal (read on the master side, which reports the slave's).
Hearing hearing(int lineFd, const LineShape& line, char* client) {
  termios t{};
  if (tcgetattr(lineFd, &t) != 0) return Hearing::kClear;
  speed_t code = 0;
  if (!speedCode(line.Baud, &code) || cfgetospeed(&t) != code) return Hearing::kSilent;
  *client = clientParity(t);
  return *client == line.Parity ? Hearing::kClear : Hearing::kGarbled;
}

// The reply as a client with parity `client` receives it from a drive that
// sends with parity `drive`: the bit after the data bits is the drive's
// parity bit, or its stop bit (1) when it sends none; where the client wants
// another bit there (its own parity bit, or a stop bit), its port delivers 0.
Frame garble(Frame reply, char drive, char client) {
  const auto slotBit = [](char parity, std::uint8_t b) {
    const int odd = std::popcount(b) & 1;
    return parity == 'N' ? 1 : parity == 'E' ? odd : 1 - odd;
  };
  for (std::uint8_t& b : reply) {
    if (slotBit(drive, b) != slotBit(client, b)) b = 0;
  }
  return reply;
}

Frame answer(modbus_t* ctx, modbus_mapping_t* map, Drive& drive, ReplyRenderer& renderer, const std::uint8_t* req,
             int length, const FaultRule* fault) {
  Frame reply;
  if (is(fault, FaultRule::Kind::kException)) {
    // A drive that refuses a request does not act on it either.
    const auto code = static_cast<unsigned>(fault->Arg);
    if (code < MODBUS_EXCEPTION_MAX) {
      return renderer.render([&] { return modbus_reply_exception(ctx, req, code); });
    }
    // libmodbus only sends the codes it knows; a master must cope with others.
    return renderer.raw({req[0], static_cast<std::uint8_t>(req[1] | 0x80), static_cast<std::uint8_t>(code)});
  }
  if (is(fault, FaultRule::Kind::kEcho)) {
    const std::uint16_t address = word(req + 2);
    map->tab_registers[address] = word(req + 4);
    drive.written(address);
    const auto v = static_cast<std::uint16_t>(fault->Arg);
    return renderer.raw(
        {req[0], req[1], req[2], req[3], static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)});
  }

  if (is(fault, FaultRule::Kind::kNoStore)) {
    // A drive that acknowledges a write and keeps its old value all the same.
    const std::uint16_t address = word(req + 2);
    const std::uint16_t kept = map->tab_registers[address];
    reply = renderer.render([&] { return modbus_reply(ctx, req, length, map); });
    map->tab_registers[address] = kept;
    return reply;
  }
  reply = renderer.render([&] { return modbus_reply(ctx, req, length, map); });
  const bool refused = reply.size() >= 2 && (reply[1] & 0x80) != 0;
  if (!refused) {
    for (std::uint16_t a : writtenRegisters(req, length)) drive.written(a);
  }
  if (fault == nullptr || reply.size() < 4) return reply;

  Frame body(reply.begin(), reply.end() - 2);  // without the CRC
  switch (fault->What) {
    case FaultRule::Kind::kSlave:
      body[0] = static_cast<std::uint8_t>((body[0] + 1) & 0xFF);
      return renderer.raw(body);
    case FaultRule::Kind::kCrc:
      // The CRC travels low byte first: this spoils its high byte.
      reply.back() ^= 0xFF;
      return reply;
    case FaultRule::Kind::kCount:
      if (body[1] != 3) return reply;
      body[2] = static_cast<std::uint8_t>(fault->Arg);
      return renderer.raw(body);
    case FaultRule::Kind::kShort:
      reply.resize(3);
      return reply;
    default:
      return reply;
  }
}

// A drive on the line as the loop keeps it.
struct Slave {
  int Id = 0;
  std::unique_ptr<modbus_mapping_t, MappingFreer> Map;  // its registers
  std::unique_ptr<Drive> Sim;                            // acting on them
  std::vector<bool> Known;     // the registers its model has; empty: any
  std::uint64_t Received = 0;  // requests it heard, broadcasts included
  // Bytes that were on the line when its busy reply went out: the requests
  // in them came while it was not listening, and it hears none of them.
  std::size_t DeafBytes = 0;
  Drive::Clock::time_point SilentUntil{};  // it answers nothing before this

  std::string tag() const { return "drive " + std::to_string(Id) + ":"; }
};

}  // namespace

Error serveLine(int lineFd, const std::string& device, const LineSettings& s, std::vector<DriveOnLine> drives,
                const volatile std::sig_atomic_t* stop) {
  assert(!drives.empty());
  std::unique_ptr<modbus_t, ModbusCloser> ctx(
      modbus_new_rtu(device.c_str(), s.Line.Baud, s.Line.Parity, s.Line.DataBits, s.Line.StopBits));
  if (!ctx) return modbusError("modbus_new_rtu");
  // libmodbus checks the requests for one slave address, the first drive's;
  // those for any other it reads whole and leaves to us unchecked.
  if (modbus_set_slave(ctx.get(), drives.front().SlaveId) != 0) return modbusError("slave id");
  // A request crosses the line in one piece; a gap this long inside a frame
  // means the rest is not coming.
  modbus_set_byte_timeout(ctx.get(), 0, 100'000);
  // No modbus_connect: the device libmodbus would open is the clients' end.
  // It works on the master side of the pseudo-terminal instead, which needs
  // no terminal settings.
  if (modbus_set_socket(ctx.get(), lineFd) != 0) return modbusError("line " + device);
  int fd = lineFd;

  std::vector<Slave> slaves;
  for (DriveOnLine& d : drives) {
    Slave slave;
    slave.Id = d.SlaveId;
    slave.Map.reset(modbus_mapping_new(0, 0, 65536, 0));
    if (!slave.Map) return modbusError("modbus_mapping_new");
    // Drives answer function 4 from the same registers as function 3, as
    // most inverters do: one table, read either way.
    slave.Map->nb_input_registers = slave.Map->nb_registers;
    slave.Map->tab_input_registers = slave.Map->tab_registers;
    if (s.StrictAddresses) slave.Known = knownRegisters(d.Layout);
    d.Settings.SlaveId = d.SlaveId;
    slave.Sim = std::make_unique<Drive>(std::move(d.Layout), d.Settings,
                                        std::span<std::uint16_t, 65536>(slave.Map->tab_registers, 65536),
                                        Drive::Clock::now());
    slaves.push_back(std::move(slave));
  }
  const auto find = [&](int id) -> Slave* {
    for (Slave& slave : slaves) {
      if (slave.Id == id) return &slave;
    }
    return nullptr;
  };

  ReplyRenderer renderer(ctx.get(), fd);
  if (!renderer.ok()) return Error("pipe: " + errnoText(errno));
  if (s.Ready) {
    if (Error err = s.Ready()) return err;
  }

  while (!*stop) {
    for (Slave& slave : slaves) slave.Sim->advance(Drive::Clock::now());
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval tick{0, 100'000};  // the drives' time moves on at least this often
    const int ready = select(fd + 1, &readable, nullptr, nullptr, &tick);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error("select: " + errnoText(errno));
    }
    if (ready == 0) continue;

    std::uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
    const int n = modbus_receive(ctx.get(), req);
    const timespec arrived = monotonicNow();
    if (n < 0) {
      const int err = errno;
      if (lineBroken(err)) return modbusError("receive");
      if (s.Verbose) logPrint("request dropped:", modbus_strerror(err));
      modbus_flush(ctx.get());
      for (Slave& slave : slaves) slave.DeafBytes = 0;  // flushed with the rest
      continue;
    }
    // libmodbus answers 0 for a request to another slave address than the
    // first drive's: the whole frame is in `req`, its CRC unchecked.
    const bool unchecked = n == 0;
    if (unchecked) renderer.forgetOtherSlavesReply();
    // libmodbus refuses a frame longer than its buffer, so an unchecked one fits.
    const int length = unchecked ? std::min(requestLength(req), MODBUS_RTU_MAX_ADU_LENGTH) : n;
    const auto size = static_cast<std::size_t>(length);
    std::vector<bool> deaf;  // by drive: the request came while it was busy
    for (Slave& slave : slaves) {
      deaf.push_back(slave.DeafBytes > 0);
      slave.DeafBytes -= std::min(slave.DeafBytes, size);
    }
    if (s.AdapterEcho) {
      if (Error err = writeAll(fd, Frame(req, req + length))) return err;
    }
    char client = s.Line.Parity;
    const Hearing heard = s.LineCheck ? hearing(fd, s.Line, &client) : Hearing::kClear;
    if (heard == Hearing::kSilent) {
      if (s.Verbose) logPrint("request not understood: the line is set to another speed");
      continue;
    }
    const auto now = Drive::Clock::now();

    if (req[0] == 0) {
      // A broadcast: every drive that hears it acts on it, none answers.
      for (std::size_t i = 0; i < slaves.size(); ++i) {
        Slave& d = slaves[i];
        if (deaf[i]) continue;
        ++d.Received;
        if (now < d.SilentUntil) continue;
        d.Sim->advance(now);
        if (s.Verbose) logPrint(d.tag(), "broadcast " + std::to_string(d.Received) + ":", hex(req, size));
        if (addressRefusal(d.Known, req, length) == 0) answer(ctx.get(), d.Map.get(), *d.Sim, renderer, req, length, nullptr);
      }
      continue;
    }

    Slave* to = find(req[0]);
    if (to == nullptr) {
      if (s.Verbose) logPrint("request for slave " + std::to_string(req[0]) + " ignored: no drive has that address");
      continue;
    }
    Slave& d = *to;
    if (unchecked && modbus::crc16(req, size) != 0) {
      if (s.Verbose) logPrint(d.tag(), "request dropped: bad CRC");
      continue;
    }
    if (deaf[static_cast<std::size_t>(&d - slaves.data())]) {
      if (s.Verbose) logPrint(d.tag(), "request unheard while busy:", hex(req, size));
      continue;
    }
    ++d.Received;
    if (s.Verbose) logPrint(d.tag(), "request " + std::to_string(d.Received) + ":", hex(req, size));
    if (now < d.SilentUntil) {
      if (s.Verbose) logPrint(d.tag(), "silent");
      continue;
    }
    const FaultRule* fault = matchFault(s.Faults, viewRequest(req, length, d.Received));
    d.Sim->advance(now);

    if (is(fault, FaultRule::Kind::kNoReply)) {
      // As if the request never reached the drive: nothing is acted on.
      if (s.Verbose) logPrint(d.tag(), "no reply:", fault->Text);
      continue;
    }
    if (is(fault, FaultRule::Kind::kSilent)) {
      d.SilentUntil = now + std::chrono::milliseconds(fault->Arg);
      if (s.Verbose) logPrint(d.tag(), "silent for " + std::to_string(fault->Arg) + " ms:", fault->Text);
      continue;
    }
    if (is(fault, FaultRule::Kind::kVanish)) {
      if (!s.Replug) return Error("vanish: this line cannot be replugged");
      if (s.Verbose) logPrint(d.tag(), "the line vanishes:", fault->Text);
      Result<LineEnd> line = s.Replug(std::chrono::milliseconds(fault->Arg));
      if (!line) return line.error();
      if (*stop) break;
      fd = line->Fd;
      modbus_set_socket(ctx.get(), fd);
      renderer.setLine(fd);
      for (Slave& slave : slaves) slave.DeafBytes = 0;
      if (s.Verbose) logPrint("back on", line->Device);
      continue;
    }

    unsigned refusal = fault == nullptr ? addressRefusal(d.Known, req, length) : 0;
    if (refusal == 0 && fault == nullptr) refusal = blockRefusal(s, req, length);
    Frame reply = refusal != 0 ? renderer.render([&] { return modbus_reply_exception(ctx.get(), req, refusal); })
                               : answer(ctx.get(), d.Map.get(), *d.Sim, renderer, req, length, fault);
    if (reply.empty()) continue;
    if (heard == Hearing::kGarbled) reply = garble(reply, s.Line.Parity, client);

    std::int64_t hold = 0;
    if (s.LineSpeed) hold += replyHoldNanos(s.Line, length, static_cast<int>(reply.size()));
    if (is(fault, FaultRule::Kind::kDelay)) hold += fault->Arg * 1'000'000;
    if (is(fault, FaultRule::Kind::kLate) || is(fault, FaultRule::Kind::kBusy)) {
      hold += (s.MasterTimeoutMs + fault->Arg) * 1'000'000;
    }
    if (hold > 0) sleepUntil(later(arrived, hold), stop);
    if (*stop) break;
    if (is(fault, FaultRule::Kind::kBusy)) {
      // Deaf while the answer was pending: the requests that came meanwhile
      // are lost to this drive, not to the others on the line.
      d.DeafBytes = pendingBytes(fd);
      if (s.Verbose && d.DeafBytes > 0) logPrint(d.tag(), "busy: " + std::to_string(d.DeafBytes) + " bytes unheard");
    }
    if (Error err = writeAll(fd, reply)) return err;
    if (is(fault, FaultRule::Kind::kDouble)) {
      // The copy's gap counts from the end of the first reply on the wire.
      std::int64_t gap = fault->Arg * 1'000'000;
      if (s.LineSpeed) gap += characterNanos(s.Line) * static_cast<std::int64_t>(reply.size());
      sleepUntil(later(monotonicNow(), gap), stop);
      if (*stop) break;
      if (Error err = writeAll(fd, reply)) return err;
    }
    if (s.Verbose) {
      logPrint(d.tag(), "reply: " + hex(reply.data(), reply.size()) + (fault ? " (" + fault->Text + ")" : std::string()));
    }
  }
  return Error();
}
