#include "drive/connection.h"

#include "base/globals.h"
#include "base/log.h"
#include "config/config.h"
#include "link/modbus_master.h"

Error connectInverter(Config& c) {
  std::lock_guard<std::mutex> recordLock(c.Mu);
  std::lock_guard<FairMutex> busLock(mu);
  if (c.Emulate) {
    c.Connected = true;
    c.OpenError_.clear();
    return Error();
  }
  if (!c.LineTaken_.empty()) return Error(ErrorKind::kLineTaken, c.LineTaken_);
  HandlerSettings s;
  s.Line = SerialSettings{c.Mb.Port, c.Mb.BaudRate, c.Mb.DataBits, c.Mb.Parity, c.Mb.StopBits};
  s.SlaveId = c.Mb.SlaveID;
  s.Timeout = std::chrono::nanoseconds(c.Mb.Timeout);
  s.IdleTimeout = c.Mb.IdleTimeout;
  auto handler = std::make_shared<ModbusHandler>(s);

  logPrint("параметры соединения");
  logPrint(handler->describe());
  logPrint("соединение с портом", c.Mb.Port);
  // The earlier port is closed first: two handles on one line would each take
  // the other's replies, and its closing would put back terminal settings
  // over the new ones. Should the new port fail to open, the earlier handler
  // stays in use and opens its port again with its next transaction.
  if (c.Mb.Handler) c.Mb.Handler->close();
  if (Error err = handler->open()) {
    c.OpenError_ = err.text();
    return err;
  }

  c.Mb.Handler = handler;
  c.Client = std::make_shared<ModbusClient>(handler);
  c.Connected = true;
  c.OpenError_.clear();
  c.PortFailed_ = false;  // a new port: nothing has failed on it yet
  return Error();
}

Error disconnectInverter(Config& c) {
  std::lock_guard<std::mutex> recordLock(c.Mu);
  std::lock_guard<FairMutex> busLock(mu);
  if (!c.Connected) return Error();
  if (c.Emulate) {
    c.Connected = false;
    return Error();
  }
  if (!c.Mb.Handler) {
    // "connected" came from the configuration file: no link of this run to close.
    c.Connected = false;
    return Error();
  }
  logPrint("отключение от порта", c.Mb.Port);
  if (Error err = c.Mb.Handler->close()) {
    logPrint("ошибка при отключении от порта.", err);
    return err;
  }
  c.Connected = false;
  return Error();
}

LinkStatsSnapshot linkStats(Config& c) {
  std::shared_ptr<ModbusHandler> handler;
  {
    std::lock_guard<std::mutex> recordLock(c.Mu);
    if (c.Emulate) return LinkStatsSnapshot();
    handler = c.Mb.Handler;
  }
  return handler ? handler->stats().snapshot() : LinkStatsSnapshot();
}

bool supportedBaudRate(std::int32_t baud) {
  // The port takes 0 for its default speed; as a speed asked for it is none.
  return baud > 0 && !checkSerialSettings(SerialSettings{"", baud, 8, "N", 1});
}

LinkState linkState(Config& c) {
  LinkState s;
  std::shared_ptr<ModbusHandler> handler;
  bool connected;
  {
    std::lock_guard<std::mutex> recordLock(c.Mu);
    s.OpenError = c.OpenError_;
    if (c.Emulate) return s;
    handler = c.Mb.Handler;
    connected = c.Connected;
  }
  if (!handler) return s;
  s.Stats = handler->stats().snapshot();
  // The mark is set just after the figures are: a transaction that got
  // through since shows as answering, and the stale mark is not believed.
  if (connected && c.PortFailed_ && s.Stats.Answering == false) s.PortFault = s.Stats.LastError;
  return s;
}

void noteTransaction(Config& c, const Error& err) { c.PortFailed_ = err.is(ErrorKind::kIo); }
