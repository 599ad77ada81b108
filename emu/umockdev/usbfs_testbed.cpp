// SPDX-License-Identifier: MIT
// The usbfs front end of the receiver emulator under umockdev.
//
// umockdev redirects the client's /sys and /dev to the testbed's directory and
// forwards every ioctl on an emulated device node over a socket to the
// handler below, which answers as the kernel's usbfs driver would, from the
// emulator's model (model.h): each open of a node is a model handle with its
// own completion queue, bulk URBs are the model's requests, control URBs its
// control requests; URBs are reaped without delay and discarded on the
// client's time-outs (the kernel knows no URB time-outs: libusb keeps them).
//
// Two things of umockdev shape this file:
// - Its device node is a regular file, which poll() always reports writable,
//   so libusb would spin on REAPURBNDELAY. Each node is replaced by a FIFO of
//   one page that the handler holds open: it holds one byte (full: no POLLOUT)
//   while no URB of that device is ready and is drained (POLLOUT) as soon as
//   one is.
// - Client memory is copied when resolved and written back, where it changed,
//   when the ioctl completes. An IN URB's bytes therefore go into the client's
//   buffer when the URB is reaped: that reap writes them back together with
//   the URB's status.
#include "usbfs_testbed.h"

#include <fcntl.h>
#include <ftw.h>
#include <libusb.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
// After sys/ioctl.h, which its request numbers need.
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "faults.h"
#include "model.h"
#include "receiver.h"
#include "status.h"
#include "sysfs_record.h"
#include "xlog.h"

extern "C" {
#include <umockdev.h>
}

namespace rxemu::usbfs {

namespace {

// What the host controller waits at least between two batches of completions.
constexpr double min_wake_s = 0.001;

// --- the handler's state ---------------------------------------------------------

// One submitted URB of a client, by its address in the client, until it is
// reaped. libusb allocates a transfer's URBs afresh at each submission and
// frees them at completion, so the address names one submission only; which
// allocation it gets depends on the client's allocator.
struct urb_slot {
  urb u;
  std::vector<uint8_t> data;  // OUT: the payload; IN: the model fills it
  uint8_t type = 0;           // USBDEVFS_URB_TYPE_*
  uint8_t endpoint = 0;
  bool pending = false;    // submitted, not yet reaped
  bool ready = false;      // complete, waiting to be reaped
  uint64_t ready_seq = 0;  // completion order
  int status = 0;          // usbfs status (0 or -errno)
  int actual = 0;
};

struct client_entry {
  UMockdevIoctlClient *client = nullptr;
  int device = -1;       // index on the model's bus
  int handle = -1;       // model handle slot, also its completion queue
  int open_result = 0;   // libusb code of the model's open
  unsigned claimed = 0;  // bit per interface
  std::map<unsigned long, urb_slot> urbs;
  // A bulk transfer is known by its buffer's address in the client, which
  // stays while libusb resubmits it: the model's ordinal of each, so that the
  // model counts a resubmission as one.
  std::map<unsigned long, uint32_t> transfers;
};

struct device_entry {
  int index = 0;
  std::string node;
  int fifo = -1;
  bool fifo_full = false;
  UMockdevIoctlBase *handler = nullptr;
};

}  // namespace

struct testbed {
  testbed_options options;
  UMockdevTestbed *bed = nullptr;
  std::string root;
  std::deque<device_entry> devices;

  std::mutex lock;                  // everything below, and the model
  std::list<client_entry> clients;  // stable: handlers hold references
  uint64_t seq = 0;
  GMainContext *context = nullptr;  // umockdev's worker context
  GSource *timer = nullptr;
  double timer_due = 0;
  exchange log;
};

namespace {

device_entry *device_of_node(testbed *t, const char *node) {
  for (device_entry &d : t->devices)
    if (node && d.node == node) return &d;
  return nullptr;
}

client_entry &client_of(testbed *t, UMockdevIoctlClient *c) {
  for (client_entry &e : t->clients)
    if (e.client == c) return e;
  client_entry e;
  e.client = static_cast<UMockdevIoctlClient *>(g_object_ref(c));
  ++t->log.opens;
  device_entry *d = device_of_node(t, umockdev_ioctl_client_get_devnode(c));
  if (d) {
    e.device = d->index;
    e.open_result = model_open(d->index, &e.handle);
    if (e.open_result != 0) e.handle = -1;
  } else {
    e.open_result = LIBUSB_ERROR_NO_DEVICE;
  }
  t->clients.push_back(std::move(e));
  return t->clients.back();
}

void mark_ready(testbed *t, urb_slot &s, int status, int actual) {
  s.ready = true;
  s.status = status;
  s.actual = actual;
  s.ready_seq = ++t->seq;
}

// The FIFO shows the device's clients whether a URB waits to be reaped.
void show_ready(device_entry &d, bool ready) {
  if (d.fifo < 0) return;
  char c = 0;
  if (ready && d.fifo_full) {
    if (read(d.fifo, &c, 1) == 1) d.fifo_full = false;
  } else if (!ready && !d.fifo_full) {
    if (write(d.fifo, &c, 1) == 1) d.fifo_full = true;
  }
}

void refresh(testbed *t);
void sweep(testbed *t);

gboolean on_timer(gpointer data) {
  testbed *t = static_cast<testbed *>(data);
  std::lock_guard<std::mutex> g(t->lock);
  if (t->timer) g_source_unref(t->timer);
  t->timer = nullptr;
  sweep(t);
  refresh(t);
  return G_SOURCE_REMOVE;
}

void arm_timer(testbed *t, double due, double now) {
  if (!t->context) return;
  if (t->timer && t->timer_due <= due) return;
  if (t->timer) {
    g_source_destroy(t->timer);
    g_source_unref(t->timer);
  }
  double wait = std::max(due - now, min_wake_s);
  t->timer = g_timeout_source_new(guint(std::ceil(wait * 1000)));
  g_source_set_callback(t->timer, on_timer, t, nullptr);
  g_source_attach(t->timer, t->context);
  t->timer_due = due;
}

// Moves the model to now, takes the completed requests of every client, and
// sets the FIFOs and the timer for what remains.
void refresh(testbed *t) {
  double now = model_now();
  model_advance(now);
  for (client_entry &c : t->clients) {
    if (c.handle < 0) continue;
    for (urb *p = model_take_done(c.handle); p != nullptr;) {
      urb *next = p->next;
      p->next = nullptr;
      auto *s = static_cast<urb_slot *>(p->owner);
      mark_ready(t, *s, usbfs_status(p->status), p->actual);
      if (s->endpoint == ep_stream && p->status == LIBUSB_TRANSFER_COMPLETED)
        ++(p->status_only ? t->log.in_status_only : t->log.in_filled);
      p = next;
    }
  }
  for (device_entry &d : t->devices) {
    bool ready = false;
    for (const client_entry &c : t->clients)
      if (c.device == d.index)
        for (const auto &[addr, s] : c.urbs) ready = ready || s.ready;
    show_ready(d, ready);
  }
  double next = model_next_event();
  if (std::isfinite(next)) arm_timer(t, next, now);
}

// Client memory resolved for one ioctl, let go when it ends.
struct resolved {
  UMockdevIoctlData *d = nullptr;
  resolved(UMockdevIoctlData *parent, size_t offset, size_t len)
      : d(umockdev_ioctl_data_resolve(parent, offset, len, nullptr)) {}
  ~resolved() {
    if (d) g_object_unref(d);
  }
  resolved(const resolved &) = delete;
  resolved &operator=(const resolved &) = delete;
};

template <typename T>
bool read_arg(UMockdevIoctlClient *client, T *out) {
  resolved r(umockdev_ioctl_client_get_arg(client), 0, sizeof(T));
  if (!r.d) return false;
  std::memcpy(out, r.d->data, sizeof(T));
  return true;
}

int claim(testbed *t, client_entry &c, int iface) {
  if (c.claimed & (1u << iface)) return 0;
  int r = model_claim(c.handle, iface);
  if (r == LIBUSB_ERROR_BUSY) ++t->log.claims_refused;
  if (r != 0) return errno_for(r);
  c.claimed |= 1u << iface;
  t->log.claims.push_back(iface);
  return 0;
}

int submit(testbed *t, client_entry &c, UMockdevIoctlClient *client) {
  resolved ud(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_urb));
  if (!ud.d) return EFAULT;
  usbdevfs_urb in;
  std::memcpy(&in, ud.d->data, sizeof in);
  if (in.buffer_length < 0) return EINVAL;
  auto found = c.urbs.find(ud.d->client_addr);
  if (found != c.urbs.end() && found->second.pending) return EINVAL;
  int length = in.buffer_length;

  if (in.type == USBDEVFS_URB_TYPE_CONTROL) {
    if (length < 8) return EINVAL;
    resolved buf(ud.d, offsetof(usbdevfs_urb, buffer), size_t(length));
    if (!buf.d) return EFAULT;
    const uint8_t *s = buf.d->data;
    uint16_t wlength = uint16_t(s[6] | s[7] << 8);
    if (wlength > length - 8) return EINVAL;
    urb_slot &slot = c.urbs[ud.d->client_addr];
    slot.type = in.type;
    slot.endpoint = 0;
    slot.pending = true;
    slot.ready = false;
    slot.data.assign(s + 8, s + 8 + wlength);
    int r = model_control(c.handle, s[0], s[1], uint16_t(s[2] | s[3] << 8), uint16_t(s[4] | s[5] << 8),
                          slot.data.data(), wlength, 0);
    if (r < 0 || !(s[0] & 0x80))
      slot.data.clear();  // nothing to give back
    else
      slot.data.resize(size_t(r));
    mark_ready(t, slot, usbfs_status(transfer_status_of(r)), r < 0 ? 0 : r);
    return 0;
  }

  if (in.type != USBDEVFS_URB_TYPE_BULK) return EINVAL;
  int iface = model_interface_of(in.endpoint);
  if (iface < 0 || !model_device(c.device).bridge) return ENOENT;
  // As the kernel does, a URB on an interface the handle does not hold claims it.
  if (int e = claim(t, c, iface)) return e;

  std::vector<uint8_t> bytes;
  bool out = !(in.endpoint & 0x80);
  if (out && length > 0) {
    resolved buf(ud.d, offsetof(usbdevfs_urb, buffer), size_t(length));
    if (!buf.d) return EFAULT;
    bytes.assign(buf.d->data, buf.d->data + length);
  }
  urb_slot &slot = c.urbs[ud.d->client_addr];
  slot.type = in.type;
  slot.endpoint = in.endpoint;
  if (out)
    slot.data = std::move(bytes);
  else
    slot.data.assign(size_t(length), 0);
  slot.u.owner = &slot;
  slot.u.context = c.handle;
  slot.u.device = c.device;
  slot.u.handle = c.handle;
  slot.u.endpoint = in.endpoint;
  slot.u.type = LIBUSB_TRANSFER_TYPE_BULK;
  slot.u.buffer = slot.data.data();
  slot.u.length = length;
  slot.u.timeout_ms = 0;  // libusb times its transfers out itself, by discarding
  unsigned long buffer = reinterpret_cast<unsigned long>(in.buffer);
  auto known = c.transfers.find(buffer);
  bool first = known == c.transfers.end();
  slot.u.ordinal = first ? 0 : known->second;
  int r = model_submit(&slot.u, model_now());
  if (r != 0) {
    c.urbs.erase(ud.d->client_addr);
    return errno_for(r);
  }
  c.transfers[buffer] = slot.u.ordinal;
  slot.pending = true;
  slot.ready = false;
  if (in.endpoint == ep_stream) {
    ++t->log.in_submitted;
    if (first) ++t->log.in_transfers;
    int pending = 0;
    for (const auto &[addr, s] : c.urbs)
      if (s.pending && !s.ready && s.endpoint == ep_stream) ++pending;
    t->log.in_pending_max = std::max(t->log.in_pending_max, pending);
  } else if (in.endpoint == ep_config) {
    t->log.config_transfers.push_back(length);
  } else if (in.endpoint == ep_command) {
    t->log.commands.push_back(slot.data);
  }
  return 0;
}

int reap(client_entry &c, UMockdevIoctlClient *client) {
  auto it = c.urbs.end();
  for (auto i = c.urbs.begin(); i != c.urbs.end(); ++i)
    if (i->second.ready && (it == c.urbs.end() || i->second.ready_seq < it->second.ready_seq)) it = i;
  if (it == c.urbs.end()) return EAGAIN;
  unsigned long addr = it->first;
  urb_slot &s = it->second;
  // The client's pointer variable gets the URB's address; the URB and its
  // buffer are fetched afresh and written back with the result when this
  // ioctl completes.
  resolved var(umockdev_ioctl_client_get_arg(client), 0, sizeof addr);
  if (!var.d) return EFAULT;
  std::memcpy(var.d->data, &addr, sizeof addr);
  resolved ud(var.d, 0, sizeof(usbdevfs_urb));
  if (!ud.d) return EFAULT;
  auto *urb = reinterpret_cast<usbdevfs_urb *>(ud.d->data);
  urb->status = s.status;
  bool control = s.type == USBDEVFS_URB_TYPE_CONTROL;
  urb->actual_length = s.actual;
  bool in = control ? !s.data.empty() : (s.endpoint & 0x80) != 0;
  size_t n = std::min(size_t(s.actual), s.data.size());
  if (in && n > 0) {
    size_t at = control ? 8 : 0;
    resolved buf(ud.d, offsetof(usbdevfs_urb, buffer), at + n);
    if (buf.d) std::memcpy(buf.d->data + at, s.data.data(), n);
  }
  // The client frees the URB once it has it back; a later one at the same
  // address is another submission.
  c.urbs.erase(it);
  return 0;
}

int discard(testbed *t, client_entry &c, UMockdevIoctlClient *client) {
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  unsigned long addr = 0;
  std::memcpy(&addr, arg->data, std::min(sizeof addr, size_t(arg->data_len)));
  auto it = c.urbs.find(addr);
  if (it == c.urbs.end() || !it->second.pending || it->second.ready) return EINVAL;
  if (model_cancel(&it->second.u) != 0) return EINVAL;
  ++t->log.in_discarded;
  return 0;
}

// A kernel driver of an interface, as GETDRIVER and the DISCONNECT / CONNECT
// ioctls see it.
int driver_request(client_entry &c, UMockdevIoctlClient *client, unsigned long request) {
  if (request == USBDEVFS_GETDRIVER) {
    resolved r(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_getdriver));
    if (!r.d) return EFAULT;
    auto *g = reinterpret_cast<usbdevfs_getdriver *>(r.d->data);
    int active = model_kernel_driver_active(c.handle, int(g->interface));
    if (active < 0) return errno_for(active);
    if (active == 0) return ENODATA;
    std::snprintf(g->driver, sizeof g->driver, "ftdi_sio");
    return 0;
  }
  resolved r(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_ioctl));
  if (!r.d) return EFAULT;
  usbdevfs_ioctl io;
  std::memcpy(&io, r.d->data, sizeof io);
  int result;
  if (io.ioctl_code == int(USBDEVFS_DISCONNECT))
    result = model_detach_kernel_driver(c.handle, io.ifno);
  else if (io.ioctl_code == int(USBDEVFS_CONNECT))
    result = model_attach_kernel_driver(c.handle, io.ifno);
  else
    return ENOTTY;
  if (result == LIBUSB_ERROR_NOT_FOUND) return ENODATA;  // no driver bound
  return result < 0 ? errno_for(result) : 0;
}

int serve(testbed *t, client_entry &c, UMockdevIoctlClient *client, unsigned long request) {
  if (c.handle < 0) return errno_for(c.open_result);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      // One URB for a bulk transfer of any length, so the client does not split.
      uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      resolved r(umockdev_ioctl_client_get_arg(client), 0, sizeof caps);
      if (!r.d) return EFAULT;
      std::memcpy(r.d->data, &caps, sizeof caps);
      return 0;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      unsigned int iface;
      if (!read_arg(client, &iface)) return EFAULT;
      if (iface >= 32) return EINVAL;
      if (request == USBDEVFS_CLAIMINTERFACE) return claim(t, c, int(iface));
      if (!(c.claimed & (1u << iface))) return EINVAL;
      c.claimed &= ~(1u << iface);
      int r = model_release(c.handle, int(iface));
      return r < 0 ? errno_for(r) : 0;
    }
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
      return driver_request(c, client, request);
    case USBDEVFS_SUBMITURB:
      return submit(t, c, client);
    case USBDEVFS_REAPURBNDELAY:
      refresh(t);
      return reap(c, client);
    case USBDEVFS_DISCARDURB:
      return discard(t, c, client);
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
      return 0;
    default:
      t->log.unknown_requests.push_back(request);
      return ENOTTY;
  }
}

// Under t->lock, on umockdev's worker: the client that calls (opened on its
// first call), the clients that have gone swept away first.
client_entry &calling_client(testbed *t, UMockdevIoctlClient *client) {
  if (!t->context) t->context = g_main_context_get_thread_default();
  sweep(t);
  return client_of(t, client);
}

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
  testbed *t = static_cast<testbed *>(data);
  std::lock_guard<std::mutex> g(t->lock);
  client_entry &c = calling_client(t, client);
  int err = serve(t, c, client, umockdev_ioctl_client_get_request(client));
  refresh(t);
  umockdev_ioctl_client_complete(client, err ? -1 : 0, err);
  return TRUE;
}

void on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
  testbed *t = static_cast<testbed *>(data);
  std::lock_guard<std::mutex> g(t->lock);
  calling_client(t, client);
}

// Closing the node ends what the handle held, as the kernel does: its URBs
// are killed, its interfaces released.
void drop_client(std::list<client_entry>::iterator it) {
  if (it->handle >= 0) {
    for (auto &[addr, s] : it->urbs)
      if (s.u.in_flight) model_cancel(&s.u);
    model_take_done(it->handle);
    model_context_gone(it->handle);
    model_close(it->handle);
  }
  g_object_unref(it->client);
}

// umockdev 0.17 does not always signal a client that went away, but marks it
// disconnected; its getter then also complains about the stream it dropped.
gboolean gone(UMockdevIoctlClient *c) { return !umockdev_ioctl_client_get_connected(c); }

void sweep(testbed *t) {
  for (auto it = t->clients.begin(); it != t->clients.end();) {
    if (gone(it->client)) {
      drop_client(it);
      it = t->clients.erase(it);
    } else {
      ++it;
    }
  }
}

void on_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
  testbed *t = static_cast<testbed *>(data);
  std::lock_guard<std::mutex> g(t->lock);
  for (auto it = t->clients.begin(); it != t->clients.end(); ++it) {
    if (it->client != client) continue;
    drop_client(it);
    t->clients.erase(it);
    break;
  }
  refresh(t);
}

void quiet_stream_check(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if (message && std::strstr(message, "g_io_stream_is_closed")) return;
  g_log_default_handler(domain, level, message, nullptr);
}

int open_up(const char *path, const struct stat *st, int flag, struct FTW *) {
  if (flag == FTW_D || flag == FTW_DP)
    chmod(path, 0755);
  else if (S_ISSOCK(st->st_mode) || S_ISFIFO(st->st_mode))
    chmod(path, 0666);
  else if (flag == FTW_F)
    chmod(path, (st->st_mode & 07777) | 0444);
  return 0;
}

bool add_node(testbed *t, int index, std::string *why) {
  device_entry d;
  d.index = index;
  d.node = device_node(model_device(index));
  d.handler = umockdev_ioctl_base_new();
  g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(on_ioctl), t);
  g_signal_connect(d.handler, "client-connected", G_CALLBACK(on_connected), t);
  g_signal_connect(d.handler, "client-vanished", G_CALLBACK(on_vanished), t);
  t->devices.push_back(d);
  device_entry &e = t->devices.back();
  GError *err = nullptr;
  if (!umockdev_testbed_attach_ioctl(t->bed, e.node.c_str(), e.handler, &err)) {
    *why = "attaching the ioctl handler to " + e.node + ": " + (err ? err->message : "?");
    g_clear_error(&err);
    return false;
  }
  std::string path = t->root + e.node;
  unlink(path.c_str());
  if (mkfifo(path.c_str(), 0666) != 0) {
    *why = "mkfifo " + path + ": " + strerror(errno);
    return false;
  }
  e.fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (e.fifo < 0 || fcntl(e.fifo, F_SETPIPE_SZ, getpagesize()) < 0) {
    *why = "FIFO " + path + ": " + strerror(errno);
    return false;
  }
  show_ready(e, false);
  return true;
}

}  // namespace

testbed *testbed_start(const testbed_options &options, std::string *error) {
  auto fail = [&](testbed *t, const std::string &why) -> testbed * {
    if (error) *error = why;
    testbed_stop(t);
    return nullptr;
  };
  testbed *t = new testbed;
  t->options = options;
  static const guint quiet = g_log_set_handler(
      "GLib-GIO", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      quiet_stream_check, nullptr);
  (void)quiet;
  std::string why;
  // The model writes a last log line from an exit handler that it registers
  // when it first starts; the log record must be older than that handler so
  // that it is still there when the handler runs.
  log_clear();
  if (!reset(options.model, &why)) return fail(t, "model settings: " + why);

  t->bed = umockdev_testbed_new();
  if (!t->bed) return fail(t, "umockdev_testbed_new failed");
  gchar *root = umockdev_testbed_get_root_dir(t->bed);
  t->root = root;
  g_free(root);

  // The hub first, as sysfs lists it.
  std::string devices;
  for (int i = model_device_count() - 1; i >= 0; --i)
    if (model_device(i).present) devices += sysfs_record(model_device(i));
  GError *err = nullptr;
  if (!umockdev_testbed_add_from_string(t->bed, devices.c_str(), &err)) {
    why = std::string("adding the devices: ") + (err ? err->message : "?");
    g_clear_error(&err);
    return fail(t, why);
  }
  for (int i = 0; i < model_device_count(); ++i)
    if (model_device(i).present && !add_node(t, i, &why)) return fail(t, why);

  if (options.world_access) {
    nftw(t->root.c_str(), open_up, 16, FTW_PHYS);
    // The client's preload makes its own sockets in the root.
    chmod(t->root.c_str(), 01777);
  }
  // An open the system refuses fails at the node, before any ioctl (for a
  // client that is not root).
  fault_set faults;
  if (parse_faults(options.model.faults.c_str(), &faults, &why) && faults.open_refused)
    for (device_entry &d : t->devices) chmod((t->root + d.node).c_str(), 0);
  return t;
}

void testbed_stop(testbed *t) {
  if (!t) return;
  {
    std::lock_guard<std::mutex> g(t->lock);
    if (t->timer) {
      g_source_destroy(t->timer);
      g_source_unref(t->timer);
      t->timer = nullptr;
    }
    for (auto it = t->clients.begin(); it != t->clients.end(); ++it) drop_client(it);
    t->clients.clear();
    t->context = nullptr;  // no more timers
  }
  for (device_entry &d : t->devices)
    if (t->bed && d.handler) umockdev_testbed_detach_ioctl(t->bed, d.node.c_str(), nullptr);
  for (device_entry &d : t->devices) {
    if (d.handler) g_object_unref(d.handler);
    if (d.fifo >= 0) close(d.fifo);
  }
  if (t->bed) g_object_unref(t->bed);
  delete t;
}

std::string testbed_root(const testbed *t) { return t->root; }

exchange testbed_exchange(testbed *t) {
  std::lock_guard<std::mutex> g(t->lock);
  exchange e = t->log;
  e.controls = controls();
  e.model = current_stats();
  e.configured = fpga_configured();
  e.config = fpga_last_config();
  e.log = rxemu::exchange();
  return e;
}

}  // namespace rxemu::usbfs
