// SPDX-License-Identifier: MIT
// Tuning control: the 24-bit tuning word, its 4-byte command on channel A, and
// the keys that step the centre frequency.
#include "app/app.h"
#include "dsp/views.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <libusb.h>

#include <cmath>
#include <cstdio>

int32_t tuning_word(double freq, double fref, int32_t bits) {
  double q = freq / fref;
  return static_cast<int32_t>(q * pow(2.0, bits));
}

void tuning_command(int32_t word, unsigned char cmd[4]) {
  cmd[0] = 0x01;
  cmd[1] = static_cast<unsigned char>((word >> 16) & 0xFF);
  cmd[2] = static_cast<unsigned char>((word >> 8) & 0xFF);
  cmd[3] = static_cast<unsigned char>(word & 0xFF);
}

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
    } else if (text[0] == 'h' && views.hold) {
      views_clear_hold();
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
