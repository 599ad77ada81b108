// The bus, the FT2232 bridge of the receiver and the timing of its sample
// stream.
//
// Timing of channel A. Once the FPGA is configured and port A is in
// synchronous FIFO mode, the receiver makes one frame every 512 samples. The
// FPGA writes a frame into the bridge only when the frame buffer in front of
// the FIFO has room, that is when no more than the FIFO's 4 KiB of earlier
// frames are still waiting; otherwise the frame is lost whole and only the
// counter advances. The bridge sends packets of the two status bytes and up
// to 510 data bytes at the bus rate, one into each pending IN request in
// submission order, and a shorter one when data have waited for the latency
// timer. The host controller moves packets whenever requests are pending,
// whether or not the program is looking; completed requests wait in their
// context's queue until the program handles events. All of it is computed
// lazily in model_advance() from the time that passed, so the emulator never
// spins and costs one memcpy per packet.
#include "model.h"
#include "faults.h"
#include "fpga.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

namespace rxemu {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double packet_time = packet_bytes / bus_rate;
constexpr int samples_per_frame = 512;
constexpr int ring_size =
    1024;  // frames waiting in the frame buffer and FIFO; enough for the shortest frames
constexpr int fault_log_limit = 20;
constexpr int status_bytes_len = 2;  // fault events logged per kind; the rest only counted

struct bridge_state {
  std::array<bool, 2> kernel_driver{};
  std::array<int, 2> claimed_by{};  // handle slot + 1, 0 when free
  std::array<uint8_t, 2> mode{};
  std::array<uint8_t, 2> mask{};
  double latency = default_latency_s;
};

struct handle_slot {
  bool open = false;
  int device = 0;
  bool used_port_b = false;  // claimed interface 1 or set port B's mode
};

struct frame_entry {
  uint64_t counter = 0;
  bool overflow = false;
  int length = 0;
};

struct stream_state {
  bool running = false;
  double period = samples_per_frame / 1e6;
  double frame_base = 0;  // when the receiver started, its first frame one period later
  uint64_t frames_since_base = 0;
  double next_frame = inf;
  uint64_t counter = 0;     // counter of the next frame made
  bool lost = false;        // frames lost since the last one written
  uint64_t drop_first = 0;  // current run of lost frames
  uint64_t drop_count = 0;

  std::array<frame_entry, ring_size> ring{};
  size_t ring_head = 0;
  size_t ring_count = 0;
  int64_t backlog = 0;  // bytes in frame buffer and FIFO

  const uint8_t *cur = nullptr;  // the frame now going out
  int cur_len = 0;
  int cur_pos = 0;
  bool cur_loaded = false;

  double t = 0;              // the stream is computed up to here
  double bus_free = 0;       // end of the last packet
  double ready = 0;          // when the backlog last reached a full packet
  double partial_since = 0;  // the latency timer runs from here
  uint64_t packet_number = 0;

  urb *head = nullptr;  // pending IN requests on 0x81, in submission order
  urb *tail = nullptr;
  int pending = 0;
  bool uniform = true;  // all pending have one time-out, so deadlines rise along the queue
  unsigned int uniform_timeout = 0;
};

struct model_state {
  bool started = false;
  settings set;
  fault_set faults;
  timespec origin{};

  std::array<device_info, max_devices> dev{};
  int device_count = 0;
  std::array<bridge_state, max_devices> bridges{};
  int receiver = -1;
  bool unplugged = false;

  std::array<handle_slot, max_handles> handles{};
  std::array<urb *, max_contexts> done_head{};
  std::array<urb *, max_contexts> done_tail{};
  urb *others = nullptr;  // OUT and control requests waiting for their time, silent IN requests

  stream_state st;
  bool port_b_session = false;
  int64_t allocations = 0;
  uint32_t ordinals = 0;

  stats totals;
  std::vector<control_record> controls;
  double next_stats = 1.0;
  std::array<int, 8> fault_logged{};
  int bursts_logged = 0;

  std::vector<uint8_t> hostile_frame;
};

void (*restart_hook)() = nullptr;

// One model per process; a plain global, since the streaming path reaches it
// for every packet.
model_state the_model;

inline model_state &M() { return the_model; }

enum fault_kind { fk_drop, fk_short, fk_stall, fk_hostile };

bool log_fault(fault_kind kind) {
  model_state &m = M();
  return m.fault_logged[kind]++ < fault_log_limit;
}

// --- completion queues ------------------------------------------------------

void complete(urb *u, int status) {
  model_state &m = M();
  u->status = status;
  u->in_flight = false;
  u->done = true;
  u->next = nullptr;
  if (status == LIBUSB_TRANSFER_TIMED_OUT) m.totals.timeouts++;
  int c = u->context;
  if (m.done_tail[c] != nullptr)
    m.done_tail[c]->next = u;
  else
    m.done_head[c] = u;
  m.done_tail[c] = u;
}

void stream_push(urb *u) {
  stream_state &s = M().st;
  u->next = nullptr;
  if (s.head == nullptr) {
    s.uniform = true;
    s.uniform_timeout = u->timeout_ms;
    s.head = u;
  } else {
    if (u->timeout_ms != s.uniform_timeout) s.uniform = false;
    s.tail->next = u;
  }
  s.tail = u;
  s.pending++;
}

urb *stream_pop() {
  stream_state &s = M().st;
  urb *u = s.head;
  s.head = u->next;
  if (s.head == nullptr) s.tail = nullptr;
  s.pending--;
  u->next = nullptr;
  return u;
}

bool stream_remove(urb *u) {
  stream_state &s = M().st;
  urb *prev = nullptr;
  for (urb *p = s.head; p != nullptr; prev = p, p = p->next) {
    if (p != u) continue;
    if (prev == nullptr)
      s.head = p->next;
    else
      prev->next = p->next;
    if (s.tail == p) s.tail = prev;
    s.pending--;
    p->next = nullptr;
    return true;
  }
  return false;
}

bool others_remove(urb *u) {
  model_state &m = M();
  for (urb **pp = &m.others; *pp != nullptr; pp = &(*pp)->next) {
    if (*pp != u) continue;
    *pp = u->next;
    u->next = nullptr;
    return true;
  }
  return false;
}

void others_push(urb *u) {
  model_state &m = M();
  u->next = nullptr;
  urb **pp = &m.others;
  while (*pp != nullptr) pp = &(*pp)->next;
  *pp = u;
}

// --- the receiver's frames ---------------------------------------------------

int wire_length(uint64_t counter) {
  const fault_set &f = M().faults;
  uint64_t n = counter + 1;
  int len = f.short_frames.match(n) ? 4 + 2 * f.short_words : frame_bytes;
  if (f.garbage.match(n)) len += f.garbage_bytes;
  return len;
}

// A hostile variant of a frame, made from the FPGA's bytes.
const uint8_t *mutate(const uint8_t *frame, uint64_t counter, int length) {
  model_state &m = M();
  const fault_set &f = m.faults;
  uint64_t n = counter + 1;
  std::vector<uint8_t> &out = m.hostile_frame;
  out.assign(size_t(length), 0);
  int body = f.short_frames.match(n) ? 4 + 2 * f.short_words : frame_bytes;
  memcpy(out.data(), frame, size_t(body));
  if (f.short_frames.match(n)) {
    out[2] = uint8_t(f.short_words >> 8);
    out[3] = uint8_t(f.short_words & 0xFF);
  }
  if (f.sync_in_payload.match(n)) {
    // Sync pairs on and off word boundaries: AA 55 00 AA 55 00.
    static const uint8_t pattern[6] = {0xAA, 0x55, 0x00, 0xAA, 0x55, 0x00};
    for (int at = 4 + 2 * 3; at + 6 <= body; at += 512) memcpy(out.data() + at, pattern, 6);
  }
  if (f.count0.match(n)) out[2] = out[3] = 0;
  if (f.count65535.match(n)) out[2] = out[3] = 0xFF;
  if (f.garbage.match(n)) {
    uint64_t x = counter * 0x9E3779B97F4A7C15ull + 1;
    for (int i = body; i < length; i++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out[size_t(i)] = uint8_t(x >> 32);
    }
    // Noise with false sync pairs in it, now and then.
    for (int i = body + 5; i + 1 < length; i += 37) {
      out[size_t(i)] = 0xAA;
      out[size_t(i) + 1] = 0x55;
    }
  }
  if (log_fault(fk_hostile))
    log_line("\"ev\":\"fault\",\"kind\":\"hostile\",\"counter\":%llu,\"length\":%d",
             (unsigned long long)counter, length);
  return out.data();
}

bool hostile_frame(uint64_t counter) {
  const fault_set &f = M().faults;
  uint64_t n = counter + 1;
  return f.garbage.match(n) || f.count0.match(n) || f.count65535.match(n) || f.short_frames.match(n) ||
         f.sync_in_payload.match(n);
}

void end_drop_run() {
  stream_state &s = M().st;
  if (s.drop_count == 0) return;
  log_line("\"ev\":\"drop\",\"first\":%llu,\"last\":%llu,\"count\":%llu", (unsigned long long)s.drop_first,
           (unsigned long long)(s.drop_first + s.drop_count - 1), (unsigned long long)s.drop_count);
  s.drop_count = 0;
}

// The receiver makes a frame; it goes into the frame buffer if that is free.
void produce_frame(bool always) {
  model_state &m = M();
  stream_state &s = m.st;
  uint64_t c = s.counter++;
  m.totals.frames_produced++;
  if ((always || s.backlog <= fifo_capacity) && s.ring_count < ring_size) {
    end_drop_run();
    frame_entry &e = s.ring[(s.ring_head + s.ring_count) % ring_size];
    e.counter = c;
    e.overflow = s.lost;
    e.length = wire_length(c);
    s.ring_count++;
    s.lost = false;
    if (s.backlog == 0) s.partial_since = s.t;
    if (s.backlog < packet_payload && s.backlog + e.length >= packet_payload) s.ready = s.t;
    s.backlog += e.length;
    m.totals.frames_sent++;
  } else {
    if (s.drop_count == 0) s.drop_first = c;
    s.drop_count++;
    s.lost = true;
    m.totals.frames_dropped++;
  }
}

// Moves n bytes of the waiting frames out of the FIFO, into dst if given.
void take_bytes(unsigned char *dst, int64_t n) {
  model_state &m = M();
  stream_state &s = m.st;
  while (n > 0 && s.ring_count > 0) {
    if (!s.cur_loaded) {
      const frame_entry &e = s.ring[s.ring_head];
      const uint8_t *f = fpga_frame(uint32_t(e.counter), e.overflow);
      s.cur = m.faults.hostile() && hostile_frame(e.counter) ? mutate(f, e.counter, e.length) : f;
      s.cur_len = e.length;
      s.cur_pos = 0;
      s.cur_loaded = true;
    }
    int64_t take = std::min<int64_t>(n, s.cur_len - s.cur_pos);
    if (dst != nullptr) {
      memcpy(dst, s.cur + s.cur_pos, size_t(take));
      dst += take;
    }
    s.cur_pos += int(take);
    s.backlog -= take;
    n -= take;
    if (s.cur_pos == s.cur_len) {
      s.ring_head = (s.ring_head + 1) % ring_size;
      s.ring_count--;
      s.cur_loaded = false;
    }
  }
}

void purge_fifo() {
  stream_state &s = M().st;
  end_drop_run();
  s.ring_count = 0;
  s.backlog = 0;
  s.cur_loaded = false;
}

bool receiver_flowing() {
  model_state &m = M();
  return m.receiver >= 0 && !m.unplugged && fpga_configured() &&
         m.bridges[size_t(m.receiver)].mode[0] == 0x40;
}

// The receiver starts or stops with the FPGA's configuration and port A's mode.
void update_running(double t) {
  model_state &m = M();
  stream_state &s = m.st;
  bool want = receiver_flowing();
  if (want == s.running) return;
  s.running = want;
  if (want) {
    s.frame_base = t;
    s.frames_since_base = 0;
    s.next_frame = m.set.unpaced ? inf : t + s.period;
    s.bus_free = std::max(s.bus_free, t);
    log_line("\"ev\":\"stream\",\"running\":true,\"counter\":%llu", (unsigned long long)s.counter);
  } else {
    s.next_frame = inf;
    purge_fifo();
    log_line("\"ev\":\"stream\",\"running\":false,\"counter\":%llu", (unsigned long long)s.counter);
  }
}

// --- packets -----------------------------------------------------------------

double skip_bursts(double t) {
  const fault_set &f = M().faults;
  for (bool moved = true; moved;) {
    moved = false;
    for (int i = 0; i < f.burst_count; i++) {
      const burst &b = f.bursts[size_t(i)];
      if (t >= b.start && t < b.start + b.length) {
        t = b.start + b.length;
        moved = true;
      }
    }
  }
  return t;
}

double packet_due() {
  model_state &m = M();
  stream_state &s = m.st;
  if (s.head == nullptr || s.backlog <= 0 || m.unplugged) return inf;
  // Not before a full packet and a request are there, nor before the bus is
  // free. The time of the last event or call is no bound: a packet that
  // started before a frame arrived, or before the host looked, keeps its
  // start, so the bus never idles while a full packet and a request wait.
  double start = std::max({s.ready, s.bus_free, s.head->submitted});
  if (s.backlog < packet_payload)
    start = std::max(start, s.partial_since + m.bridges[size_t(m.receiver)].latency);
  return skip_bursts(start) + packet_time;
}

double earliest_deadline() {
  stream_state &s = M().st;
  if (s.head == nullptr) return inf;
  if (s.uniform) return s.head->deadline;
  double d = inf;
  for (urb *p = s.head; p != nullptr; p = p->next) d = std::min(d, p->deadline);
  return d;
}

void expire_one(double t) {
  stream_state &s = M().st;
  urb *u = s.head;
  if (!s.uniform)
    for (urb *p = s.head; p != nullptr; p = p->next)
      if (p->deadline < u->deadline) u = p;
  if (u->deadline > t) return;
  stream_remove(u);
  complete(u, LIBUSB_TRANSFER_TIMED_OUT);
}

// One packet leaves the bridge at time t for the request at the head.
void send_packet(double t) {
  model_state &m = M();
  stream_state &s = m.st;
  const fault_set &f = m.faults;
  uint64_t pk = ++s.packet_number;
  urb *u = s.head;
  int n = int(std::min<int64_t>(s.backlog, packet_payload));
  s.bus_free = t;
  s.partial_since = t;

  if (f.drop.match(pk)) {
    take_bytes(nullptr, n);
    if (log_fault(fk_drop))
      log_line("\"ev\":\"fault\",\"kind\":\"drop\",\"packet\":%llu", (unsigned long long)pk);
    return;
  }
  if (f.stall.match(pk)) {
    stream_pop();
    complete(u, LIBUSB_TRANSFER_STALL);
    if (log_fault(fk_stall))
      log_line("\"ev\":\"fault\",\"kind\":\"stall\",\"packet\":%llu", (unsigned long long)pk);
    return;
  }
  int whole = status_bytes_len + n;
  int keep = whole;
  if (f.shorten.match(pk)) {
    keep = std::min(whole, f.short_length);
    if (log_fault(fk_short))
      log_line("\"ev\":\"fault\",\"kind\":\"short\",\"packet\":%llu,\"length\":%d", (unsigned long long)pk,
               keep);
  }
  int room = u->length - u->actual;
  if (keep > room) {
    // More than the request can hold: the host controller reports babble.
    take_bytes(nullptr, n);
    stream_pop();
    complete(u, LIBUSB_TRANSFER_OVERFLOW);
    return;
  }
  unsigned char *dst = u->buffer + u->actual;
  if (keep > 0) dst[0] = status_byte_0;
  if (keep > 1) dst[1] = status_byte_1;
  int data = std::max(0, keep - status_bytes_len);
  take_bytes(dst + status_bytes_len, data);
  take_bytes(nullptr, n - data);
  u->actual += keep;
  m.totals.packets++;
  m.totals.bytes += uint64_t(keep);
  if (u->actual == u->length || keep < packet_bytes) {
    stream_pop();
    complete(u, LIBUSB_TRANSFER_COMPLETED);
  }
}

// Virtual time: every request pending at the call is filled at once.
void fill_unpaced(double t) {
  model_state &m = M();
  stream_state &s = m.st;
  if (!s.running || skip_bursts(t) != t) return;
  int want = s.pending;
  for (int guard = 4 * want + 16; want > 0 && s.head != nullptr && guard > 0; guard--) {
    while (s.backlog < packet_payload && s.ring_count < ring_size) produce_frame(true);
    int before = s.pending;
    send_packet(t);
    if (s.pending < before) want--;
  }
}

void stream_to(double t) {
  model_state &m = M();
  stream_state &s = m.st;
  if (m.set.unpaced) {
    s.t = std::max(s.t, t);
    fill_unpaced(t);
  }
  for (;;) {
    double tf = s.next_frame;
    double td = earliest_deadline();
    double tp = packet_due();
    double tn = std::min({tf, td, tp});
    if (tn > t) break;
    if (td <= tn) {
      s.t = std::max(s.t, td);
      expire_one(td);
    } else if (tf <= tn) {
      s.t = tf;
      produce_frame(false);
      s.frames_since_base++;
      s.next_frame = s.frame_base + double(s.frames_since_base + 1) * s.period;
    } else {
      s.t = tp;
      send_packet(tp);
    }
  }
  s.t = std::max(s.t, t);
}

void others_to(double t) {
  model_state &m = M();
  for (urb **pp = &m.others; *pp != nullptr;) {
    urb *u = *pp;
    if (u->due <= t) {
      *pp = u->next;
      complete(u, u->status);
    } else if (u->deadline <= t) {
      *pp = u->next;
      complete(u, LIBUSB_TRANSFER_TIMED_OUT);
    } else {
      pp = &u->next;
    }
  }
}

void unplug(double t) {
  model_state &m = M();
  stream_state &s = m.st;
  s.t = std::max(s.t, t);
  m.unplugged = true;
  if (m.receiver >= 0) m.dev[size_t(m.receiver)].present = false;
  log_line("\"ev\":\"fault\",\"kind\":\"unplug\",\"at\":%.6f", t);
  while (s.head != nullptr) complete(stream_pop(), LIBUSB_TRANSFER_NO_DEVICE);
  for (urb **pp = &m.others; *pp != nullptr;) {
    urb *u = *pp;
    if (u->device == m.receiver) {
      *pp = u->next;
      complete(u, LIBUSB_TRANSFER_NO_DEVICE);
    } else {
      pp = &u->next;
    }
  }
  update_running(t);
}

void log_stats(bool final) {
  model_state &m = M();
  const stats &x = m.totals;
  log_line(
      "\"ev\":\"stats\",\"final\":%s,\"packets\":%llu,\"bytes\":%llu,\"frames_produced\":%llu,"
      "\"frames_sent\":%llu,\"frames_dropped\":%llu,\"submissions\":%llu,\"resubmissions\":%llu,"
      "\"timeouts\":%llu,\"pending\":%d,\"counter\":%llu",
      final ? "true" : "false", (unsigned long long)x.packets, (unsigned long long)x.bytes,
      (unsigned long long)x.frames_produced, (unsigned long long)x.frames_sent,
      (unsigned long long)x.frames_dropped, (unsigned long long)x.submissions,
      (unsigned long long)x.resubmissions, (unsigned long long)x.timeouts, m.st.pending,
      (unsigned long long)m.st.counter);
}

void at_exit() {
  model_state &m = M();
  if (!m.started) return;
  end_drop_run();
  log_stats(true);
  log_flush();
}

void log_config() {
  const config_report &r = fpga_last_config();
  log_line(
      "\"ev\":\"config\",\"attempted\":%s,\"accepted\":%s,\"result\":\"%s\",\"reason\":%s,\"bytes\":%llu,"
      "\"sha256\":\"%s\"",
      r.attempted ? "true" : "false", r.accepted ? "true" : "false", r.accepted ? "accepted" : "rejected",
      json_string(r.reason).c_str(), (unsigned long long)r.bytes, r.sha256.c_str());
}

void end_port_b_session(double t) {
  model_state &m = M();
  if (!m.port_b_session) return;
  m.port_b_session = false;
  fpga_config_end();
  log_config();
  update_running(t);
}

// Configures the FPGA as a host would: a valid image through port B.
void configure_directly() {
  std::string image = fpga_make_image(256);
  std::vector<uint8_t> stream = {0x00, 0x80, 0x00};
  for (unsigned char b : image)
    for (int j = 7; j >= 0; j--) {
      uint8_t d = uint8_t(((b >> j) & 1) * 0x08);
      stream.push_back(d);
      stream.push_back(uint8_t(d | 0x04));
    }
  fpga_portb_write(stream.data(), stream.size(), 0xAC);
  fpga_config_end();
}

device_info ft2232(uint8_t address, const char *serial) {
  device_info d;
  d.vendor = 0x0403;
  d.product = 0x6010;
  d.release = 0x0700;
  d.address = address;
  d.port = uint8_t(address - 1);
  d.present = true;
  d.bridge = true;
  d.manufacturer = "FTDI";
  d.product_name = "Dual RS232-HS";
  d.serial = serial;
  return d;
}

device_info other(uint16_t vendor, uint16_t product, uint8_t address, const char *name) {
  device_info d;
  d.vendor = vendor;
  d.product = product;
  d.release = 0x0100;
  d.address = address;
  d.port = uint8_t(address - 1);
  d.present = true;
  d.manufacturer = "Other";
  d.product_name = name;
  return d;
}

void build_bus() {
  model_state &m = M();
  m.device_count = 0;
  auto add = [&](const device_info &d) { m.dev[size_t(m.device_count++)] = d; };
  switch (m.faults.bus) {
    case bus_layout::one_bridge:
      add(ft2232(5, "RX000001"));
      break;
    case bus_layout::no_bridge:
      break;
    case bus_layout::two_bridges:
      add(ft2232(5, "RX000001"));
      add(ft2232(6, "FT000002"));
      break;
    case bus_layout::other_first:
      add(other(0x046d, 0xc52b, 3, "USB Receiver"));
      add(ft2232(5, "RX000001"));
      break;
  }
  add(other(0x1d6b, 0x0002, 1, "EHCI Host Controller"));
  m.receiver = -1;
  for (int i = 0; i < m.device_count; i++) {
    m.bridges[size_t(i)] = bridge_state{};
    m.bridges[size_t(i)].kernel_driver = m.faults.kernel_driver;
    if (m.dev[size_t(i)].bridge && m.receiver < 0) {
      m.receiver = i;
      m.dev[size_t(i)].receiver = true;
    }
  }
}

bool handle_ok(int h) { return h >= 0 && h < max_handles && M().handles[size_t(h)].open; }

bool device_gone(int dev) { return !M().dev[size_t(dev)].present; }

}  // namespace

// --- lifecycle -------------------------------------------------------------

bool model_start(const settings &s, std::string *error) {
  model_state &m = M();
  static bool registered = false;
  if (!registered) {
    atexit(at_exit);
    registered = true;
  }
  if (m.started) {
    end_drop_run();
    log_stats(true);
  }
  fault_set faults;
  std::string why;
  bool ok = parse_faults(s.faults.c_str(), &faults, &why);
  if (!ok) {
    if (error != nullptr) *error = why;
    faults = fault_set{};
  }
  // Whatever was in flight belongs to the previous run: let it go.
  for (urb *p = m.st.head; p != nullptr; p = p->next) p->in_flight = false;
  for (urb *p = m.others; p != nullptr; p = p->next) p->in_flight = false;
  m = model_state{};
  m.started = true;
  m.set = s;
  m.faults = faults;
  clock_gettime(CLOCK_MONOTONIC, &m.origin);
  log_open(s.log_path);
  log_clear();
  build_bus();

  double rate = s.sample_rate > 0 ? s.sample_rate : 1e6;
  fpga_reset();
  fpga_set_sample_rate(rate);
  m.st.period = samples_per_frame / rate;
  if (s.configured) configure_directly();

  if (restart_hook != nullptr) restart_hook();
  log_line(
      "\"ev\":\"start\",\"sample_rate\":%.17g,\"unpaced\":%s,\"configured\":%s,\"faults\":%s,"
      "\"monotonic\":%.6f",
      rate, s.unpaced ? "true" : "false", fpga_configured() ? "true" : "false", json_string(s.faults).c_str(),
      double(m.origin.tv_sec) + m.origin.tv_nsec * 1e-9);
  if (!ok) log_line("\"ev\":\"fault\",\"kind\":\"unreadable\",\"error\":%s", json_string(why).c_str());
  return ok;
}

bool model_started() { return M().started; }

void model_on_restart(void (*hook)()) { restart_hook = hook; }

bool model_unpaced() { return M().set.unpaced; }

double model_now() {
  model_state &m = M();
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec - m.origin.tv_sec) + double(t.tv_nsec - m.origin.tv_nsec) * 1e-9;
}

bool model_alloc_allowed() {
  model_state &m = M();
  if (m.faults.alloc_fail_after >= 0 && m.allocations >= m.faults.alloc_fail_after) {
    log_line("\"ev\":\"fault\",\"kind\":\"allocfail\",\"after\":%lld", (long long)m.allocations);
    return false;
  }
  m.allocations++;
  return true;
}

// --- the bus ---------------------------------------------------------------

int model_device_count() { return M().device_count; }

const device_info &model_device(int index) { return M().dev[size_t(index)]; }

int model_open(int device, int *handle_out) {
  model_state &m = M();
  model_advance(model_now());
  const device_info &d = m.dev[size_t(device)];
  int result = 0;
  int slot = -1;
  if (!d.present) {
    result = LIBUSB_ERROR_NO_DEVICE;
  } else if (m.faults.open_refused) {
    result = LIBUSB_ERROR_ACCESS;
  } else {
    for (int i = 0; i < max_handles && slot < 0; i++)
      if (!m.handles[size_t(i)].open) slot = i;
    if (slot < 0) result = LIBUSB_ERROR_NO_MEM;
  }
  if (result == 0) {
    m.handles[size_t(slot)] = handle_slot{true, device, false};
    *handle_out = slot;
  }
  log_line("\"ev\":\"open\",\"bus\":%d,\"address\":%d,\"vid\":%d,\"pid\":%d,\"handle\":%d,\"result\":%d",
           d.bus, d.address, d.vendor, d.product, slot, result);
  return result;
}

void model_close(int h) {
  model_state &m = M();
  if (!handle_ok(h)) return;
  double t = model_now();
  model_advance(t);
  handle_slot &hs = m.handles[size_t(h)];
  bridge_state &b = m.bridges[size_t(hs.device)];
  for (int &owner : b.claimed_by)
    if (owner == h + 1) owner = 0;
  log_line("\"ev\":\"close\",\"handle\":%d", h);
  if (hs.device == m.receiver && hs.used_port_b) end_port_b_session(t);
  hs.open = false;
}

int model_handle_device(int h) { return handle_ok(h) ? M().handles[size_t(h)].device : -1; }

int model_kernel_driver_active(int h, int iface) {
  model_state &m = M();
  if (!handle_ok(h)) return LIBUSB_ERROR_INVALID_PARAM;
  int dev = m.handles[size_t(h)].device;
  if (device_gone(dev)) return LIBUSB_ERROR_NO_DEVICE;
  if (iface < 0 || iface > (m.dev[size_t(dev)].bridge ? 1 : 0)) return LIBUSB_ERROR_NOT_FOUND;
  return m.bridges[size_t(dev)].kernel_driver[size_t(iface)] ? 1 : 0;
}

int model_detach_kernel_driver(int h, int iface) {
  model_state &m = M();
  int active = model_kernel_driver_active(h, iface);
  int result = 0;
  if (active < 0)
    result = active;
  else if (active == 0)
    result = LIBUSB_ERROR_NOT_FOUND;
  else if (m.faults.detach_fail)
    result = LIBUSB_ERROR_OTHER;
  else
    m.bridges[size_t(m.handles[size_t(h)].device)].kernel_driver[size_t(iface)] = false;
  log_line("\"ev\":\"detach\",\"iface\":%d,\"result\":%d", iface, result);
  return result;
}

int model_attach_kernel_driver(int h, int iface) {
  model_state &m = M();
  int active = model_kernel_driver_active(h, iface);
  if (active < 0) return active;
  if (active == 1) return LIBUSB_ERROR_BUSY;
  bridge_state &b = m.bridges[size_t(m.handles[size_t(h)].device)];
  if (b.claimed_by[size_t(iface)] != 0) return LIBUSB_ERROR_BUSY;
  b.kernel_driver[size_t(iface)] = true;
  return 0;
}

int model_claim(int h, int iface) {
  model_state &m = M();
  int result = 0;
  if (!handle_ok(h)) return LIBUSB_ERROR_INVALID_PARAM;
  handle_slot &hs = m.handles[size_t(h)];
  bridge_state &b = m.bridges[size_t(hs.device)];
  if (device_gone(hs.device))
    result = LIBUSB_ERROR_NO_DEVICE;
  else if (iface < 0 || iface > (m.dev[size_t(hs.device)].bridge ? 1 : 0))
    result = LIBUSB_ERROR_NOT_FOUND;
  else if (m.faults.claim_busy[size_t(iface)] || b.kernel_driver[size_t(iface)] ||
           (b.claimed_by[size_t(iface)] != 0 && b.claimed_by[size_t(iface)] != h + 1))
    result = LIBUSB_ERROR_BUSY;  // a fault, a bound driver, or another handle holds it
  if (result == 0) {
    b.claimed_by[size_t(iface)] = h + 1;
    if (iface == 1) hs.used_port_b = true;
  }
  log_line("\"ev\":\"claim\",\"iface\":%d,\"handle\":%d,\"result\":%d", iface, h, result);
  return result;
}

int model_interface_of(uint8_t endpoint) {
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

int model_claim_for_use(int h, uint8_t endpoint) {
  model_state &m = M();
  if (!handle_ok(h)) return LIBUSB_ERROR_INVALID_PARAM;
  int dev = m.handles[size_t(h)].device;
  int iface = model_interface_of(endpoint);
  if (!m.dev[size_t(dev)].bridge || iface < 0) return 0;
  if (m.bridges[size_t(dev)].claimed_by[size_t(iface)] == h + 1) return 0;
  return model_claim(h, iface);
}

int model_release(int h, int iface) {
  model_state &m = M();
  if (!handle_ok(h)) return LIBUSB_ERROR_INVALID_PARAM;
  handle_slot &hs = m.handles[size_t(h)];
  if (iface < 0 || iface > 1) return LIBUSB_ERROR_NOT_FOUND;
  bridge_state &b = m.bridges[size_t(hs.device)];
  if (b.claimed_by[size_t(iface)] != h + 1) return LIBUSB_ERROR_NOT_FOUND;
  b.claimed_by[size_t(iface)] = 0;
  return device_gone(hs.device) ? LIBUSB_ERROR_NO_DEVICE : 0;
}

int model_control(int h, uint8_t type, uint8_t request, uint16_t value, uint16_t index, unsigned char *data,
                  uint16_t length, unsigned int timeout_ms) {
  model_state &m = M();
  if (!handle_ok(h)) return LIBUSB_ERROR_INVALID_PARAM;
  double t = model_now();
  model_advance(t);
  handle_slot &hs = m.handles[size_t(h)];
  const device_info &d = m.dev[size_t(hs.device)];
  bridge_state &b = m.bridges[size_t(hs.device)];
  int result = LIBUSB_ERROR_PIPE;
  int port = index & 0xFF;
  bool bitmode = type == 0x40 && request == 0x0B;
  if (device_gone(hs.device)) {
    result = LIBUSB_ERROR_NO_DEVICE;
  } else if (!d.bridge) {
    result = LIBUSB_ERROR_PIPE;
  } else if (bitmode) {
    if (m.faults.bitmode_fail) {
      result = LIBUSB_ERROR_IO;
    } else if (port == 1 || port == 2) {
      uint8_t mode = uint8_t(value >> 8);
      b.mode[size_t(port - 1)] = mode;
      b.mask[size_t(port - 1)] = uint8_t(value & 0xFF);
      result = 0;
      if (port == 2) hs.used_port_b = true;
      if (hs.device == m.receiver && port == 2) {
        if (mode == 0x01)
          m.port_b_session = true;
        else
          end_port_b_session(t);
      }
      if (hs.device == m.receiver) update_running(t);
    }
  } else if (type == 0x40) {
    // The other FTDI vendor requests (reset, flow control, baud rate, latency
    // timer...) are taken; the latency timer shapes the short packets.
    if (request == 0x09) b.latency = std::max(1, value & 0xFF) * 1e-3;
    result = length;
  } else if (type == 0xC0 && data != nullptr) {
    if (request == 0x0A && length >= 1) {
      data[0] = uint8_t(std::lround(b.latency * 1e3));
      result = 1;
    } else if (request == 0x0C && length >= 1) {
      data[0] = 0;  // pins read back low
      result = 1;
    }
  }
  m.controls.push_back(control_record{t, type, request, value, index, length, timeout_ms, result});
  if (bitmode)
    log_line(
        "\"ev\":\"control\",\"type\":%d,\"request\":%d,\"value\":%d,\"index\":%d,\"length\":%d,"
        "\"timeout\":%u,\"result\":%d,\"port\":%d,\"mode\":%d,\"mask\":%d",
        type, request, value, index, length, timeout_ms, result, port, value >> 8, value & 0xFF);
  else
    log_line(
        "\"ev\":\"control\",\"type\":%d,\"request\":%d,\"value\":%d,\"index\":%d,\"length\":%d,"
        "\"timeout\":%u,\"result\":%d",
        type, request, value, index, length, timeout_ms, result);
  return result;
}

// --- transfers --------------------------------------------------------------

int model_submit(urb *u, double t) {
  model_state &m = M();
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

  bool receiver = u->device == m.receiver;
  if (u->endpoint & 0x80) {
    if (receiver && u->endpoint == 0x81)
      stream_push(u);
    else
      others_push(u);  // nothing ever comes: completes at its time-out
    return 0;
  }

  // OUT: the bytes are taken now; the request completes when they have drained.
  bridge_state &b = m.bridges[size_t(u->device)];
  double duration = std::ceil(std::max(1, u->length) / double(packet_bytes)) * packet_time;
  int sent = u->length;
  int result = 0;
  int iface = (u->endpoint & 0x0F) <= 2 ? 0 : 1;
  bool passed = false;
  if (receiver && u->endpoint == 0x02) {
    passed = b.mode[0] == 0x40;
    if (passed) fpga_command(u->buffer, size_t(u->length));
    m.totals.commands++;
  } else if (receiver && u->endpoint == 0x04) {
    double rate = m.faults.config_rate > 0 ? m.faults.config_rate : default_portb_rate;
    duration = u->length / rate;
    if (u->timeout_ms != 0 && duration > u->timeout_ms * 1e-3) {
      duration = u->timeout_ms * 1e-3;
      sent = std::min(u->length, int(std::floor(rate * duration)));
      u->status = LIBUSB_TRANSFER_TIMED_OUT;
      result = LIBUSB_ERROR_TIMEOUT;
    }
    passed = b.mode[1] == 0x01 && m.port_b_session;
    if (passed) {
      fpga_portb_write(u->buffer, size_t(sent), b.mask[1]);
      m.totals.config_bytes += uint64_t(sent);
    }
  }
  u->actual = sent;
  u->due = t + duration;
  u->deadline = inf;
  if (u->length <= 64)
    log_line(
        "\"ev\":\"bulk_out\",\"iface\":%d,\"ep\":%d,\"length\":%d,\"data\":\"%s\",\"timeout\":%u,"
        "\"result\":%d,\"sent\":%d,\"passed\":%s",
        iface, u->endpoint, u->length, hex_bytes(u->buffer, size_t(u->length)).c_str(), u->timeout_ms, result,
        sent, passed ? "true" : "false");
  else
    log_line(
        "\"ev\":\"bulk_out\",\"iface\":%d,\"ep\":%d,\"length\":%d,\"sha256\":\"%s\",\"timeout\":%u,"
        "\"result\":%d,\"sent\":%d,\"passed\":%s",
        iface, u->endpoint, u->length, sha256_hex(u->buffer, size_t(u->length)).c_str(), u->timeout_ms,
        result, sent, passed ? "true" : "false");
  if (receiver && u->endpoint == 0x02 && u->length == 4 && u->buffer[0] == 0x01) {
    uint32_t word = uint32_t(u->buffer[1]) << 16 | uint32_t(u->buffer[2]) << 8 | u->buffer[3];
    log_line("\"ev\":\"tune\",\"word\":%u,\"freq_hz\":%.6f,\"passed\":%s", word, word * (64e6 / 16777216.0),
             passed ? "true" : "false");
  }
  others_push(u);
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
  others_push(u);
}

int model_cancel(urb *u) {
  if (!u->in_flight) return LIBUSB_ERROR_NOT_FOUND;
  if (!stream_remove(u) && !others_remove(u)) return LIBUSB_ERROR_NOT_FOUND;
  complete(u, LIBUSB_TRANSFER_CANCELLED);
  return 0;
}

void model_advance(double t) {
  model_state &m = M();
  if (!m.started) return;
  if (!m.unplugged && m.faults.unplug_at >= 0 && t >= m.faults.unplug_at) {
    stream_to(m.faults.unplug_at);
    others_to(m.faults.unplug_at);
    unplug(m.faults.unplug_at);
  }
  stream_to(t);
  others_to(t);
  while (m.bursts_logged < m.faults.burst_count && t >= m.faults.bursts[size_t(m.bursts_logged)].start) {
    const burst &b = m.faults.bursts[size_t(m.bursts_logged++)];
    log_line("\"ev\":\"fault\",\"kind\":\"timeouts\",\"from\":%.6f,\"to\":%.6f", b.start, b.start + b.length);
  }
  if (t >= m.next_stats) {
    end_drop_run();
    log_stats(false);
    log_flush();
    m.next_stats = std::floor(t) + 1.0;
  }
}

double model_next_event() {
  model_state &m = M();
  if (!m.started) return inf;
  stream_state &s = m.st;
  double t = earliest_deadline();
  for (urb *u = m.others; u != nullptr; u = u->next) t = std::min({t, u->due, u->deadline});
  if (!m.unplugged && m.faults.unplug_at >= 0) t = std::min(t, m.faults.unplug_at);
  if (s.head != nullptr && s.running) {
    if (m.set.unpaced)
      t = std::min(t, skip_bursts(s.t));
    else
      t = std::min({t, packet_due(), s.next_frame + packet_time});
  }
  return t;
}

double model_batch_interval() {
  model_state &m = M();
  const stream_state &s = m.st;
  if (!s.running || s.pending == 0) return completion_batch_s;
  // Once about a quarter of the pending requests are full, at the stream's
  // mean rate: three quarters of the pool stay in reserve for a host that is
  // busy when it wakes, and a waiting host wakes some 500 times a second at
  // 16 MB/s, not once per packet.
  double per_packet = packet_payload * s.period / frame_bytes;
  return std::clamp(0.25 * s.pending * per_packet, completion_batch_s, completion_batch_max_s);
}

urb *model_take_done(int c) {
  model_state &m = M();
  urb *list = m.done_head[size_t(c)];
  m.done_head[size_t(c)] = m.done_tail[size_t(c)] = nullptr;
  return list;
}

bool model_take_one(int c, urb *u) {
  model_state &m = M();
  urb *prev = nullptr;
  for (urb *p = m.done_head[size_t(c)]; p != nullptr; prev = p, p = p->next) {
    if (p != u) continue;
    if (prev == nullptr)
      m.done_head[size_t(c)] = p->next;
    else
      prev->next = p->next;
    if (m.done_tail[size_t(c)] == p) m.done_tail[size_t(c)] = prev;
    p->next = nullptr;
    return true;
  }
  return false;
}

bool model_has_done(int c) { return M().done_head[size_t(c)] != nullptr; }

void model_context_gone(int c) {
  model_state &m = M();
  stream_state &s = m.st;
  for (urb *p = s.head; p != nullptr;) {
    urb *next = p->next;
    if (p->context == c) {
      stream_remove(p);
      p->in_flight = false;
    }
    p = next;
  }
  for (urb **pp = &m.others; *pp != nullptr;) {
    if ((*pp)->context == c) {
      (*pp)->in_flight = false;
      *pp = (*pp)->next;
    } else {
      pp = &(*pp)->next;
    }
  }
  m.done_head[size_t(c)] = m.done_tail[size_t(c)] = nullptr;
}

int errno_for(int code) {
  switch (code) {
    case LIBUSB_ERROR_IO:
      return EIO;
    case LIBUSB_ERROR_INVALID_PARAM:
      return EINVAL;
    case LIBUSB_ERROR_ACCESS:
      return EACCES;
    case LIBUSB_ERROR_NO_DEVICE:
      return ENODEV;
    case LIBUSB_ERROR_NOT_FOUND:
      return ENOENT;
    case LIBUSB_ERROR_BUSY:
      return EBUSY;
    case LIBUSB_ERROR_TIMEOUT:
      return ETIMEDOUT;
    case LIBUSB_ERROR_OVERFLOW:
      return EOVERFLOW;
    case LIBUSB_ERROR_PIPE:
      return EPIPE;
    case LIBUSB_ERROR_INTERRUPTED:
      return EINTR;
    case LIBUSB_ERROR_NO_MEM:
      return ENOMEM;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return ENOSYS;
    case LIBUSB_ERROR_OTHER:
      return EPERM;
    default:
      return 0;
  }
}

// --- the test interface ----------------------------------------------------

settings settings_from_env() {
  settings s;
  if (const char *v = getenv("RXEMU_SAMPLE_RATE"); v != nullptr && *v != '\0') {
    char *end = nullptr;
    double r = strtod(v, &end);
    if (end != v && *end == '\0' && std::isfinite(r) && r > 0)
      s.sample_rate = r;
    else
      fprintf(stderr, "rxemu: RXEMU_SAMPLE_RATE=%s is not a rate; using 1e6\n", v);
  }
  auto flag = [](const char *name) {
    const char *v = getenv(name);
    return v != nullptr && strcmp(v, "1") == 0;
  };
  s.unpaced = flag("RXEMU_UNPACED");
  s.configured = flag("RXEMU_CONFIGURED");
  if (const char *v = getenv("RXEMU_FAULTS")) s.faults = v;
  if (const char *v = getenv("RXEMU_LOG")) s.log_path = v;
  return s;
}

bool reset(const settings &s, std::string *error) { return model_start(s, error); }

bool reset(const char *faults) {
  settings s;
  if (faults != nullptr) s.faults = faults;
  return model_start(s, nullptr);
}

double clock() { return model_now(); }

stats current_stats() { return M().totals; }

const std::vector<control_record> &controls() { return M().controls; }

int port_mode(int port) {
  model_state &m = M();
  if (m.receiver < 0 || port < 1 || port > 2) return -1;
  return m.bridges[size_t(m.receiver)].mode[size_t(port - 1)];
}

}  // namespace rxemu
