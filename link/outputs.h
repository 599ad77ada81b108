// SPDX-License-Identifier: MIT
// What virazodi-link checks before it opens anything: that its outputs are
// neither its inputs nor each other, that a recording of an earlier run is
// replaced only when the user asks, that a recording's name can be written
// as the JSON text its files hold, and that no other program streams from
// the receiver when the FPGA is to be loaded.
#pragma once

#include "session/options.h"

// True when the run may write its files; otherwise false after one line on
// standard error (the run ends with status 2).
bool outputs_acceptable(const options &opts);

// Channel A of the bridge (`serial`, or the first on the bus) is claimed by
// another program. False also when there is no bridge or it cannot be
// opened: the stages that follow say so.
bool channel_a_held(const char *serial);
