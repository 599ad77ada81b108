// SPDX-License-Identifier: MIT
// The display program's consumer of the stream: every completed transfer's
// bytes go to the frame parser, which draws what they complete; the pool
// puts the transfer back in flight when this returns.
#include "app/virazodi.h"
#include "dsp/dsp.h"
#include "dsp/frame_path.h"
#include "usb/usb.h"

void callback(libusb_transfer *transfer, void *user) {
  auto *tuning = static_cast<tuning_state *>(user);
  if (transfer->status != LIBUSB_TRANSFER_COMPLETED) transfer_error(transfer);
  watch_samples(transfer->actual_length);
  // Whatever arrived is parsed, also after an error: the parser keeps its
  // place in the stream and the frame counter shows the gap.
  unpack(transfer->buffer, transfer->actual_length, tuning);
}
