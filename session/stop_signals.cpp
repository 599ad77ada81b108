// SPDX-License-Identifier: MIT
// Ctrl-C and SIGTERM as a request to end the run, seen by a loop that waits in
// bounded steps: the run then ends as a quit key ends it, and standard output
// is flushed at the exit instead of lost with a killed process.
#include "session/session.h"

#include <csignal>

namespace {

volatile sig_atomic_t stop_asked = 0;

// Only the note: whatever else ending needs runs in the loop.
void note_stop(int) { stop_asked = 1; }

}  // namespace

void catch_stop_signals() {
  struct sigaction action = {};
  action.sa_handler = note_stop;
  sigemptyset(&action.sa_mask);
  // Restarted, so that a signal arriving during a write of the console does
  // not make it fail; the loop's waits return early or end within their bound.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stop_signalled() { return stop_asked != 0; }
