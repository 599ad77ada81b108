// SPDX-License-Identifier: MIT
// The streaming pool: bulk IN transfers on channel A (256 of one packet by
// default), always in flight, each completion handed to the pool's consumer
// and resubmitted at once; its end; and the console texts for libusb status
// and error codes.
#include "usb/usb.h"

#include <cstdio>
#include <ctime>

int fill_transfers(libusb_device_handle *handle, libusb_transfer_cb_fn completion, unsigned char *data,
                   xfer_ctx *contexts, libusb_transfer **transfers, unsigned int timeout, pool_shape shape) {
  say_line("Filling USB transfer structures...");
  for (int i = 0; i < shape.count; i++) {
    transfers[i] = libusb_alloc_transfer(0);
    if (transfers[i] == nullptr) {
      say_line("\nSampler: Could not allocate transfer");
      return -1;
    }
    // No flags: a short packet ends the transfer and completes it normally
    // with what arrived; the parser knows every 512 bytes begin with status.
    libusb_fill_bulk_transfer(transfers[i], handle, ep_stream_in, data + size_t(shape.size) * size_t(i),
                              shape.size, completion, &contexts[i], timeout);
  }
  return 0;
}

void LIBUSB_CALL stream_completion(libusb_transfer *transfer) {
  stream_pool *pool = static_cast<xfer_ctx *>(transfer->user_data)->pool;
  if (pool->ending.load(std::memory_order_acquire)) {
    pool->in_flight.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  pool->consumer(transfer, pool->user);
  // Back into the pool before this completion returns.
  if (libusb_submit_transfer(transfer) != 0) {
    pool->lost.fetch_add(1, std::memory_order_relaxed);
    pool->in_flight.fetch_sub(1, std::memory_order_acq_rel);
  }
}

int submit_transfers(stream_pool *pool, libusb_transfer **transfers, int count, int *refusal) {
  pool->ending.store(false, std::memory_order_release);
  int submitted = 0;
  if (refusal != nullptr) *refusal = 0;
  for (int i = 0; i < count; i++) {
    // Counted first: the transfer may complete on another thread at once.
    pool->in_flight.fetch_add(1, std::memory_order_acq_rel);
    const int result = libusb_submit_transfer(transfers[i]);
    if (result == 0) {
      submitted++;
    } else {
      pool->in_flight.fetch_sub(1, std::memory_order_acq_rel);
      if (refusal != nullptr && *refusal == 0) *refusal = result;
    }
  }
  return submitted;
}

bool halt_transfers(stream_pool *pool, libusb_context *context, libusb_transfer **transfers, int count,
                    int limit_ms) {
  pool->ending.store(true, std::memory_order_release);
  // A transfer between its completion and its resubmission is not pending:
  // the cancel fails for it, and its completion, seeing the end, leaves.
  for (int i = 0; i < count; i++)
    if (transfers[i] != nullptr) libusb_cancel_transfer(transfers[i]);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (pool->in_flight.load(std::memory_order_acquire) > 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long ms = long(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (ms >= limit_ms) break;
    timeval wait{0, 50000};
    libusb_handle_events_timeout_completed(context, &wait, nullptr);
  }
  return pool->in_flight.load(std::memory_order_acquire) <= 0;
}

bool end_transfers(stream_pool *pool, libusb_context *context, libusb_transfer **transfers, int count,
                   int limit_ms) {
  // A transfer still pending belongs to the library: freeing it would let a
  // late completion write into freed memory.
  if (!halt_transfers(pool, context, transfers, count, limit_ms)) return false;
  for (int i = 0; i < count; i++) {
    libusb_free_transfer(transfers[i]);
    transfers[i] = nullptr;
  }
  return true;
}

void transfer_error(libusb_transfer *transfer) {
  say("\nAsync transfer error:  ");
  switch (transfer->status) {
    case LIBUSB_TRANSFER_ERROR:
      say_line("General error");
      break;
    case LIBUSB_TRANSFER_TIMED_OUT:
      say_line("Timeout occured");
      break;
    case LIBUSB_TRANSFER_CANCELLED:
      say_line("Transfer canceled");
      break;
    case LIBUSB_TRANSFER_STALL:
      say_line("Stalled");
      break;
    case LIBUSB_TRANSFER_NO_DEVICE:
      say_line("No device");
      break;
    case LIBUSB_TRANSFER_OVERFLOW:
      say_line("Overflow");
      break;
    default:
      say_line("Unknown error");
      break;
  }
}

void claim_error(int code) {
  say("\nClaim interface error:  ");
  switch (code) {
    case LIBUSB_ERROR_NOT_FOUND:
      say_line("requested interface does not exist");
      break;
    case LIBUSB_ERROR_NO_DEVICE:
      say_line("device not connected");
      break;
    case LIBUSB_ERROR_BUSY:
      say_line("another program has claimed this interface");
      break;
    default:
      say_line("Unknown error");
      break;
  }
}

void set_alt_error(int code) {
  say("\nSet alt setting error:  ");
  switch (code) {
    case LIBUSB_ERROR_NOT_FOUND:
      say_line("interface not found or wasn't claimed");
      break;
    case LIBUSB_ERROR_NO_DEVICE:
      say_line("device not connected");
      break;
    default:
      say_line("Unknown error");
      break;
  }
}
