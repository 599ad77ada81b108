// SPDX-License-Identifier: MIT
// Tuning control: the tuning record's command on channel A, and the keys
// (display/keys.h) that step the centre frequency.
#include "app/virazodi.h"
#include "display/keys.h"
#include "dsp/views.h"
#include "usb/usb.h"

#include <X11/Xutil.h>

#include <cstdio>

void set_freq(tuning_state *tuning) {
  tuning->word = tuning_word(tuning->freq, tuning->fref, tuning->bits);
  tuning_command(tuning->word, tuning->cmd);
  // A command that is lost or late is not repeated: the next key press sends a
  // fresh one. Streaming completions may run inside this call.
  send_tuning(tuning->handle, tuning->cmd, &tuning->sent);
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
    set_freq(tuning);
    return;
  }
}
