// The usbfs front end of the receiver emulator under umockdev.
//
// umockdev redirects the client's /sys and /dev to the testbed's directory and
// forwards every ioctl on the bridge's device node over a socket to the
// handler below, which answers as the kernel's usbfs driver would: URBs are
// submitted, completed by the bridge model, reaped without delay, discarded
// on the client's time-outs.
//
// Two things of umockdev shape this file:
// - Its device node is a regular file, which poll() always reports writable,
//   so libusb would spin on REAPURBNDELAY. The node is replaced by a FIFO of
//   one page that the handler holds open: it holds one byte (full: no POLLOUT)
//   while no URB is ready and is drained (POLLOUT) as soon as one is.
// - Client memory is copied when resolved and written back, where it changed,
//   when the ioctl completes. An IN URB's buffer is therefore filled when the
//   URB is reaped: that reap writes it back together with the URB's status.
#include "usbfs_testbed.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>

#include "bridge_link.h"

extern "C" {
#include <umockdev.h>
}

namespace rxemu::usbfs {

namespace {

constexpr const char *bridge_node = "/dev/bus/usb/001/002";
constexpr int packet_bytes = 512;

// The bus: its root hub, then the FT2232H (0403:6010, high speed, interface 0
// with bulk 0x81 IN and 0x02 OUT, interface 1 with 0x83 IN and 0x04 OUT,
// 512-byte packets). Attribute values end in a newline, as the kernel's do.
constexpr const char *root_hub_device =
    "P: /devices/pci0000:00/0000:00:14.0/usb1\n"
    "N: bus/usb/001/001\n"
    "E: DEVNAME=/dev/bus/usb/001/001\n"
    "E: DEVTYPE=usb_device\n"
    "E: DRIVER=usb\n"
    "E: PRODUCT=1d6b/2/606\n"
    "E: TYPE=9/0/1\n"
    "E: BUSNUM=001\n"
    "E: DEVNUM=001\n"
    "E: MAJOR=189\n"
    "E: MINOR=0\n"
    "E: SUBSYSTEM=usb\n"
    "A: busnum=1\\n\n"
    "A: devnum=1\\n\n"
    "A: speed=480\\n\n"
    "A: bConfigurationValue=1\\n\n"
    "A: bNumInterfaces= 1\\n\n"
    "A: idVendor=1d6b\\n\n"
    "A: idProduct=0002\\n\n"
    "A: dev=189:0\\n\n"
    "H: descriptors=12010002090001406B1D020006060302010109021900010100E0000904000001090000000705810304000C\n"
    "\n";

constexpr const char *bridge_device =
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
    "N: bus/usb/001/002\n"
    "E: DEVNAME=/dev/bus/usb/001/002\n"
    "E: DEVTYPE=usb_device\n"
    "E: DRIVER=usb\n"
    "E: PRODUCT=403/6010/700\n"
    "E: TYPE=0/0/0\n"
    "E: BUSNUM=001\n"
    "E: DEVNUM=002\n"
    "E: MAJOR=189\n"
    "E: MINOR=1\n"
    "E: SUBSYSTEM=usb\n"
    "A: busnum=1\\n\n"
    "A: devnum=2\\n\n"
    "A: speed=480\\n\n"
    "A: bConfigurationValue=1\\n\n"
    "A: bNumInterfaces= 2\\n\n"
    "A: idVendor=0403\\n\n"
    "A: idProduct=6010\\n\n"
    "A: manufacturer=FTDI\\n\n"
    "A: product=Dual RS232-HS\\n\n"
    "A: dev=189:1\\n\n"
    "H: descriptors="
    "12010002000000400304106000070102030109023700020100"
    "80FA"
    "090400000"
    "2FFFFFF02"
    "07058102000200"
    "07050202000200"
    "090401000"
    "2FFFFFF02"
    "07058302000200"
    "07050402000200\n"
    "\n";

// One submitted URB, kept until the client reaps it.
struct urb_entry {
  unsigned long addr = 0;  // its address in the client
  uint8_t type = 0;
  uint8_t endpoint = 0;
  int length = 0;
  bool ready = false;
  uint64_t ready_seq = 0;  // completion order
  int status = 0;
  int actual = 0;
  std::vector<uint8_t> staged;  // IN bytes, written into the client's buffer at reap
};

struct client_entry {
  UMockdevIoctlClient *client = nullptr;
  unsigned claimed = 0;  // bit per interface
  std::deque<urb_entry> urbs;
};

}  // namespace

struct testbed {
  testbed_options options;
  UMockdevTestbed *bed = nullptr;
  UMockdevIoctlBase *handler = nullptr;
  std::string root;
  int fifo = -1;
  bool fifo_full = false;

  std::mutex lock;  // everything below, and the model
  std::deque<client_entry> clients;
  uint64_t seq = 0;
  GMainContext *context = nullptr;  // umockdev's worker context
  GSource *timer = nullptr;
  int64_t timer_due = -1;
  exchange log;
};

namespace {

int interface_of(uint8_t endpoint) {
  switch (endpoint) {
    case 0x81:
    case 0x02:
      return 0;
    case 0x83:
    case 0x04:
      return 1;
    default:
      return -1;
  }
}

client_entry *find_client(testbed *t, UMockdevIoctlClient *c) {
  for (client_entry &e : t->clients)
    if (e.client == c) return &e;
  return nullptr;
}

bool claimed_elsewhere(testbed *t, const client_entry *self, int iface) {
  if (iface == t->options.busy_interface) return true;
  for (const client_entry &e : t->clients)
    if (&e != self && (e.claimed & (1u << iface))) return true;
  return false;
}

void mark_ready(testbed *t, urb_entry &u, int status, int actual) {
  u.ready = true;
  u.status = status;
  u.actual = actual;
  u.ready_seq = ++t->seq;
}

// The FIFO shows the client whether a URB waits to be reaped.
void show_ready(testbed *t, bool ready) {
  if (t->fifo < 0) return;
  if (ready && t->fifo_full) {
    char c;
    if (read(t->fifo, &c, 1) == 1) t->fifo_full = false;
  } else if (!ready && !t->fifo_full) {
    char c = 0;
    if (write(t->fifo, &c, 1) == 1) t->fifo_full = true;
  }
}

void refresh(testbed *t);

gboolean on_timer(gpointer data) {
  testbed *t = static_cast<testbed *>(data);
  std::lock_guard<std::mutex> g(t->lock);
  if (t->timer) g_source_unref(t->timer);
  t->timer = nullptr;
  t->timer_due = -1;
  refresh(t);
  return G_SOURCE_REMOVE;
}

void arm_timer(testbed *t, int64_t due, int64_t now) {
  if (!t->context) return;
  if (t->timer && t->timer_due <= due) return;
  if (t->timer) {
    g_source_destroy(t->timer);
    g_source_unref(t->timer);
  }
  int64_t wait_us = due - now;
  guint ms = guint(wait_us <= 0 ? 0 : (wait_us + 999) / 1000);
  t->timer = g_timeout_source_new(ms);
  g_source_set_callback(t->timer, on_timer, t, nullptr);
  g_source_attach(t->timer, t->context);
  t->timer_due = due;
}

// Completes the IN URBs whose packets the bridge has ready, in submission
// order, and sets the FIFO and the timer for what remains.
void refresh(testbed *t) {
  int64_t now = g_get_monotonic_time();
  bool any_ready = false;
  int64_t next = -1;
  for (client_entry &c : t->clients) {
    for (urb_entry &u : c.urbs) {
      if (!u.ready && u.type == USBDEVFS_URB_TYPE_BULK && (u.endpoint & 0x80)) {
        int64_t due = link_in_due(u.endpoint);
        if (due < 0) break;
        if (due > now) {
          if (next < 0 || due < next) next = due;
          break;
        }
        u.staged.resize(size_t(std::min(u.length, packet_bytes)));
        int n = link_in_take(u.endpoint, u.staged.data(), int(u.staged.size()));
        u.staged.resize(size_t(n));
        mark_ready(t, u, 0, n);
        if (u.endpoint == 0x81) ++t->log.in_filled;
      }
      if (u.ready) any_ready = true;
    }
  }
  show_ready(t, any_ready);
  if (next >= 0) arm_timer(t, next, now);
}

template <typename T>
bool read_arg(UMockdevIoctlClient *client, T *out, UMockdevIoctlData **resolved) {
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
  if (!d) return false;
  std::memcpy(out, d->data, sizeof(T));
  if (resolved)
    *resolved = d;
  else
    g_object_unref(d);
  return true;
}

void finish(UMockdevIoctlClient *client, long result, int err) {
  umockdev_ioctl_client_complete(client, result, err);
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

int submit(testbed *t, client_entry &c, UMockdevIoctlClient *client) {
  resolved ud(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_urb));
  if (!ud.d) return EFAULT;
  usbdevfs_urb urb;
  std::memcpy(&urb, ud.d->data, sizeof urb);
  urb_entry u;
  u.addr = ud.d->client_addr;
  u.type = urb.type;
  u.endpoint = urb.endpoint;
  u.length = urb.buffer_length;
  if (u.length < 0) return EINVAL;

  if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
    if (u.length < 8) return EINVAL;
    resolved buf(ud.d, offsetof(usbdevfs_urb, buffer), size_t(u.length));
    if (!buf.d) return EFAULT;
    const uint8_t *s = buf.d->data;
    control_record r{s[0], s[1], uint16_t(s[2] | s[3] << 8), uint16_t(s[4] | s[5] << 8),
                     uint16_t(s[6] | s[7] << 8)};
    if (r.length > u.length - 8) return EINVAL;
    t->log.controls.push_back(r);
    u.staged.assign(s + 8, s + 8 + r.length);
    int n = link_control(r.type, r.request, r.value, r.index, u.staged.data(), r.length);
    if (n < 0 || !(r.type & 0x80))
      u.staged.clear();  // nothing to give back
    else
      u.staged.resize(size_t(n));
    mark_ready(t, u, n < 0 ? n : 0, n < 0 ? 0 : n);
    c.urbs.push_back(std::move(u));
    return 0;
  }

  if (u.type != USBDEVFS_URB_TYPE_BULK) return EINVAL;
  int iface = interface_of(u.endpoint);
  if (iface < 0) return ENOENT;
  // As the kernel does, a URB on an interface nobody holds claims it.
  if (!(c.claimed & (1u << iface))) {
    if (claimed_elsewhere(t, &c, iface)) return EBUSY;
    c.claimed |= 1u << iface;
  }
  if (u.endpoint & 0x80) {
    if (u.endpoint == 0x81) {
      ++t->log.in_submitted;
      int pending = 0;
      for (const urb_entry &e : c.urbs)
        if (!e.ready && e.endpoint == 0x81) ++pending;
      t->log.in_pending_max = std::max(t->log.in_pending_max, pending + 1);
    }
    c.urbs.push_back(std::move(u));
    return 0;
  }
  std::vector<uint8_t> bytes;
  if (u.length > 0) {
    resolved buf(ud.d, offsetof(usbdevfs_urb, buffer), size_t(u.length));
    if (!buf.d) return EFAULT;
    bytes.assign(buf.d->data, buf.d->data + u.length);
  }
  int n = link_bulk_out(u.endpoint, bytes.data(), u.length);
  if (u.endpoint == 0x04) {
    t->log.config_transfers.push_back(u.length);
    t->log.config_bytes += uint64_t(n);
  } else if (u.endpoint == 0x02) {
    t->log.commands.push_back(std::move(bytes));
  }
  mark_ready(t, u, 0, n);
  c.urbs.push_back(std::move(u));
  return 0;
}

int reap(client_entry &c, UMockdevIoctlClient *client) {
  auto it = c.urbs.end();
  for (auto i = c.urbs.begin(); i != c.urbs.end(); ++i)
    if (i->ready && (it == c.urbs.end() || i->ready_seq < it->ready_seq)) it = i;
  if (it == c.urbs.end()) return EAGAIN;
  urb_entry &u = *it;
  // The client's pointer variable gets the URB's address; the URB and its
  // buffer are fetched afresh and written back with the result when this
  // ioctl completes.
  resolved var(umockdev_ioctl_client_get_arg(client), 0, sizeof u.addr);
  if (!var.d) return EFAULT;
  std::memcpy(var.d->data, &u.addr, sizeof u.addr);
  resolved ud(var.d, 0, sizeof(usbdevfs_urb));
  if (!ud.d) return EFAULT;
  auto *urb = reinterpret_cast<usbdevfs_urb *>(ud.d->data);
  urb->status = u.status;
  urb->actual_length = u.actual;
  if (!u.staged.empty()) {
    size_t at = u.type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
    resolved buf(ud.d, offsetof(usbdevfs_urb, buffer), at + u.staged.size());
    if (buf.d) std::memcpy(buf.d->data + at, u.staged.data(), u.staged.size());
  }
  c.urbs.erase(it);
  return 0;
}

int discard(testbed *t, client_entry &c, UMockdevIoctlClient *client) {
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  unsigned long addr = 0;
  std::memcpy(&addr, arg->data, std::min(sizeof addr, size_t(arg->data_len)));
  for (urb_entry &u : c.urbs) {
    if (u.addr == addr && !u.ready) {
      mark_ready(t, u, -ENOENT, 0);
      ++t->log.in_discarded;
      return 0;
    }
  }
  return EINVAL;
}

void release_interface(testbed *t, client_entry &c, int iface) {
  c.claimed &= ~(1u << iface);
  link_channel_closed(iface);
  (void)t;
}

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
  testbed *t = static_cast<testbed *>(data);
  std::lock_guard<std::mutex> g(t->lock);
  if (!t->context) t->context = g_main_context_get_thread_default();
  client_entry *c = find_client(t, client);
  if (!c) {
    t->clients.push_back(client_entry{client, 0, {}});
    c = &t->clients.back();
  }
  unsigned long request = umockdev_ioctl_client_get_request(client);
  int err = 0;
  long result = 0;
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      // One URB per bulk transfer of any length, so the client does not split.
      uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      UMockdevIoctlData *d = nullptr;
      uint32_t old;
      if (!read_arg(client, &old, &d)) {
        err = EFAULT;
        break;
      }
      std::memcpy(d->data, &caps, sizeof caps);
      g_object_unref(d);
      break;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      unsigned int iface;
      if (!read_arg(client, &iface, nullptr)) {
        err = EFAULT;
        break;
      }
      if (iface > 1) {
        err = request == USBDEVFS_CLAIMINTERFACE ? ENOENT : EINVAL;
        break;
      }
      if (request == USBDEVFS_CLAIMINTERFACE) {
        if (c->claimed & (1u << iface)) break;
        if (claimed_elsewhere(t, c, int(iface))) {
          ++t->log.claims_refused;
          err = EBUSY;
          break;
        }
        c->claimed |= 1u << iface;
        t->log.claims.push_back(int(iface));
      } else {
        if (!(c->claimed & (1u << iface))) {
          err = EINVAL;
          break;
        }
        release_interface(t, *c, int(iface));
      }
      break;
    }
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:  // USBDEVFS_DISCONNECT / CONNECT of a kernel driver
      // No kernel driver is bound to either interface.
      err = ENODATA;
      break;
    case USBDEVFS_SUBMITURB:
      err = submit(t, *c, client);
      break;
    case USBDEVFS_REAPURBNDELAY:
      refresh(t);
      err = reap(*c, client);
      break;
    case USBDEVFS_DISCARDURB:
      err = discard(t, *c, client);
      break;
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
      break;
    default:
      t->log.unknown_requests.push_back(request);
      err = ENOTTY;
      break;
  }
  if (err) result = -1;
  refresh(t);
  finish(client, result, err);
  return TRUE;
}

void on_connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
  testbed *t = static_cast<testbed *>(data);
  std::lock_guard<std::mutex> g(t->lock);
  if (!t->context) t->context = g_main_context_get_thread_default();
  if (!find_client(t, client)) t->clients.push_back(client_entry{client, 0, {}});
  ++t->log.opens;
}

void on_vanished(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
  testbed *t = static_cast<testbed *>(data);
  std::lock_guard<std::mutex> g(t->lock);
  for (auto it = t->clients.begin(); it != t->clients.end(); ++it) {
    if (it->client != client) continue;
    // Closing the node releases what the handle held, as the kernel does.
    for (int iface = 0; iface < 2; ++iface)
      if (it->claimed & (1u << iface)) release_interface(t, *it, iface);
    t->clients.erase(it);
    break;
  }
  refresh(t);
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

}  // namespace

testbed *testbed_start(const testbed_options &options, std::string *error) {
  auto fail = [&](testbed *t, const std::string &why) -> testbed * {
    if (error) *error = why;
    testbed_stop(t);
    return nullptr;
  };
  testbed *t = new testbed;
  t->options = options;
  link_reset(link_settings{options.sample_rate, options.configured});

  t->bed = umockdev_testbed_new();
  if (!t->bed) return fail(t, "umockdev_testbed_new failed");
  gchar *root = umockdev_testbed_get_root_dir(t->bed);
  t->root = root;
  g_free(root);

  GError *err = nullptr;
  std::string devices = root_hub_device;
  if (options.bridge_present) devices += bridge_device;
  if (!umockdev_testbed_add_from_string(t->bed, devices.c_str(), &err)) {
    std::string why = std::string("adding the devices: ") + (err ? err->message : "?");
    g_clear_error(&err);
    return fail(t, why);
  }

  if (options.bridge_present) {
    t->handler = umockdev_ioctl_base_new();
    g_signal_connect(t->handler, "handle-ioctl", G_CALLBACK(on_ioctl), t);
    g_signal_connect(t->handler, "client-connected", G_CALLBACK(on_connected), t);
    g_signal_connect(t->handler, "client-vanished", G_CALLBACK(on_vanished), t);
    if (!umockdev_testbed_attach_ioctl(t->bed, bridge_node, t->handler, &err)) {
      std::string why = std::string("attaching the ioctl handler: ") + (err ? err->message : "?");
      g_clear_error(&err);
      return fail(t, why);
    }
    std::string node = t->root + bridge_node;
    unlink(node.c_str());
    if (mkfifo(node.c_str(), 0666) != 0) return fail(t, "mkfifo " + node + ": " + strerror(errno));
    t->fifo = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (t->fifo < 0) return fail(t, "open " + node + ": " + strerror(errno));
    if (fcntl(t->fifo, F_SETPIPE_SZ, getpagesize()) < 0)
      return fail(t, std::string("F_SETPIPE_SZ: ") + strerror(errno));
    show_ready(t, false);
  }

  if (options.world_access) {
    nftw(t->root.c_str(), open_up, 16, FTW_PHYS);
    // The client's preload makes its own sockets in the root.
    chmod(t->root.c_str(), 01777);
  }
  return t;
}

void testbed_stop(testbed *t) {
  if (!t) return;
  if (t->bed && t->handler) umockdev_testbed_detach_ioctl(t->bed, bridge_node, nullptr);
  {
    std::lock_guard<std::mutex> g(t->lock);
    if (t->timer) {
      g_source_destroy(t->timer);
      g_source_unref(t->timer);
      t->timer = nullptr;
    }
    t->clients.clear();
  }
  if (t->handler) g_object_unref(t->handler);
  if (t->fifo >= 0) close(t->fifo);
  if (t->bed) g_object_unref(t->bed);
  delete t;
}

std::string testbed_root(const testbed *t) { return t->root; }

const char *testbed_devnode() { return bridge_node; }

exchange testbed_exchange(testbed *t) {
  std::lock_guard<std::mutex> g(t->lock);
  exchange e = t->log;
  link_report r = link_state();
  e.configured = r.configured;
  e.config_attempted = r.config_attempted;
  e.config_accepted = r.config_accepted;
  e.config_reason = r.config_reason;
  e.config_image_bytes = r.config_bytes;
  e.frames_sent = r.frames_sent;
  return e;
}

}  // namespace rxemu::usbfs
