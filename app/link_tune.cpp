// SPDX-License-Identifier: MIT
// virazodi-link -f: one tuning command before the stream, the display's word
// and command against the receiver's 64 MHz reference.
#include "app/link.h"
#include "usb/usb.h"

#include <cmath>

double link_word_frequency(int32_t word) {
  return double(word) * tune_reference_hz / std::pow(2.0, tune_word_bits);
}

int32_t link_word(double freq) { return tuning_word(freq, tune_reference_hz, tune_word_bits); }

void link_tune(libusb_device_handle *handle, int32_t word) {
  unsigned char cmd[tune_command_bytes];
  tuning_command(word, cmd);
  // As the display's: a command that is lost or late is not repeated.
  int sent = 0;
  send_tuning(handle, cmd, &sent);
}
