// A command-line option parser with the conventions engineers know from the
// platform's standard tools: "-name" or "--name"; a value as the next argument
// or after "="; a boolean given alone means true and takes a value only after
// "="; parsing stops at the first argument that is not an option, and "--"
// ends the options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class OptionSet {
 public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // Each adder sets *target to the default, which the usage text shows.
  void addString(std::string name, std::string* target, std::string defaultValue, std::string help);
  void addInt(std::string name, std::int32_t* target, std::int32_t defaultValue, std::string help);
  void addBool(std::string name, bool* target, bool defaultValue, std::string help);
  // A number with no default: *target stays empty unless the option is
  // given, so that every value given, 0 too, can be told from none.
  void addInt(std::string name, std::optional<std::int32_t>* target, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  struct Parsed {
    Outcome Status = Outcome::kOk;
    std::string ErrorText;           // for kError: what was wrong
    std::vector<std::string> Rest;   // arguments after the options
  };

  // Parses the arguments after the program name into the targets.
  Parsed parse(const std::vector<std::string>& args);

  // "Usage of PROGRAM:" and every option in alphabetical order, each with its
  // value kind, its help text and its default where that is not empty, 0 or
  // false.
  std::string usage() const;

 private:
  enum class Kind { kString, kInt, kOptionalInt, kBool };
  struct Option {
    std::string Name;
    Kind Type;
    void* Target;
    std::string Default;  // as text
    std::string Help;
  };

  Option* find(const std::string& name);
  std::string set(Option& o, const std::string& value);  // empty when set

  std::string program_;
  std::vector<Option> options_;
};
