// Errors are values: an operation returns an Error (or a Result holding its
// value) carrying the system's text, which callers log, print or send on
// unchanged.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  // True when this is an error, so that `if (err)` reads as "if it failed".
  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

  // The error in structured form, naming its type and fields, for the
  // entry point's print of an error that ends the run.
  std::string describe() const;

 private:
  bool failed_ = false;
  std::string text_;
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
