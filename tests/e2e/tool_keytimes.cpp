// SPDX-License-Identifier: MIT
// e2e_keytimes DISPLAY window-name COUNT GAP_MIN_MS GAP_MAX_MS
// Presses Right and Left in turn, COUNT times, through XTEST in the window of
// that title, GAP_MIN_MS to GAP_MAX_MS apart (a fixed pseudo-random
// sequence, so the presses fall at every phase of the program's loop), and
// prints for each press the CLOCK_MONOTONIC time in seconds at which it
// was sent. tests/e2e/measure sets these against the times of
// the tuning commands in the emulator's exchange log, which counts from the
// same clock.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "support/proc.h"

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: e2e_keytimes DISPLAY window-name COUNT GAP_MIN_MS GAP_MAX_MS\n");
    return 2;
  }
  int count = atoi(argv[3]), gap_min = atoi(argv[4]), gap_max = atoi(argv[5]);
  if (count < 1 || gap_min < 0 || gap_max < gap_min) {
    fprintf(stderr, "e2e_keytimes: COUNT >= 1 and 0 <= GAP_MIN_MS <= GAP_MAX_MS\n");
    return 2;
  }
  Display *d = nullptr;
  Window w = vz_test::tool_window("e2e_keytimes", argv[1], argv[2], 10000, &d);
  if (!w) return 1;
  unsigned state = 12345;
  for (int i = 0; i < count; i++) {
    state = state * 1103515245u + 12345u;
    int gap = gap_min + static_cast<int>((state >> 16) % static_cast<unsigned>(gap_max - gap_min + 1));
    timespec pause = {gap / 1000, (gap % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
    // Taken before the press: the latency measured from it includes the
    // press's own round trip to the server, never less than the program took.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!vz_test::press_key(d, w, i % 2 == 0 ? XK_Right : XK_Left)) {
      fprintf(stderr, "e2e_keytimes: cannot press keys (no XTEST?)\n");
      XCloseDisplay(d);
      return 1;
    }
    printf("%.6f\n", static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9);
    fflush(stdout);
  }
  XCloseDisplay(d);
  return 0;
}
