// SPDX-License-Identifier: MIT
// Tuning control: the tuning record's command on channel A, and the keys that
// step the centre frequency.
#include "app/app.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>

void set_freq(tuning_state *tuning) {
  tuning->word = tuning_word(tuning->freq, tuning->fref, tuning->bits);
  tuning_command(tuning->word, tuning->cmd);
  // A command that is lost or late is not repeated: the next key press sends a
  // fresh one. Streaming completions may run inside this call.
  send_tuning(tuning->handle, tuning->cmd, &tuning->sent);
}

namespace {

struct tuning_key {
  KeySym sym;
  double step;  // Hz; the sign decides which limit applies
};

constexpr tuning_key tuning_keys[] = {
    {XK_Left, -freq_step_small},  {XK_Right, +freq_step_small}, {XK_Up, +freq_step_medium},
    {XK_Down, -freq_step_medium}, {XK_Prior, +freq_step_large}, {XK_Next, -freq_step_large},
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
