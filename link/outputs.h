// SPDX-License-Identifier: MIT
// What virazodi-link checks before it opens anything: that its outputs are
// neither its inputs nor each other, that a recording of an earlier run is
// replaced only when the user asks, and that a recording's name can be
// written as the JSON text its files hold.
#pragma once

#include "link/options.h"

// True when the run may write its files; otherwise false after one line on
// standard error (the run ends with status 2).
bool outputs_acceptable(const link_options &opts);
