// The program's SQLite file ("torvenix.db" beside the configuration): the
// audit trail of writes, the parameter snapshots and the fault history. Opening it creates it
// (mode 0600: it records who wrote what), switches it to WAL so that readers
// never wait for the writer, and moves a damaged file aside so that work goes
// on with a new one. A connection waits kStoreBusyMs for a lock that another
// connection or program holds before its call fails.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

inline constexpr const char* kStoreFile = "torvenix.db";
inline constexpr int kStoreBusyMs = 3000;

// One connection to the store, used by one task at a time.
class StoreDb {
 public:
  // Opens (and creates, when `create` is set) the file and its tables. A file
  // that is not a database or fails its check is renamed to
  // "NAME.corrupt-YYYYMMDD-HHMMSS" with one log line, and a new one is
  // started. Errors are "база данных: ..." texts.
  static Result<std::unique_ptr<StoreDb>> open(const std::string& path, bool create);

  ~StoreDb();
  StoreDb(const StoreDb&) = delete;
  StoreDb& operator=(const StoreDb&) = delete;

  sqlite3* handle() { return db_; }

  // Runs statements that return nothing.
  Error exec(const char* sql);

  // Folds the write-ahead log into the main file and empties it, so that
  // the file alone holds everything committed: before the program ends.
  Error checkpoint();

  // The error of the connection's last failed call, as the store reports it.
  Error lastError(std::string_view what);

 private:
  explicit StoreDb(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// A prepared statement, finalised when it goes.
class StoreStatement {
 public:
  StoreStatement(StoreDb& db, const char* sql);
  ~StoreStatement();
  StoreStatement(const StoreStatement&) = delete;
  StoreStatement& operator=(const StoreStatement&) = delete;

  bool ok() const { return st_ != nullptr; }
  // Binds by position, from 1; an empty optional binds NULL.
  void bind(int i, std::int64_t v);
  void bind(int i, const std::string& v);
  void bind(int i, const std::optional<std::int64_t>& v);
  void bind(int i, const std::optional<std::string>& v);
  void bindBlob(int i, std::string_view v);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  void reset();

  std::int64_t integer(int column);
  std::optional<std::int64_t> optionalInteger(int column);
  std::string text(int column);
  std::optional<std::string> optionalText(int column);
  std::string blob(int column);

 private:
  sqlite3_stmt* st_ = nullptr;
};

// The connection of a store that opens on its first use, after a failed
// transaction afresh, and not at all after close(). It has no lock of its
// own: its owner's leaf lock guards it, and every call REQUIRES it.
class LazyStoreDb {
 public:
  explicit LazyStoreDb(std::string path) : path_(std::move(path)) {}

  // The open connection, opening it first when there is none; refused once
  // closed.
  Result<StoreDb*> get();
  // Rolls back what a failed transaction began and drops the connection, so
  // that the next call opens it afresh; returns the connection's error.
  Error fail(std::string_view what);
  // Checkpoints and closes; later calls to get() are refused.
  void close();

 private:
  const std::string path_;
  std::unique_ptr<StoreDb> db_;
  bool closed_ = false;
};
