// SPDX-License-Identifier: MIT
// Tuning control: the tuning record's command on channel A, and the keys
// (display/keys.h) that step the centre frequency.
#include "app/virazodi.h"
#include "display/keys.h"
#include "dsp/views.h"
#include "usb/usb.h"

#include <X11/Xutil.h>

#include <cstdio>

bool set_freq(tuning_state *tuning, const double *was) {
  tuning->word = tuning_word(tuning->freq, tuning->fref, tuning->bits);
  tuning_command(tuning->word, tuning->cmd);
  // A command that is lost or late is not repeated: the next key press sends a
  // fresh one. Streaming completions may run inside this call.
  const int result = send_tuning(tuning->handle, tuning->cmd, &tuning->sent);
  if (tuning_taken(result, tuning->sent)) {
    tuning->tuned = 1;
    return true;
  }
  // Refused (a pool that fills the kernel's usbfs memory limit leaves no room
  // for it), failed or late: the key is undone, so that the labels and views
  // stay on the frequency the receiver is at (where no command was taken yet,
  // on the one the start asked for).
  tell_tuning_refused(tuning->freq, result, tuning->sent,
                      was != nullptr && tuning->tuned != 0 ? was : nullptr);
  if (was != nullptr) tuning->freq = *was;
  return false;
}

void tipka(tuning_state *tuning, XEvent event) {
  char text[256];
  KeySym sym = 0;
  int count = XLookupString(&event.xkey, text, 255, &sym, nullptr);

  if (count == 1) {
    if (text[0] == 0x1B) {
      puts("\n");
      fflush(stdout);
      tuning->quit = 1;
    } else if (text[0] == 'Q' || text[0] == 'q') {
      tuning->quit = 1;
    } else if (text[0] == 'h' && views.hold) {
      views_clear_hold();
    }
    return;
  }

  const double was = tuning->freq;
  for (const tuning_key_pair &k : tuning_keys) {
    if (sym == k.up) {
      tuning->freq += k.step;
      if (tuning->freq > freq_max) tuning->freq = freq_max;
    } else if (sym == k.down) {
      tuning->freq -= k.step;
      if (tuning->freq < freq_min) tuning->freq = freq_min;
    } else {
      continue;
    }
    // Sent on every press, also when the limit left freq where it was.
    set_freq(tuning, &was);
    return;
  }
}
