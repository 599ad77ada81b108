// SPDX-License-Identifier: MIT
// The display program's chief record: the tuning record shared by start-up,
// the key handler, the stream's consumer and the frequency labels. Nothing
// else is here, so that the display's labels can read it without the rest of
// the program; the program's own parts are in app/virazodi.h.
#pragma once

#include <cstdint>

struct libusb_device_handle;

struct tuning_state {
  double freq;                   // centre frequency in Hz, 0 ... 32 MHz
  double fref;                   // reference clock of the tuning oscillator, Hz
  int32_t bits;                  // width of the tuning word
  int32_t word;                  // tuning word last computed by set_freq
  unsigned char cmd[8];          // command buffer; a tuning command uses bytes 0..3
  int32_t sent;                  // bytes moved by the last tuning command
  libusb_device_handle *handle;  // streaming channel (interface 0)
  int32_t quit;                  // set to 1 by the key handler to end the loop
  int32_t tuned;                 // 1 once the receiver took a command: freq is then the one it is at
};
