// SPDX-License-Identifier: MIT
// Tuning control: the tuning command sent on channel A, and the keys that step
// the centre frequency (the word and its command: app/tuning_word.cpp).
#include "app/app.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <libusb.h>

#include <cmath>
#include <cstdio>

void set_freq(tuning_state *tuning) {
  tuning->word = tuning_word(tuning->freq, tuning->fref, tuning->bits);
  tuning_command(tuning->word, tuning->cmd);
  // A command that is lost or late is not repeated: the next key press sends a
  // fresh one. Streaming completions may run inside this call.
  libusb_bulk_transfer(tuning->handle, ep_tune_out, tuning->cmd, 4, &tuning->sent, tune_timeout_ms);
}

namespace {

struct tuning_key {
  KeySym sym;
  double step;  // Hz; the sign decides which limit applies
};

constexpr tuning_key tuning_keys[] = {
    {XK_Left, -10000.0},  {XK_Right, +10000.0},   {XK_Up, +100000.0},
    {XK_Down, -100000.0}, {XK_Prior, +1000000.0}, {XK_Next, -1000000.0},
};

}  // namespace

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
    }
    return;
  }

  for (const tuning_key &k : tuning_keys) {
    if (k.sym != sym) continue;
    tuning->freq += k.step;
    if (k.step > 0) {
      if (tuning->freq > freq_max) tuning->freq = freq_max;
    } else {
      if (tuning->freq < freq_min) tuning->freq = freq_min;
    }
    // Sent on every press, also when the limit left freq where it was.
    set_freq(tuning);
    return;
  }
}
