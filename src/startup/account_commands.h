// The console's account commands: -useradd NAME -role ROLE, -userdel NAME and
// -users. They change or show "web"."users" of the configuration file and
// nothing else: no line is opened and no server started.
#pragma once

#include <string>

#include "base/error.h"
#include "startup/flags.h"

struct Config;

// True when the options ask for an account command.
bool accountCommandAsked(const Flags& f);

// The new password: from a terminal, typed twice without echo; from
// anything else, one line (its end of line dropped). Fails on an empty
// password, two that differ, or a read error.
Result<std::string> readNewPassword(int fd);

// Runs the command the options ask for on the loaded record and, for a
// change, saves it to `filename`; what the user should see goes to *out.
// The record stays as it was when the command fails.
Error runAccountCommand(Config& c, const Flags& f, const std::string& filename, std::string* out);
