// SPDX-License-Identifier: MIT
// The 24-bit tuning word and its 4-byte command, pure: shared by the display's
// keys and virazodi-link's -f, which has no display code to link.
#include "app/app.h"

#include <cmath>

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
