// SPDX-License-Identifier: MIT
// The libusb-1.0 front end of the emulator: the library's functions, with the
// signatures of the installed libusb.h, served by the model (emu/model.h).
// Completions run on the caller's thread inside event handling and inside
// synchronous transfers, as with the real library; between those the model
// computes what the bus did, and the waits sleep until the next due event.
// Several threads may call it, as they may call the real library: one at a
// time handles a context's events (the event lock and the event waiters, as
// libusb documents them), and the model is kept by one lock that every call
// into it holds, given up while a call sleeps.
#include "model.h"
#include "receiver.h"
#include "status.h"
#include "xlog.h"

#include "usb/shown.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>

struct libusb_context {
  int id;
  bool live;
};

struct libusb_device {
  int context;
  int index;
  int refs;
};

struct libusb_device_handle {
  int slot;
  int context;
  libusb_device *device;
};

namespace {

using namespace rxemu;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double default_wait_s = 60.0;  // libusb_handle_events without a time-out

// The model's request sits in front of each libusb_transfer, as the real
// library keeps its private part in front of the public one.
struct alignas(16) transfer_head {
  urb u;
};

transfer_head *head_of(libusb_transfer *t) {
  return reinterpret_cast<transfer_head *>(reinterpret_cast<char *>(t) - sizeof(transfer_head));
}

struct front_state {
  std::array<libusb_context, max_contexts> contexts{};
  std::array<std::array<libusb_device, max_devices>, max_contexts> devices{};
  std::array<libusb_device_handle, max_handles> handles{};
  double last_batch = -inf;  // when completions last ran
  const unsigned char *last_buffer = nullptr;
};

// One per process, a plain global like the model's.
front_state the_front;

// Callbacks running on this thread.
thread_local int nesting = 0;

// The model's lock: every entry point that reaches the model holds it (a
// callback's own calls take it again), and the waits give it up while they
// sleep.
std::recursive_mutex model_lock;
using model_guard = std::lock_guard<std::recursive_mutex>;

// A context's event handling, as libusb documents it: the event lock that
// one thread at a time holds to handle events, and the event waiters, woken
// when a transfer completes or the lock is given up. An interruption cuts the
// handler's wait short.
struct event_state {
  std::mutex events;
  std::atomic<bool> active{false};
  std::mutex waiters;
  std::condition_variable waiters_cond;
  std::mutex wake_lock;
  std::condition_variable wake;
  bool interrupted = false;  // under wake_lock
};
std::array<event_state, max_contexts> event_states;

event_state &events_of(int c) { return event_states[size_t(c)]; }

void signal_waiters(int c) {
  event_state &e = events_of(c);
  std::lock_guard<std::mutex> hold(e.waiters);
  e.waiters_cond.notify_all();
}

bool try_lock_events(int c) {
  event_state &e = events_of(c);
  if (!e.events.try_lock()) return false;
  e.active.store(true);
  return true;
}

void unlock_events(int c) {
  event_state &e = events_of(c);
  e.active.store(false);
  e.events.unlock();
  signal_waiters(c);
}

// Whether an interruption is pending for context c; takes it.
bool take_interrupt(int c) {
  event_state &e = events_of(c);
  std::lock_guard<std::mutex> hold(e.wake_lock);
  const bool was = e.interrupted;
  e.interrupted = false;
  return was;
}

void forget_all() {
  front_state &f = the_front;
  f.contexts = {};
  f.devices = {};
  f.handles = {};
  f.last_batch = -inf;
  f.last_buffer = nullptr;
}

void ensure_started() {
  model_on_restart(forget_all);
  if (model_started()) return;
  std::string error;
  if (!model_start(settings_from_env(), &error)) {
    // It may quote the environment's values.
    fprintf(stderr, "rxemu: %s\n", shown(error).c_str());
    exit(2);
  }
}

int context_id(libusb_context *ctx) { return ctx != nullptr ? ctx->id : 0; }

// A result code for a call that reports failures through errno as well.
int fail(int code) {
  errno = errno_for(code);
  return code;
}

// Sleeps until model time t with the model's lock given up; for the holder
// of context c's event lock, an interruption ends the sleep (true).
bool sleep_until(double t, int c = -1) {
  double dt = t - model_now();
  if (dt <= 0) return false;
  if (dt > default_wait_s) dt = default_wait_s;
  model_lock.unlock();
  bool interrupted = false;
  if (c < 0) {
    timespec ts;
    ts.tv_sec = time_t(dt);
    ts.tv_nsec = long((dt - double(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
  } else {
    event_state &e = events_of(c);
    std::unique_lock<std::mutex> hold(e.wake_lock);
    e.wake.wait_for(hold, std::chrono::duration<double>(dt), [&e] { return e.interrupted; });
    interrupted = e.interrupted;
    e.interrupted = false;
  }
  model_lock.lock();
  return interrupted;
}

// When to wake up for the next completion: the host controller signals
// completions in batches (model_batch_interval), so a waiting host wakes a few
// hundred times a second, not once per packet. Completions already waiting
// for their batch are signalled when it is due, even if nothing else is
// pending in the model (unless the caller is inside a callback and cannot run
// them).
double next_wake(int c) {
  double t = model_next_event();
  if (model_unpaced()) return t;
  double batch = the_front.last_batch + model_batch_interval();
  if (nesting == 0 && model_has_done(c)) return batch;
  return std::max(t, batch);
}

// Whether the host controller signals completions at time t: once a batch
// interval has passed since the last signal. Requests completed in between
// wait in their queue, also while the host is busy, so a host slower than
// the interval takes them all at its next call instead of a packet or two
// per call, and wakes once a batch.
bool batch_due(double t) { return model_unpaced() || t >= the_front.last_batch + model_batch_interval(); }

// Runs the callbacks of a context's completed transfers, in completion order.
int run_completions(int c) {
  front_state &f = the_front;
  urb *list = model_take_done(c);
  if (list == nullptr) return 0;
  f.last_batch = model_now();
  int ran = 0;
  nesting++;
  while (list != nullptr) {
    urb *u = list;
    list = u->next;
    u->next = nullptr;
    if (u->owner == nullptr) continue;  // a synchronous request: its caller looks at it
    auto *t = static_cast<libusb_transfer *>(u->owner);
    t->actual_length = u->actual;
    t->status = libusb_transfer_status(u->status);
    if ((t->flags & LIBUSB_TRANSFER_SHORT_NOT_OK) && t->status == LIBUSB_TRANSFER_COMPLETED &&
        t->actual_length < t->length)
      t->status = LIBUSB_TRANSFER_ERROR;
    uint8_t flags = t->flags;
    if (t->callback != nullptr) t->callback(t);
    if (flags & LIBUSB_TRANSFER_FREE_TRANSFER) libusb_free_transfer(t);
    ran++;
  }
  nesting--;
  // Event waiters (a synchronous transfer on another thread among them) see
  // what completed.
  signal_waiters(c);
  return ran;
}

// A synchronous request: waits for it, running the context's other
// completions meanwhile (unless called from a callback), as the real
// library's synchronous calls handle events: with the context's event lock
// when it is free, else as an event waiter while the thread that holds it
// completes this request with the rest. Called with the model's lock held.
void wait_for(urb *u) {
  const int c = u->context;
  for (;;) {
    if (nesting > 0) {
      model_advance(model_now());
      if (u->done) model_take_one(c, u);
      if (u->done) return;
      sleep_until(std::min(next_wake(c), std::min(u->due, u->deadline)));
      continue;
    }
    if (try_lock_events(c)) {
      const double t = model_now();
      model_advance(t);
      if (batch_due(t))
        run_completions(c);
      else if (u->done)
        model_take_one(c, u);
      if (!u->done) sleep_until(std::min(next_wake(c), std::min(u->due, u->deadline)), c);
      unlock_events(c);
      if (u->done) return;
      continue;
    }
    if (u->done) return;
    // The waiters' lock is taken before the model's is given up: the
    // handler's signal, which needs both, cannot come in between.
    event_state &e = events_of(c);
    std::unique_lock<std::mutex> waiting(e.waiters);
    if (!e.active.load()) continue;
    model_lock.unlock();
    e.waiters_cond.wait_for(waiting, std::chrono::milliseconds(100));
    waiting.unlock();
    model_lock.lock();
  }
}

// A bulk request on an interface the handle does not hold claims it, as the
// kernel does; when that claim fails the kernel refuses the request (EBUSY),
// which libusb reports as an I/O error.
int claim_for_use(libusb_device_handle *h, unsigned char endpoint) {
  int r = model_claim_for_use(h->slot, endpoint);
  return r == LIBUSB_ERROR_BUSY ? LIBUSB_ERROR_IO : r;
}

int sync_transfer(libusb_device_handle *h, unsigned char endpoint, unsigned char *data, int length,
                  int *transferred, unsigned int timeout) {
  model_guard hold(model_lock);
  if (transferred != nullptr) *transferred = 0;
  if (h == nullptr || length < 0) return fail(LIBUSB_ERROR_INVALID_PARAM);
  if (int r = claim_for_use(h, endpoint)) return fail(r);
  urb u;
  u.context = h->context;
  u.device = h->device->index;
  u.handle = h->slot;
  u.endpoint = endpoint;
  u.type = LIBUSB_TRANSFER_TYPE_BULK;
  u.buffer = data;
  u.length = length;
  u.timeout_ms = timeout;
  int r = model_submit(&u, model_now());
  if (r != 0) return fail(r);
  wait_for(&u);
  if (transferred != nullptr) *transferred = u.actual;
  r = status_result(u.status);
  return r != 0 ? fail(r) : 0;
}

const char *error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS:
      return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO:
      return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
      return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
      return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
      return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
      return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
      return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
      return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
      return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
      return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
      return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
      return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
      return "LIBUSB_ERROR_OTHER";
    default:
      return "**UNKNOWN**";
  }
}

}  // namespace

extern "C" {

// --- library and contexts ------------------------------------------------------

int LIBUSB_CALL libusb_init(libusb_context **ctx) {
  ensure_started();
  front_state &f = the_front;
  if (ctx == nullptr) {
    f.contexts[0] = libusb_context{0, true};
    return 0;
  }
  for (int i = 1; i < max_contexts; i++) {
    if (f.contexts[size_t(i)].live) continue;
    f.contexts[size_t(i)] = libusb_context{i, true};
    *ctx = &f.contexts[size_t(i)];
    log_line("\"ev\":\"init\",\"ctx\":%d", i);
    return 0;
  }
  return LIBUSB_ERROR_NO_MEM;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx) {
  model_guard hold(model_lock);
  int c = context_id(ctx);
  model_context_gone(c);
  the_front.contexts[size_t(c)].live = false;
}

void LIBUSB_CALL libusb_set_debug(libusb_context *, int) {}

void LIBUSB_CALL libusb_set_log_cb(libusb_context *, libusb_log_cb, int) {}

int LIBUSB_CALL libusb_set_option(libusb_context *, enum libusb_option option, ...) {
  switch (option) {
    case LIBUSB_OPTION_LOG_LEVEL:
    case LIBUSB_OPTION_USE_USBDK:
    case LIBUSB_OPTION_NO_DEVICE_DISCOVERY:
      return 0;
    default:
      return LIBUSB_ERROR_INVALID_PARAM;
  }
}

const struct libusb_version *LIBUSB_CALL libusb_get_version(void) {
  static const libusb_version version = {1, 0, 26, 0, "-rxemu", "receiver emulator"};
  return &version;
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
  return capability == LIBUSB_CAP_HAS_CAPABILITY || capability == LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER;
}

const char *LIBUSB_CALL libusb_error_name(int errcode) { return error_name(errcode); }

int LIBUSB_CALL libusb_setlocale(const char *) { return 0; }

const char *LIBUSB_CALL libusb_strerror(int errcode) {
  switch (errcode) {
    case LIBUSB_SUCCESS:
      return "Success";
    case LIBUSB_ERROR_IO:
      return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM:
      return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS:
      return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE:
      return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND:
      return "Entity not found";
    case LIBUSB_ERROR_BUSY:
      return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT:
      return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW:
      return "Overflow";
    case LIBUSB_ERROR_PIPE:
      return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED:
      return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM:
      return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return "Operation not supported or unimplemented on this platform";
    case LIBUSB_ERROR_OTHER:
      return "Other error";
    default:
      return "Unknown error";
  }
}

// --- devices -------------------------------------------------------------------

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list) {
  ensure_started();
  if (list == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  model_advance(model_now());
  int c = context_id(ctx);
  int n = 0;
  for (int i = 0; i < model_device_count(); i++)
    if (model_device(i).present) n++;
  auto **out = static_cast<libusb_device **>(calloc(size_t(n) + 1, sizeof(libusb_device *)));
  if (out == nullptr) return LIBUSB_ERROR_NO_MEM;
  int k = 0;
  for (int i = 0; i < model_device_count(); i++) {
    if (!model_device(i).present) continue;
    libusb_device &d = the_front.devices[size_t(c)][size_t(i)];
    d.context = c;
    d.index = i;
    d.refs++;
    out[k++] = &d;
  }
  *list = out;
  return n;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices) {
  if (list == nullptr) return;
  if (unref_devices)
    for (libusb_device **p = list; *p != nullptr; p++) (*p)->refs--;
  free(list);
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev) {
  dev->refs++;
  return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device *dev) {
  if (dev != nullptr) dev->refs--;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc) {
  const device_info &d = model_device(dev->index);
  *desc = libusb_device_descriptor{};
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = 0x0200;
  desc->bDeviceClass = d.bridge ? 0 : LIBUSB_CLASS_HUB;
  desc->bMaxPacketSize0 = 64;
  desc->idVendor = d.vendor;
  desc->idProduct = d.product;
  desc->bcdDevice = d.release;
  desc->iManufacturer = 1;
  desc->iProduct = 2;
  // A bridge without a serial in its EEPROM has no serial string at all.
  desc->iSerialNumber = d.bridge && *d.serial == '\0' ? 0 : 3;
  desc->bNumConfigurations = 1;
  return 0;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev) { return model_device(dev->index).bus; }

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device *dev) { return model_device(dev->index).port; }

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev) { return model_device(dev->index).address; }

int LIBUSB_CALL libusb_get_device_speed(libusb_device *) { return LIBUSB_SPEED_HIGH; }

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device *dev, unsigned char endpoint) {
  if (!model_device(dev->index).bridge) return LIBUSB_ERROR_NOT_FOUND;
  switch (endpoint) {
    case ep_stream:
    case ep_command:
    case ep_b_in:
    case ep_config:
      return packet_bytes;
    default:
      return LIBUSB_ERROR_NOT_FOUND;
  }
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **dev_handle) {
  if (dev == nullptr || dev_handle == nullptr) return fail(LIBUSB_ERROR_INVALID_PARAM);
  int slot = -1;
  int r = model_open(dev->index, &slot);
  if (r != 0) return fail(r);
  libusb_device_handle &h = the_front.handles[size_t(slot)];
  h = libusb_device_handle{slot, dev->context, dev};
  dev->refs++;
  *dev_handle = &h;
  return 0;
}

libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *ctx, uint16_t vendor_id,
                                                                  uint16_t product_id) {
  libusb_device **list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  libusb_device_handle *handle = nullptr;
  for (ssize_t i = 0; list != nullptr && i < n && list[i] != nullptr; i++) {
    const device_info &d = model_device(list[i]->index);
    if (d.vendor == vendor_id && d.product == product_id) {
      if (libusb_open(list[i], &handle) != 0) handle = nullptr;
      break;
    }
  }
  libusb_free_device_list(list, 1);
  return handle;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *dev_handle) {
  if (dev_handle == nullptr) return;
  model_guard hold(model_lock);
  model_close(dev_handle->slot);
  dev_handle->device->refs--;
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *dev_handle) { return dev_handle->device; }

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle *dev_handle, uint8_t desc_index,
                                                   unsigned char *data, int length) {
  const device_info &d = model_device(dev_handle->device->index);
  const char *text = desc_index == 1                                       ? d.manufacturer
                     : desc_index == 2                                     ? d.product_name
                     : desc_index == 3 && !(d.bridge && *d.serial == '\0') ? d.serial
                                                                           : nullptr;
  if (text == nullptr) return fail(LIBUSB_ERROR_PIPE);
  if (length <= 0) return fail(LIBUSB_ERROR_INVALID_PARAM);
  int n = std::min(int(strlen(text)), length - 1);
  memcpy(data, text, size_t(n));
  data[n] = 0;
  return n;
}

// --- interfaces ----------------------------------------------------------------
// One thin entry point per libusb function, each the model's call and its
// result: alike on purpose, as the library's interface is.

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *dev_handle, int interface_number) {
  int r = model_kernel_driver_active(dev_handle->slot, interface_number);
  return r < 0 ? fail(r) : r;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *dev_handle, int interface_number) {
  int r = model_detach_kernel_driver(dev_handle->slot, interface_number);
  return r < 0 ? fail(r) : 0;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle *dev_handle, int interface_number) {
  int r = model_attach_kernel_driver(dev_handle->slot, interface_number);
  return r < 0 ? fail(r) : 0;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle *, int) { return 0; }

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number) {
  model_guard hold(model_lock);
  int r = model_claim(dev_handle->slot, interface_number);
  return r < 0 ? fail(r) : 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *dev_handle, int interface_number) {
  model_guard hold(model_lock);
  int r = model_release(dev_handle->slot, interface_number);
  return r < 0 ? fail(r) : 0;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle *dev_handle, int interface_number,
                                                 int alternate_setting) {
  if (model_kernel_driver_active(dev_handle->slot, interface_number) < 0 || alternate_setting != 0)
    return fail(LIBUSB_ERROR_NOT_FOUND);
  return 0;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *, int *config) {
  *config = 1;
  return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle *, int configuration) {
  return configuration == 1 || configuration == -1 ? 0 : fail(LIBUSB_ERROR_NOT_FOUND);
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle *, unsigned char) { return 0; }

int LIBUSB_CALL libusb_reset_device(libusb_device_handle *) { return 0; }

// --- synchronous transfers -------------------------------------------------------

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *dev_handle, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char *data, uint16_t wLength, unsigned int timeout) {
  if (dev_handle == nullptr) return fail(LIBUSB_ERROR_INVALID_PARAM);
  model_guard hold(model_lock);
  int r = model_control(dev_handle->slot, request_type, bRequest, wValue, wIndex, data, wLength, timeout);
  // As in the real library, a synchronous call also lets due completions
  // run, when no other thread is handling the events.
  const int c = dev_handle->context;
  if (nesting == 0 && batch_due(model_now()) && try_lock_events(c)) {
    run_completions(c);
    unlock_events(c);
  }
  return r < 0 ? fail(r) : r;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *dev_handle, unsigned char endpoint,
                                     unsigned char *data, int length, int *actual_length,
                                     unsigned int timeout) {
  return sync_transfer(dev_handle, endpoint, data, length, actual_length, timeout);
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle *, unsigned char, unsigned char *, int,
                                          int *actual_length, unsigned int) {
  if (actual_length != nullptr) *actual_length = 0;
  return fail(LIBUSB_ERROR_NOT_SUPPORTED);  // the bridge has bulk endpoints only
}

// --- asynchronous transfers ------------------------------------------------------

struct libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  ensure_started();
  model_guard hold(model_lock);
  if (iso_packets < 0) return nullptr;
  if (!model_alloc_allowed()) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t size = sizeof(transfer_head) + sizeof(libusb_transfer) +
                size_t(iso_packets) * sizeof(libusb_iso_packet_descriptor);
  void *block = calloc(1, size);
  if (block == nullptr) return nullptr;
  new (block) transfer_head{};
  auto *t = reinterpret_cast<libusb_transfer *>(static_cast<char *>(block) + sizeof(transfer_head));
  t->num_iso_packets = iso_packets;
  return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer *transfer) {
  if (transfer == nullptr) return;
  model_guard hold(model_lock);
  transfer_head *h = head_of(transfer);
  // Freeing a transfer in flight is an error of the caller; keeping the memory
  // keeps the model's queues sound.
  if (h->u.in_flight) return;
  if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) free(transfer->buffer);
  h->~transfer_head();
  free(h);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer *transfer) {
  if (transfer == nullptr || transfer->dev_handle == nullptr) return fail(LIBUSB_ERROR_INVALID_PARAM);
  model_guard hold(model_lock);
  front_state &f = the_front;
  transfer_head *h = head_of(transfer);
  urb &u = h->u;
  if (u.in_flight) return fail(LIBUSB_ERROR_BUSY);
  libusb_device_handle *dh = transfer->dev_handle;
  u.owner = transfer;
  u.context = dh->context;
  u.device = dh->device->index;
  u.handle = dh->slot;
  u.endpoint = transfer->endpoint;
  u.type = transfer->type;
  u.buffer = transfer->buffer;
  u.length = transfer->length;
  u.timeout_ms = transfer->timeout;
  transfer->actual_length = 0;

  if (transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
    if (transfer->length < int(LIBUSB_CONTROL_SETUP_SIZE)) return fail(LIBUSB_ERROR_INVALID_PARAM);
    const libusb_control_setup *setup = libusb_control_transfer_get_setup(transfer);
    uint16_t w_length = libusb_le16_to_cpu(setup->wLength);
    if (int(w_length) > transfer->length - int(LIBUSB_CONTROL_SETUP_SIZE))
      return fail(LIBUSB_ERROR_INVALID_PARAM);
    int r = model_control(dh->slot, setup->bmRequestType, setup->bRequest, libusb_le16_to_cpu(setup->wValue),
                          libusb_le16_to_cpu(setup->wIndex), transfer->buffer + LIBUSB_CONTROL_SETUP_SIZE,
                          w_length, transfer->timeout);
    if (r == LIBUSB_ERROR_NO_DEVICE || r == LIBUSB_ERROR_INVALID_PARAM) return fail(r);
    int status = r >= 0                   ? LIBUSB_TRANSFER_COMPLETED
                 : r == LIBUSB_ERROR_PIPE ? LIBUSB_TRANSFER_STALL
                                          : LIBUSB_TRANSFER_ERROR;
    model_complete_later(&u, status, r >= 0 ? LIBUSB_CONTROL_SETUP_SIZE + r : 0);
    return 0;
  }
  if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK) return fail(LIBUSB_ERROR_NOT_SUPPORTED);
  if (transfer->length < 0) return fail(LIBUSB_ERROR_INVALID_PARAM);
  if (int r = claim_for_use(dh, transfer->endpoint)) return fail(r);

  bool first = u.ordinal == 0;
  // From a callback, the time of the batch serves: the clock is not read
  // once per packet.
  int r = model_submit(&u, nesting > 0 ? f.last_batch : model_now());
  if (first && r == 0) {
    // Its properties, once: the pool's layout shows in the buffer offsets.
    char where[64];
    if (f.last_buffer == nullptr)
      snprintf(where, sizeof where, "\"buffer\":\"%p\"", static_cast<void *>(transfer->buffer));
    else
      snprintf(where, sizeof where, "\"buffer_offset\":%lld",
               (long long)(reinterpret_cast<intptr_t>(transfer->buffer) -
                           reinterpret_cast<intptr_t>(f.last_buffer)));
    f.last_buffer = transfer->buffer;
    log_line(
        "\"ev\":\"submit\",\"n\":%u,\"ep\":%d,\"type\":%d,\"length\":%d,\"timeout\":%u,\"flags\":%d,"
        "\"iso\":%d,%s,\"result\":%d",
        u.ordinal, transfer->endpoint, transfer->type, transfer->length, transfer->timeout, transfer->flags,
        transfer->num_iso_packets, where, r);
  }
  return r != 0 ? fail(r) : 0;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer *transfer) {
  model_guard hold(model_lock);
  int r = model_cancel(&head_of(transfer)->u);
  if (r != 0) return fail(r);
  // A cancellation is signalled at the next event handling, not held for
  // the next batch.
  the_front.last_batch = -inf;
  return 0;
}

// --- event handling ---------------------------------------------------------------

}  // extern "C"

namespace {

// Handles context c's events with its event lock held: runs what completes
// until something did (or *completed is set), the time is up, or the
// handler is interrupted.
int handle_locked(int c, struct timeval *tv, int *completed) {
  model_guard hold(model_lock);
  double wait = tv != nullptr ? double(tv->tv_sec) + double(tv->tv_usec) * 1e-6 : default_wait_s;
  double end = model_now() + std::max(0.0, wait);
  for (;;) {
    double t = model_now();
    model_advance(t);
    int ran = batch_due(t) ? run_completions(c) : 0;
    if (completed != nullptr ? *completed != 0 : ran > 0) return 0;
    if (t >= end) return 0;
    if (take_interrupt(c)) return 0;
    if (sleep_until(std::min(next_wake(c), end), c)) return 0;
  }
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_try_lock_events(libusb_context *ctx) {
  ensure_started();
  return try_lock_events(context_id(ctx)) ? 0 : 1;
}

void LIBUSB_CALL libusb_lock_events(libusb_context *ctx) {
  ensure_started();
  event_state &e = events_of(context_id(ctx));
  e.events.lock();
  e.active.store(true);
}

void LIBUSB_CALL libusb_unlock_events(libusb_context *ctx) { unlock_events(context_id(ctx)); }

// No device close here waits for the event lock: handling may always go on.
int LIBUSB_CALL libusb_event_handling_ok(libusb_context *) { return 1; }

int LIBUSB_CALL libusb_event_handler_active(libusb_context *ctx) {
  return events_of(context_id(ctx)).active.load() ? 1 : 0;
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context *ctx) {
  event_state &e = events_of(context_id(ctx));
  {
    std::lock_guard<std::mutex> hold(e.wake_lock);
    e.interrupted = true;
  }
  e.wake.notify_all();
}

void LIBUSB_CALL libusb_lock_event_waiters(libusb_context *ctx) { events_of(context_id(ctx)).waiters.lock(); }

void LIBUSB_CALL libusb_unlock_event_waiters(libusb_context *ctx) {
  events_of(context_id(ctx)).waiters.unlock();
}

// With the waiters' lock held: 0 when a transfer completed or the event lock
// was given up (or the wait woke without a cause), 1 when the time ran out.
int LIBUSB_CALL libusb_wait_for_event(libusb_context *ctx, struct timeval *tv) {
  event_state &e = events_of(context_id(ctx));
  std::unique_lock<std::mutex> held(e.waiters, std::adopt_lock);
  int r = 0;
  if (tv == nullptr) {
    e.waiters_cond.wait(held);
  } else if (tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
    r = LIBUSB_ERROR_INVALID_PARAM;
  } else {
    const auto wait = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    r = e.waiters_cond.wait_for(held, wait) == std::cv_status::timeout ? 1 : 0;
  }
  held.release();
  return r;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv,
                                                       int *completed) {
  ensure_started();
  // Called again from inside a callback: the outer call is already handling
  // this thread's events.
  if (nesting > 0) return 0;
  const int c = context_id(ctx);
  for (;;) {
    if (try_lock_events(c)) {
      const int r = handle_locked(c, tv, completed);
      unlock_events(c);
      return r;
    }
    // Another thread handles the events: wait for it to complete something
    // or to give the lock up, as the real library's waiters do.
    event_state &e = events_of(c);
    std::unique_lock<std::mutex> waiting(e.waiters);
    if (completed != nullptr && *completed != 0) return 0;
    if (!e.active.load()) continue;
    timeval forever{time_t(default_wait_s), 0};
    waiting.release();
    const int r = libusb_wait_for_event(ctx, tv != nullptr ? tv : &forever);
    e.waiters.unlock();
    return r < 0 ? r : 0;
  }
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv) {
  return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events(libusb_context *ctx) {
  timeval tv{time_t(default_wait_s), 0};
  return libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context *ctx, int *completed) {
  timeval tv{time_t(default_wait_s), 0};
  return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

// With the event lock held by the caller.
int LIBUSB_CALL libusb_handle_events_locked(libusb_context *ctx, struct timeval *tv) {
  ensure_started();
  if (nesting > 0) return 0;
  return handle_locked(context_id(ctx), tv, nullptr);
}

}  // extern "C"
