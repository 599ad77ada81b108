// SPDX-License-Identifier: MIT
// The display program, virazodi: the key handler and its table; the event
// loop; the watch for a receiver that sends nothing; the X failures. Its
// tuning record is in app/app.h; what it shares with the other front ends is
// in session/session.h.
#pragma once

#include <X11/Xlib.h>

#include "app/app.h"
#include "session/session.h"

// The stream's consumer in the display program: every completed transfer
// goes to the frame parser, which draws; `user` is the tuning_state.
void callback(libusb_transfer *transfer, void *user);

// Tuning control. set_freq sends the command for freq and gives whether the
// receiver took it; one it did not take is said in one line on standard
// error, and freq goes back to `was` (the key handler's frequency before
// the key: the receiver's once a command was taken); with `was` null (the
// first command) it stays.
bool set_freq(tuning_state *tuning, const double *was = nullptr);
void tipka(tuning_state *tuning, XEvent event);

// The watch for a receiver that sends nothing.
struct sample_watch {
  double armed_at;  // monotonic seconds just before the first submission; < 0: unarmed
  bool seen;        // a completion carried stream bytes
  bool shown;       // the hint was given
};
// Pure: whether the no-sample hint is due at `now` after a completion of
// `actual_length` bytes: only once, only when armed, and only while no
// completion has carried more than the bridge's status bytes.
bool no_sample_hint_due(sample_watch *w, double now, int actual_length);
// Arms the watch; main calls it just before submitting the pool.
void arm_sample_watch();
// From every completion: gives the hint (stderr line and window text) when due.
void watch_samples(int actual_length);

// Services the session and the display until quit is set (returns 0), an X
// failure ends the run (its line, returns 1) or every transfer has left the
// pool (stops with status 1). A key, button or expose event is taken per
// pass, beside it the window manager's close request and the window's end;
// a close request or a stop signal sets quit.
int event_loop(tuning_state *tuning, stream_session *session);

// X failures (app/x_failures.cpp), installed before the window opens: an X
// error is noted for the loop, whose run then ends with its line ("The
// window was destroyed by another program" when it hit the window); a broken
// connection prints "The X server went away: the program stops" and ends
// the process with status 1.
void catch_x_failures();
const char *x_failure();  // null while none happened
// The window's DestroyNotify, seen by the loop: another program destroyed it.
void note_window_destroyed();
