// SPDX-License-Identifier: MIT
// xkey DISPLAY window-name keysym [timeout-ms]
// Waits for the window of that title, gives it the focus and presses and
// releases the key through XTEST: how the scripts end a program run under
// Xvfb (valgrind, soak), as a user would with q.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

#include "support/proc.h"

int main(int argc, char **argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: xkey DISPLAY window-name keysym [timeout-ms]\n");
    return 2;
  }
  KeySym sym = XStringToKeysym(argv[3]);
  if (sym == NoSymbol) {
    fprintf(stderr, "xkey: no keysym named \"%s\"\n", argv[3]);
    return 2;
  }
  int timeout_ms = argc == 5 ? atoi(argv[4]) : 10000;
  Display *d = nullptr;
  Window w = vz_test::tool_window("xkey", argv[1], argv[2], timeout_ms, &d);
  if (!w) return 1;
  bool ok = vz_test::press_key(d, w, sym);
  XCloseDisplay(d);
  if (!ok) fprintf(stderr, "xkey: cannot press \"%s\" (no XTEST, or no key gives it)\n", argv[3]);
  return ok ? 0 : 1;
}
