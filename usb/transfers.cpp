// SPDX-License-Identifier: MIT
// The streaming pool: bulk IN transfers on channel A (256 of one packet by
// default), always in flight, and the console texts for libusb status and
// error codes.
#include "usb/usb.h"

#include <cstdio>

namespace {

// Transfers whose resubmission the library refused. Such a transfer has left
// the pool for good; once every transfer has, no sample will ever arrive.
int32_t lost = 0;

}  // namespace

int32_t transfers_lost() { return lost; }

int fill_transfers(libusb_device_handle *handle, libusb_transfer_cb_fn completion, unsigned char *data,
                   xfer_ctx *contexts, libusb_transfer **transfers, unsigned int timeout, pool_shape shape) {
  puts("Filling USB transfer structures...");
  for (int i = 0; i < shape.count; i++) {
    transfers[i] = libusb_alloc_transfer(0);
    if (transfers[i] == nullptr) {
      puts("\nSampler: Could not allocate transfer");
      return -1;
    }
    // No flags: a short packet ends the transfer and completes it normally
    // with what arrived; the parser knows every 512 bytes begin with status.
    libusb_fill_bulk_transfer(transfers[i], handle, ep_stream_in, data + size_t(shape.size) * size_t(i),
                              shape.size, completion, &contexts[i], timeout);
  }
  return 0;
}

void resubmit_transfer(libusb_transfer *transfer) {
  if (libusb_submit_transfer(transfer) != 0) lost++;
}

void transfer_error(libusb_transfer *transfer) {
  printf("\nAsync transfer error:  ");
  switch (transfer->status) {
    case LIBUSB_TRANSFER_ERROR:
      puts("General error");
      break;
    case LIBUSB_TRANSFER_TIMED_OUT:
      puts("Timeout occured");
      break;
    case LIBUSB_TRANSFER_CANCELLED:
      puts("Transfer canceled");
      break;
    case LIBUSB_TRANSFER_STALL:
      puts("Stalled");
      break;
    case LIBUSB_TRANSFER_NO_DEVICE:
      puts("No device");
      break;
    case LIBUSB_TRANSFER_OVERFLOW:
      puts("Overflow");
      break;
    default:
      puts("Unknown error");
      break;
  }
}

void claim_error(int code) {
  printf("\nClaim interface error:  ");
  switch (code) {
    case LIBUSB_ERROR_NOT_FOUND:
      puts("requested interface does not exist");
      break;
    case LIBUSB_ERROR_NO_DEVICE:
      puts("device not connected");
      break;
    case LIBUSB_ERROR_BUSY:
      puts("another program has claimed this interface");
      break;
    default:
      puts("Unknown error");
      break;
  }
}

void set_alt_error(int code) {
  printf("\nSet alt setting error:  ");
  switch (code) {
    case LIBUSB_ERROR_NOT_FOUND:
      puts("interface not found or wasn't claimed");
      break;
    case LIBUSB_ERROR_NO_DEVICE:
      puts("device not connected");
      break;
    default:
      puts("Unknown error");
      break;
  }
}
