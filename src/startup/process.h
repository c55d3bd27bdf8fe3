// What the run sequence needs of the operating system: the program's own
// directory, the browser, and the signals that end a serving run.
#pragma once

#include <string>

#include "base/error.h"

// Changes into the directory of the program's invocation path and returns the
// resulting current directory.
Result<std::string> enterProgramDirectory(const std::string& argv0);

// Starts "xdg-open URL" without waiting for it; reports only whether it could
// be started. The child is reaped when it ends, so none is left a zombie.
Error openBrowser(const std::string& url);

// True when a graphical session runs, one that a browser can open in:
// DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool desktopSession();

// Takes over SIGINT and SIGTERM: from now on they no longer end the process;
// the first one is kept for waitForKillOrCtrlC, later ones are absorbed for
// the rest of the process's life.
void watchKillOrCtrlC();

// Blocks until SIGINT or SIGTERM arrives (or has arrived since
// watchKillOrCtrlC), taking the signals over first if that was not done.
void waitForKillOrCtrlC();
