// SPDX-License-Identifier: MIT
// virazodi-link -f: one tuning command before the stream, the display's word
// and command against the receiver's 64 MHz reference.
#include "app/app.h"
#include "app/link.h"

#include <libusb.h>

#include <cmath>

namespace {
constexpr double link_fref = 64000000.0;
constexpr int32_t link_bits = 24;
}  // namespace

double link_word_frequency(int32_t word) { return double(word) * link_fref / std::pow(2.0, link_bits); }

int32_t link_word(double freq) { return tuning_word(freq, link_fref, link_bits); }

void link_tune(libusb_device_handle *handle, int32_t word) {
  unsigned char cmd[4];
  tuning_command(word, cmd);
  // As the display's: a command that is lost or late is not repeated.
  int sent = 0;
  libusb_bulk_transfer(handle, ep_tune_out, cmd, 4, &sent, tune_timeout_ms);
}
