// SPDX-License-Identifier: MIT
// The tuning command: the 24-bit tuning word of a centre frequency against
// the receiver's 64 MHz reference, and the 4-byte command that carries it on
// channel A.
#include "usb/usb.h"

#include <cmath>

int32_t tuning_word(double freq, double fref, int32_t bits) {
  double q = freq / fref;
  return static_cast<int32_t>(q * pow(2.0, bits));
}

void tuning_command(int32_t word, unsigned char cmd[tune_command_bytes]) {
  cmd[0] = tune_opcode;
  cmd[1] = static_cast<unsigned char>((word >> 16) & 0xFF);
  cmd[2] = static_cast<unsigned char>((word >> 8) & 0xFF);
  cmd[3] = static_cast<unsigned char>(word & 0xFF);
}

int send_tuning(libusb_device_handle *handle, unsigned char *cmd, int *sent) {
  return libusb_bulk_transfer(handle, ep_tune_out, cmd, tune_command_bytes, sent, tune_timeout_ms);
}

int32_t receiver_word(double freq) { return tuning_word(freq, tune_reference_hz, tune_word_bits); }

double receiver_word_frequency(int32_t word) {
  return double(word) * tune_reference_hz / pow(2.0, tune_word_bits);
}

int tune_receiver(libusb_device_handle *handle, double freq, int *sent) {
  unsigned char cmd[tune_command_bytes];
  tuning_command(receiver_word(freq), cmd);
  int moved = 0;
  int result = send_tuning(handle, cmd, &moved);
  if (sent != nullptr) *sent = moved;
  return result;
}
