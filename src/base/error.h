// Errors are values: an operation returns an Error (or a Result holding its
// value) carrying the system's text, which callers log, print or send on
// unchanged.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

// What kind of failure an error is, for code that must tell failures apart.
// The text is what people read and may change without changing what the
// code does; the kind is what the code asks.
enum class ErrorKind {
  kOther,         // nothing a caller tells apart
  kTimeout,       // the drive did not answer within the response time-out
  kBadReply,      // what came was no answer to the request: damaged, another slave's, stale, malformed
  kException,     // the drive answered, and refused: a Modbus exception
  kNotConnected,  // no link to use: never opened, or closed
  kLineTaken,     // another operation holds the line for itself
  kIo,            // the port: open, write or wait failed, or the device is gone
  kReadOnly,      // the write policy refused a write to a read-only parameter
  kOutOfRange,    // the write policy refused a value outside its limits
  kNotKept,       // the drive took a write and holds another value: read back, it differs
  kNotFound,      // a kept record asked for by its id is not there
  kBusy,          // an operation that runs one at a time is running already
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : failed_(true), kind_(kind), text_(std::move(text)) {}
  // A refusal of the drive's (kException) with the exception code it sent,
  // so that a caller can pass the code on as it came.
  Error(ErrorKind kind, std::string text, int exceptionCode)
      : failed_(true), kind_(kind), text_(std::move(text)), exceptionCode_(exceptionCode) {}

  // True when this is an error, so that `if (err)` reads as "if it failed".
  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }
  // kOther for no error.
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return failed_ && kind_ == kind; }
  // The Modbus exception code of a kException error; 0 when none was given.
  int exceptionCode() const { return exceptionCode_; }

  // The error in structured form, naming its type and fields, for the
  // entry point's print of an error that ends the run.
  std::string describe() const;

 private:
  bool failed_ = false;
  ErrorKind kind_ = ErrorKind::kOther;
  std::string text_;
  int exceptionCode_ = 0;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error err) : v_(std::move(err)) { assert(std::get<Error>(v_)); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(v_);
  }
  T& value() { return std::get<T>(v_); }
  const T& value() const { return std::get<T>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};
