// SPDX-License-Identifier: MIT
// The display program's completion handler: every streaming transfer's bytes
// go to the frame parser, then the transfer goes back into the pool. Apart
// from the pool, so that a program with a parser of its own (virazodi-link)
// does not bring the display in with it.
#include "usb/usb.h"

#include "app/app.h"
#include "dsp/dsp.h"

void LIBUSB_CALL callback(libusb_transfer *transfer) {
  auto *ctx = static_cast<xfer_ctx *>(transfer->user_data);
  if (transfer->status != LIBUSB_TRANSFER_COMPLETED) transfer_error(transfer);
  watch_samples(transfer->actual_length);
  // Whatever arrived is parsed, also after an error: the parser keeps its
  // place in the stream and the frame counter shows the gap.
  unpack(transfer->buffer, transfer->actual_length, ctx->tuning);
  resubmit_transfer(transfer);
}
