// SPDX-License-Identifier: MIT
// The streaming pool's records, as a front end holds them: the consumer
// that every completed transfer is handed to, the pool's counters, a
// transfer's context record and the pool's shape. The operations on them are
// in usb/usb.h.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>

#include "usb/contract.h"

// A consumer of the stream: handed every completed streaming transfer (its
// status, buffer and actual_length) with the opaque context its owner gave,
// inside the library's event handling. The pool resubmits the transfer as
// soon as the consumer returns; the consumer must not wait.
using stream_consumer = void (*)(libusb_transfer *transfer, void *user);

// One pool's consumer and counters. Counters are the pool's own, so that a
// pool built after another starts from zero; they may be read from a thread
// other than the one servicing the events.
struct stream_pool {
  stream_consumer consumer = nullptr;
  void *user = nullptr;
  std::atomic<int32_t> in_flight{0};  // submitted and not back for good
  std::atomic<int32_t> lost{0};       // left the pool: the library refused their resubmission
  std::atomic<bool> ending{false};    // set: completions are neither handed on nor resubmitted
};

// Context record of one streaming transfer; the transfer's user data.
struct xfer_ctx {
  int32_t index;      // position in the pool, 0 ... count - 1 (255 by default)
  stream_pool *pool;  // the consumer it is handed to, and the counters
};

// The pool's shape as chosen at start-up.
struct pool_shape {
  int count = pool_size;   // transfers, 1 ... pool_size_max
  int size = packet_size;  // bytes per transfer, a multiple of packet_size up to transfer_size_max
};

// Pure: the checks of a chosen shape. Each reads a plain decimal number from
// `text`; one within the limits above is stored in *out and gives true,
// anything else gives false and leaves *out as it was.
bool pool_count_value(const char *text, int *out);
bool transfer_size_value(const char *text, int *out);
