// Torvenix: configuration and control of frequency inverters over Modbus RTU.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/log.h"
#include "startup/flags.h"
#include "startup/options.h"
#include "startup/run.h"

// Exit status 2 means a parse error or a refused line setting, reported before any configuration
// or log is touched. Help exits with 0, and otherwise the status is whatever Run stores.
int main(int argc, char** argv) {
  InvocationPath = argc > 0 ? argv[0] : "torvenix";
  loadKeySetting();

  Flags flags;
  OptionSet options(InvocationPath);
  registerFlags(options, flags);
  // argv[0] is left out of the parsed arguments; with argc 0 the range is empty.
  const OptionSet::Parsed parsed = options.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.Status == OptionSet::Outcome::kHelp) {
    std::fputs(options.usage().c_str(), stderr);
    return 0;
  }
  if (parsed.Status == OptionSet::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.ErrorText.c_str(), options.usage().c_str());
    return 2;
  }
  // A value the parser took and the line cannot: refused before anything runs.
  if (Error err = checkLineFlags(&flags)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 2;
  }
  const char* extdata = std::getenv("EXTDATA");
  // Only the exact text "true" turns this on; "1" or "TRUE" leave it false.
  flags.UseExtData = extdata != nullptr && std::strcmp(extdata, "true") == 0;

  int status = 0;
  // An error from Run is printed to standard output, but the exit status is still the one Run
  // stored, which can be 0.
  if (Error err = Run(flags, &status)) writeStdout(err.describe());
  return status;
}
