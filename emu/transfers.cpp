// SPDX-License-Identifier: MIT
// The requests in flight and their completion: submission, the queue of
// requests other than the stream's (OUT and control requests waiting for
// their time, IN requests that never get data), cancellation, and each
// library context's queue of completed requests.
#include "model_state.h"
#include "receiver.h"

#include <libusb.h>

#include <algorithm>

namespace rxemu {

void complete(urb *u, int status) {
  model_state &m = the_model;
  u->status = status;
  u->in_flight = false;
  u->done = true;
  if (status == LIBUSB_TRANSFER_TIMED_OUT) m.totals.timeouts++;
  queue_push(m.done[size_t(u->context)], u);
}

void others_to(double t) {
  queue_take_if(
      the_model.others, [t](urb *u) { return u->due <= t || u->deadline <= t; },
      [t](urb *u) { complete(u, u->due <= t ? u->status : LIBUSB_TRANSFER_TIMED_OUT); });
}

void others_unplugged(int device) {
  queue_take_if(
      the_model.others, [device](urb *u) { return u->device == device; },
      [](urb *u) { complete(u, LIBUSB_TRANSFER_NO_DEVICE); });
}

double others_next_event() {
  double t = inf;
  for (urb *u = the_model.others.head; u != nullptr; u = u->next) t = std::min({t, u->due, u->deadline});
  return t;
}

int model_submit(urb *u, double t) {
  model_state &m = the_model;
  if (u->in_flight) return LIBUSB_ERROR_BUSY;
  if (!handle_ok(u->handle)) return LIBUSB_ERROR_NO_DEVICE;
  if (m.faults.unplug_at >= 0 && !m.unplugged && t >= m.faults.unplug_at) model_advance(t);
  if (device_gone(u->device)) return LIBUSB_ERROR_NO_DEVICE;

  u->submitted = t;
  u->deadline = u->timeout_ms != 0 ? t + u->timeout_ms * 1e-3 : inf;
  u->actual = 0;
  u->status = LIBUSB_TRANSFER_COMPLETED;
  u->done = false;
  u->in_flight = true;
  u->due = inf;
  // Counted for the transfers the program owns; a synchronous call's request
  // is made afresh each time.
  if (u->owner != nullptr) {
    m.totals.submissions++;
    if (u->ordinal == 0)
      u->ordinal = ++m.ordinals;
    else
      m.totals.resubmissions++;
  }

  if (u->endpoint & 0x80) {
    if (u->device == m.receiver && u->endpoint == ep_stream)
      stream_push(u);
    else
      queue_push(m.others, u);  // nothing ever comes: completes at its time-out
    return 0;
  }

  // OUT: the bytes are taken now; the request completes when they have drained.
  u->due = t + bridge_bulk_out(u);
  u->deadline = inf;
  queue_push(m.others, u);
  return 0;
}

void model_complete_later(urb *u, int status, int actual) {
  u->in_flight = true;
  u->done = false;
  u->status = status;
  u->actual = actual;
  u->submitted = model_now();
  u->due = u->submitted;
  u->deadline = inf;
  queue_push(the_model.others, u);
}

int model_cancel(urb *u) {
  if (!u->in_flight) return LIBUSB_ERROR_NOT_FOUND;
  if (!stream_remove(u) && !queue_remove(the_model.others, u)) return LIBUSB_ERROR_NOT_FOUND;
  complete(u, LIBUSB_TRANSFER_CANCELLED);
  return 0;
}

urb *model_take_done(int c) {
  urb_queue &q = the_model.done[size_t(c)];
  urb *list = q.head;
  q = urb_queue{};
  return list;
}

bool model_take_one(int c, urb *u) { return queue_remove(the_model.done[size_t(c)], u); }

bool model_has_done(int c) { return the_model.done[size_t(c)].head != nullptr; }

void model_context_gone(int c) {
  model_state &m = the_model;
  auto of_context = [c](urb *u) { return u->context == c; };
  auto drop = [](urb *u) { u->in_flight = false; };
  queue_take_if(m.st.pending, of_context, drop);
  queue_take_if(m.others, of_context, drop);
  m.done[size_t(c)] = urb_queue{};
}

}  // namespace rxemu
