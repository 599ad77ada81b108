// SPDX-License-Identifier: MIT
// The stop line of a program that cannot go on, with its hint.
#include "session/session.h"

#include <cstdio>
#include <cstdlib>

void stop_line(const char *why) { say("%s: the program stops\n", why); }

void stop_program(const char *why, const char *hint) {
  stop_line(why);
  if (hint != nullptr) {
    // After the stop line also where stdout is a pipe.
    fflush(stdout);
    say_error("%s", hint);
  }
  exit(1);
}
