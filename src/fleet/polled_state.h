// A drive's state as the background poller last found it, in the form the
// metrics and the broker report: those who report a line of drives then add
// nothing of their own to the line.
#pragma once

#include "config/config.h"
#include "drive/drive.h"
#include "drive/drive_state.h"

// Connected only while the line is open and the drive has been polled;
// "error" the last failed poll's, or empty. Takes Mu to copy the link's
// state; never touches the line.
DriveState polledState(Config& c, const Drive& d);
