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

namespace {

// What usbfs counts against usbfs_memory_mb for each URB submitted through
// it (drivers/usb/core/devio.c, proc_do_submiturb): its buffer, the kernel's
// own struct urb and struct async, and, for a bulk buffer of more than one
// scatter-gather piece of 16 KiB, a struct scatterlist per piece (on a host
// controller that takes scatter-gather lists, as xHCI and EHCI do; libusb
// then submits a bulk transfer of any length as one URB). The sizes are
// those of Debian 12's kernel (6.1) on x86-64: struct urb 184 bytes, struct
// async 104, struct scatterlist 32.
constexpr int64_t usbfs_urb_bytes = 184 + 104;
constexpr int usbfs_sg_piece = 16384;
constexpr int64_t usbfs_sg_entry_bytes = 32;

int64_t usbfs_cost(const urb *u) {
  int64_t cost = u->length + usbfs_urb_bytes;
  const int64_t pieces = (int64_t(u->length) + usbfs_sg_piece - 1) / usbfs_sg_piece;
  if (u->type == LIBUSB_TRANSFER_TYPE_BULK && pieces > 1) cost += pieces * usbfs_sg_entry_bytes;
  return cost;
}

// The kernel refuses a submission beyond the limit (ENOMEM), and gives the
// room back when the program reaps the URB, not when it completes: a
// completed transfer the host has not yet taken still counts. libusb makes a
// synchronous transfer of an asynchronous one and waits for it, so a tuning
// command is counted while it runs as the stream's transfers are (and the
// kernel's own USBDEVFS_BULK counts its buffer and a struct urb too): a pool
// that fills the limit leaves no room for it.
bool usbfs_admits(const urb *u) {
  const model_state &m = the_model;
  if (m.set.usbfs_memory_mb <= 0) return true;
  return m.usbfs_bytes + usbfs_cost(u) <= int64_t(m.set.usbfs_memory_mb) << 20;
}

void usbfs_release(urb *u) {
  if (u->counted) the_model.usbfs_bytes -= usbfs_cost(u);
  u->counted = false;
}

// An IN request on a bridge that no stream fills: its channel's latency
// timer answers it with the status bytes alone, one request a period.
void schedule_status_packet(urb *u, double t) {
  model_state &m = the_model;
  bridge_state &b = m.bridges[size_t(u->device)];
  const int channel = model_interface_of(u->endpoint);
  double at = std::max(t, b.status_next[size_t(channel)]);
  if (u->device == m.receiver) at = after_bursts(at);
  // A request the timer cannot reach before its time-out times out, and
  // leaves the timer's next packet to the request after it.
  if (at + status_packet_time > u->deadline) return;
  b.status_next[size_t(channel)] = at + b.latency;
  u->due = at + status_packet_time;
  if (u->length < status_bytes) {
    u->status = LIBUSB_TRANSFER_OVERFLOW;  // babble: the packet does not fit
    return;
  }
  u->buffer[0] = status_byte_0;
  u->buffer[1] = status_byte_1;
  u->actual = status_bytes;
  u->status = LIBUSB_TRANSFER_COMPLETED;
  u->status_only = true;
}

}  // namespace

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
      [t](urb *u) {
        if (u->due <= t) {
          if (u->status_only) the_model.totals.status_only++;
          complete(u, u->status);
          return;
        }
        if (u->endpoint & 0x80) u->actual = 0;
        complete(u, LIBUSB_TRANSFER_TIMED_OUT);
      });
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
  if (!usbfs_admits(u)) {
    m.totals.refused_memory++;
    return LIBUSB_ERROR_NO_MEM;
  }

  u->submitted = t;
  u->deadline = u->timeout_ms != 0 ? t + u->timeout_ms * 1e-3 : inf;
  u->actual = 0;
  u->status = LIBUSB_TRANSFER_COMPLETED;
  u->done = false;
  u->in_flight = true;
  u->due = inf;
  u->status_only = false;
  u->counted = true;
  m.usbfs_bytes += usbfs_cost(u);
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
    else {
      // Nothing ever comes: a bridge's latency timer answers with its status
      // bytes, anything else completes at its time-out.
      if (status_packets_on() && m.dev[size_t(u->device)].bridge && model_interface_of(u->endpoint) >= 0)
        schedule_status_packet(u, t);
      queue_push(m.others, u);
    }
    return 0;
  }

  // A command endpoint that stalls takes nothing.
  if (m.faults.command_stall && u->device == m.receiver && u->endpoint == ep_command) {
    u->due = t;
    u->deadline = inf;
    u->status = LIBUSB_TRANSFER_STALL;
    queue_push(m.others, u);
    return 0;
  }
  // OUT: the bytes are taken now; the request completes when they have drained.
  // The bus has done by now what it did before them: the packets that left
  // the bridge meanwhile were made under the tuning before a command in them.
  model_advance(t);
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
  for (urb *u = list; u != nullptr; u = u->next) usbfs_release(u);
  return list;
}

bool model_take_one(int c, urb *u) {
  if (!queue_remove(the_model.done[size_t(c)], u)) return false;
  usbfs_release(u);
  return true;
}

bool model_has_done(int c) { return the_model.done[size_t(c)].head != nullptr; }

void model_context_gone(int c) {
  model_state &m = the_model;
  auto of_context = [c](urb *u) { return u->context == c; };
  auto drop_counted = [](urb *u) {
    u->in_flight = false;
    usbfs_release(u);
  };
  queue_take_if(m.st.pending, of_context, drop_counted);
  queue_take_if(m.others, of_context, drop_counted);
  for (urb *u = m.done[size_t(c)].head; u != nullptr; u = u->next) usbfs_release(u);
  m.done[size_t(c)] = urb_queue{};
}

}  // namespace rxemu
