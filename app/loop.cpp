// SPDX-License-Identifier: MIT
// The event loop: USB completions first, then at most one key, button or
// expose event, the window manager's close request beside it, and the end
// of the run when X failed.
#include "app/virazodi.h"
#include "display/display.h"

int event_loop(tuning_state *tuning, stream_session *session) {
  constexpr long event_mask = KeyPressMask | ButtonPressMask | ExposureMask;
  XEvent event;
  while (tuning->quit == 0) {
    // A bounded wait: plain libusb_handle_events can sleep for a minute when
    // nothing is pending, and a key must be answered within about a second
    // also when no sample arrives.
    session_service(session, loop_wait_us);

    // Unplugged, every transfer completes with "No device" and cannot be
    // resubmitted: once the pool is empty nothing will ever arrive again.
    if (session_gone(session)) stop_program(stop_receiver_gone);

    if (XCheckMaskEvent(dis, event_mask, &event)) {
      if (event.type == KeyPress)
        tipka(tuning, event);
      else if (event.type == Expose)
        frek_exposed();  // the labels come back with the next frame, the panels with the next analysed one
    }
    // Client messages cannot be selected by a mask. Only the queue is looked
    // at first: XCheckMaskEvent has just read what the connection held, and
    // a pass with nothing queued costs no further read.
    if (XEventsQueued(dis, QueuedAlready) > 0) {
      if (XCheckTypedEvent(dis, ClientMessage, &event) && close_requested(event)) tuning->quit = 1;
      // Destroyed by another program while nothing was drawn into it.
      if (XCheckTypedWindowEvent(dis, win, DestroyNotify, &event)) note_window_destroyed();
    }
    if (stop_signalled()) tuning->quit = 1;
    if (const char *why = x_failure()) {
      stop_line(why);
      return 1;
    }
  }
  return 0;
}
