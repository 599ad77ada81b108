// SPDX-License-Identifier: MIT
// X failures as one line each, in place of Xlib's own reports. A protocol
// error (mostly the window destroyed by another program while the program
// draws into it) ends the run at the loop's next pass; a connection that
// breaks (the server gone) ends the process at once, since Xlib cannot go
// on after it. Both with status 1 and the console written out.
#include "app/virazodi.h"
#include "display/display.h"
#include "session/session.h"

#include <cstdio>

namespace {

char failure[160];
bool failed = false;

// Called by Xlib while it reads the connection; it must not send requests.
int on_error(Display *display, XErrorEvent *e) {
  if (failed) return 0;  // the first says it; the rest follow from it
  failed = true;
  if ((e->error_code == BadWindow || e->error_code == BadDrawable) && e->resourceid == win) {
    snprintf(failure, sizeof failure, "The window was destroyed by another program");
  } else {
    char text[96] = "";
    XGetErrorText(display, e->error_code, text, sizeof text);
    snprintf(failure, sizeof failure, "The X server refused a request (%s, request %d)", text,
             int(e->request_code));
  }
  return 0;
}

int on_io_error(Display *) { stop_program("The X server went away"); }

}  // namespace

void catch_x_failures() {
  XSetErrorHandler(on_error);
  XSetIOErrorHandler(on_io_error);
}

const char *x_failure() { return failed ? failure : nullptr; }

void note_window_destroyed() {
  if (failed) return;
  failed = true;
  snprintf(failure, sizeof failure, "The window was destroyed by another program");
}
