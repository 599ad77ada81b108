// SPDX-License-Identifier: MIT
// The display program, virazodi: the tuning record shared by start-up, the
// key handler, the stream's consumer and the frequency labels; the key
// handler and its table; the event loop; the watch for a receiver that
// sends nothing. What it shares with the other front ends is in
// app/session.h.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "app/session.h"

struct tuning_state {
  double freq;                   // centre frequency in Hz, 0 ... 32 MHz
  double fref;                   // reference clock of the tuning oscillator, Hz
  int32_t bits;                  // width of the tuning word
  int32_t word;                  // tuning word last computed by set_freq
  unsigned char cmd[8];          // command buffer; a tuning command uses bytes 0..3
  int32_t sent;                  // bytes moved by the last tuning command
  libusb_device_handle *handle;  // streaming channel (interface 0)
  int32_t quit;                  // set to 1 by the key handler to end the loop
};

// The stream's consumer in the display program: every completed transfer
// goes to the frame parser, which draws; `user` is the tuning_state.
void callback(libusb_transfer *transfer, void *user);

// Tuning control.
void set_freq(tuning_state *tuning);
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
