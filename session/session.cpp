// SPDX-License-Identifier: MIT
// The stream session: the pool's data block, channel A in synchronous FIFO
// mode, the pool filled with a consumer and submitted, the library's events
// serviced, and the end that undoes all of it.
#include "session/session.h"
#include "usb/usb.h"

#include <sys/mman.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>

namespace {

// How long the end waits for the cancelled transfers: past the stream's
// time-out, after which every transfer has completed one way or the other.
constexpr int end_limit_ms = 3 * int(stream_timeout_ms);

size_t data_bytes(pool_shape shape) { return size_t(shape.count) * size_t(shape.size); }

}  // namespace

stage_result session_map_pool(stream_session *s, pool_shape shape) {
  return run_stage([&](stage_result &r) {
    void *mapped =
        mmap(nullptr, data_bytes(shape), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      r.code = errno;
      say_perror("Transfer pool");
      r.why = stop_pool_memory;
      return;
    }
    s->shape = shape;
    s->data = static_cast<unsigned char *>(mapped);
  });
}

stage_result session_open(stream_session *s, const char *serial) {
  return run_stage([&](stage_result &r) {
    libusb_device_handle *handle = nullptr;
    libusb_context *context = nullptr;
    int claimed = 0;
    const int result = ft2232_get_handle(&handle, &context, iface_stream, serial, &claimed);
    // Kept even on failure, for session_end to undo.
    s->handle = handle;
    s->context = context;
    if (result != 0) {
      r.why = stop_channel_a;
      r.code = result;
      return;
    }
    // A claim refused (another program holds channel A) is reported and the
    // programs go on, as they always have; a front end may stop on it.
    if (claimed != 0) stage_fault(r, fault_claim_a, claimed);
    int refused = 0;
    ft2232_set_syncfifo(s->handle, &refused);
    if (refused != 0) stage_fault(r, fault_fifo_mode, refused);
  });
}

stage_result session_fill(stream_session *s, stream_consumer consumer, void *user) {
  return run_stage([&](stage_result &r) {
    // Counters from zero: a session after another counts its own transfers.
    s->pool.consumer = consumer;
    s->pool.user = user;
    s->pool.in_flight.store(0);
    s->pool.lost.store(0);
    s->pool.ending.store(false);
    for (int i = 0; i < s->shape.count; i++) s->contexts[i] = xfer_ctx{i, &s->pool};
    const int result = fill_transfers(s->handle, stream_completion, s->data, s->contexts, s->transfers,
                                      stream_timeout_ms, s->shape);
    // The transfers allocated before a failed one stay allocated, for the end.
    s->filled = 0;
    while (s->filled < s->shape.count && s->transfers[s->filled] != nullptr) s->filled++;
    if (result != 0) {
      r.why = stop_pool_alloc;
      r.code = result;
    }
  });
}

stage_result session_submit(stream_session *s) {
  return run_stage([&](stage_result &r) {
    say_line("Submitting transfers...");
    int refusal = 0;
    s->submitted = submit_transfers(&s->pool, s->transfers, s->filled, &refusal);
    if (s->submitted == 0) {
      r.why = stop_no_submission;
      r.code = refusal;
      return;
    }
    // Fewer in flight than asked: the stream goes on with those, and says so.
    if (s->submitted < s->filled) {
      tell_partial_pool(s->submitted, s->filled, refusal);
      stage_fault(r, fault_partial_pool, refusal);
    }
  });
}

int session_service(stream_session *s, long wait_us) {
  timeval wait{wait_us / 1000000, wait_us % 1000000};
  return libusb_handle_events_timeout_completed(s->context, &wait, nullptr);
}

bool session_gone(const stream_session *s) {
  return s->submitted > 0 && s->pool.in_flight.load(std::memory_order_acquire) <= 0;
}

bool session_halt(stream_session *s) {
  if (s->filled == 0) return true;
  return halt_transfers(&s->pool, s->context, s->transfers, s->filled, end_limit_ms);
}

int session_tune(stream_session *s, double freq, int *sent) { return tune_receiver(s->handle, freq, sent); }

bool session_end(stream_session *s) {
  bool all_back = true;
  if (s->filled > 0) all_back = end_transfers(&s->pool, s->context, s->transfers, s->filled, end_limit_ms);
  // A transfer the library still holds may yet write into the block and
  // reach its handle: then these are left as they are, for the process's
  // end to reclaim, and the record is free for a new session all the same.
  if (!all_back) {
    s->pool.ending.store(true);
  } else if (s->handle != nullptr) {
    libusb_release_interface(s->handle, iface_stream);
    libusb_close(s->handle);
  }
  if (all_back && s->context != nullptr) libusb_exit(s->context);
  if (all_back && s->data != nullptr) munmap(s->data, data_bytes(s->shape));
  s->data = nullptr;
  s->handle = nullptr;
  s->context = nullptr;
  s->filled = 0;
  s->submitted = 0;
  if (all_back) {
    s->pool.consumer = nullptr;
    s->pool.user = nullptr;
  }
  return all_back;
}
