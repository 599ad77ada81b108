// SPDX-License-Identifier: MIT
// Channel A's sample stream and its timing. Once the FPGA is configured and
// port A is in synchronous FIFO mode, the receiver makes one frame every 512
// samples. The FPGA writes a frame into the bridge only when the frame buffer
// in front of the FIFO has room, that is when no more than the FIFO's 4 KiB
// of earlier frames are still waiting; otherwise the frame is lost whole and
// only the counter advances. The bridge sends packets of the two status bytes
// and up to 510 data bytes at the bus rate, one into each pending IN request
// in submission order, and a shorter one when data have waited for the
// latency timer; with nothing to send, each time the timer runs out, a packet
// of the two status bytes alone. The host controller moves packets whenever requests are
// pending, whether or not the program is looking; completed requests wait in
// their context's queue until the program handles events. All of it is
// computed lazily in stream_to() from the time that passed, so the emulator
// never spins and costs one memcpy per packet.
#include "fpga.h"
#include "model_state.h"
#include "receiver.h"
#include "replay.h"
#include "xlog.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>

namespace rxemu {

namespace {

urb *stream_pop() { return queue_pop(the_model.st.pending); }

// The packets the pending requests hold when full, each taken as long as the
// first: a host's pool has one length, which may be several packets.
int pending_packets() {
  const stream_state &s = the_model.st;
  if (s.pending.head == nullptr) return 0;
  return s.pending.count * std::max(1, (s.pending.head->length + packet_bytes - 1) / packet_bytes);
}

// The receiver makes a frame; it goes into the frame buffer if that is free.
// The frame carries the tuning it was begun under; the next one begins now.
void produce_frame(bool always) {
  model_state &m = the_model;
  stream_state &s = m.st;
  uint64_t c = s.counter++;
  const uint64_t tuning = s.making;
  s.making = fpga_tuning();
  m.totals.frames_produced++;
  if ((always || s.backlog <= fifo_capacity) && s.ring_count < ring_size) {
    end_drop_run();
    frame_entry &e = s.ring[(s.ring_head + s.ring_count) % ring_size];
    e.counter = c;
    e.overflow = s.lost;
    e.length = hostile_length(m.faults, c);
    e.tuning = tuning;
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
  model_state &m = the_model;
  stream_state &s = m.st;
  while (n > 0 && s.ring_count > 0) {
    if (!s.cur_loaded) {
      const frame_entry &e = s.ring[s.ring_head];
      const uint8_t *f = fpga_frame(uint32_t(e.counter), e.overflow, e.tuning);
      s.cur = f;
      if (fpga_last_frame_burst())
        log_line("\"ev\":\"burst\",\"counter\":%llu", (unsigned long long)e.counter);
      if (m.faults.hostile() && hostile_frame(m.faults, e.counter)) {
        hostile_rewrite(m.faults, f, e.counter, e.length, s.hostile);
        if (log_fault(fk_hostile))
          log_line("\"ev\":\"fault\",\"kind\":\"hostile\",\"counter\":%llu,\"length\":%d",
                   (unsigned long long)e.counter, e.length);
        s.cur = s.hostile.data();
      }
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
  stream_state &s = the_model.st;
  end_drop_run();
  s.ring_count = 0;
  s.backlog = 0;
  s.cur_loaded = false;
}

bool receiver_flowing() {
  model_state &m = the_model;
  return m.receiver >= 0 && !m.unplugged && fpga_configured() &&
         m.bridges[size_t(m.receiver)].mode[0] == mode_sync_fifo;
}

}  // namespace

double after_bursts(double t) {
  const fault_set &f = the_model.faults;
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

namespace {

double skip_bursts(double t) { return after_bursts(t); }

// The replay's records go out while the receiver streams and the file is
// not through; otherwise the bridge is as with an empty FIFO.
bool replay_live() { return the_model.st.running && replay_sending(); }

// A replay sends its records as they are, one to a request, once their
// bytes would have been made; the FIFO and its latency timer play no part.
double record_due() {
  model_state &m = the_model;
  stream_state &s = m.st;
  double due = replay_due();
  if (s.pending.head == nullptr || m.unplugged || due == inf) return inf;
  return skip_bursts(std::max({due, s.bus_free, s.pending.head->submitted})) + packet_time;
}

double packet_due() {
  model_state &m = the_model;
  stream_state &s = m.st;
  if (replay_live()) return record_due();
  // A replay that is through sends nothing more, not even the latency
  // timer's status bytes: the recorded run is over.
  if (s.pending.head == nullptr || m.unplugged || (s.running && replay_on())) return inf;
  if (s.backlog <= 0) {
    // Nothing to send: the latency timer sends the status bytes alone, once
    // it has run out since the last packet, into a request that is there.
    if (!status_packets_on()) return inf;
    double start = std::max(
        {s.partial_since + m.bridges[size_t(m.receiver)].latency, s.bus_free, s.pending.head->submitted});
    return skip_bursts(start) + status_packet_time;
  }
  // Not before a full packet and a request are there, nor before the bus is
  // free. The time of the last event or call is no bound: a packet that
  // started before a frame arrived, or before the host looked, keeps its
  // start, so the bus never idles while a full packet and a request wait.
  double start = std::max({s.ready, s.bus_free, s.pending.head->submitted});
  if (s.backlog < packet_payload)
    start = std::max(start, s.partial_since + m.bridges[size_t(m.receiver)].latency);
  return skip_bursts(start) + packet_time;
}

// While a replay stands in for the receiver, its requests do not time out:
// a file that is through, or records paced slower than a time-out, are no
// fault of the receiver. Only a time-out burst (timeouts=) ends them: a
// deadline inside one holds, one outside moves to the next burst's start.
// (Non-decreasing in d, so the oldest of a uniform queue stays the first.)
double deadline_of(const urb *u) {
  const double d = u->deadline;
  if (!(the_model.st.running && replay_on()) || d == inf) return d;
  const fault_set &f = the_model.faults;
  double next = inf;
  for (int i = 0; i < f.burst_count; i++) {
    const burst &b = f.bursts[size_t(i)];
    if (d >= b.start && d < b.start + b.length) return d;
    if (b.start > d) next = std::min(next, b.start);
  }
  return next;
}

double earliest_deadline() {
  stream_state &s = the_model.st;
  if (s.pending.head == nullptr) return inf;
  if (s.uniform) return deadline_of(s.pending.head);
  double d = inf;
  for (urb *p = s.pending.head; p != nullptr; p = p->next) d = std::min(d, deadline_of(p));
  return d;
}

void expire_one(double t) {
  stream_state &s = the_model.st;
  urb *u = s.pending.head;
  if (!s.uniform)
    for (urb *p = s.pending.head; p != nullptr; p = p->next)
      if (deadline_of(p) < deadline_of(u)) u = p;
  if (deadline_of(u) > t) return;
  stream_remove(u);
  complete(u, LIBUSB_TRANSFER_TIMED_OUT);
}

// One record of the replay leaves the bridge at time t for the request at
// the head, and completes it as its transfer completed when it was captured.
void send_record(double t) {
  model_state &m = the_model;
  stream_state &s = m.st;
  urb *u = s.pending.head;
  s.bus_free = t;
  s.packet_number++;
  const int n = replay_length();
  stream_pop();
  if (n > u->length - u->actual) {
    replay_take(nullptr);
    complete(u, LIBUSB_TRANSFER_OVERFLOW);
    return;
  }
  replay_take(u->buffer + u->actual);
  u->actual += n;
  m.totals.packets++;
  m.totals.bytes += uint64_t(n);
  complete(u, LIBUSB_TRANSFER_COMPLETED);
}

// One packet leaves the bridge at time t for the request at the head.
void send_packet(double t) {
  model_state &m = the_model;
  stream_state &s = m.st;
  const fault_set &f = m.faults;
  if (replay_live()) {
    send_record(t);
    return;
  }
  uint64_t pk = ++s.packet_number;
  urb *u = s.pending.head;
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
  int whole = status_bytes + n;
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
  int data = std::max(0, keep - status_bytes);
  take_bytes(dst + status_bytes, data);
  take_bytes(nullptr, n - data);
  u->actual += keep;
  m.totals.packets++;
  m.totals.bytes += uint64_t(keep);
  if (n == 0) {
    m.totals.status_only++;
    u->status_only = u->actual == keep;  // the request holds nothing else
  }
  if (u->actual == u->length || keep < packet_bytes) {
    stream_pop();
    complete(u, LIBUSB_TRANSFER_COMPLETED);
  }
}

// Virtual time: every request pending at the call is filled at once.
void fill_unpaced(double t) {
  model_state &m = the_model;
  stream_state &s = m.st;
  if (!s.running || skip_bursts(t) != t) return;
  if (replay_on()) {
    for (int want = s.pending.count; want > 0 && s.pending.head != nullptr && replay_sending(); want--)
      send_record(t);
    return;
  }
  int want = s.pending.count;
  for (int guard = 4 * pending_packets() + 16; want > 0 && s.pending.head != nullptr && guard > 0; guard--) {
    while (s.backlog < packet_payload && s.ring_count < ring_size) produce_frame(true);
    int before = s.pending.count;
    send_packet(t);
    if (s.pending.count < before) want--;
  }
}

}  // namespace

void stream_push(urb *u) {
  stream_state &s = the_model.st;
  if (s.pending.head == nullptr) {
    s.uniform = true;
    s.uniform_timeout = u->timeout_ms;
  } else if (u->timeout_ms != s.uniform_timeout) {
    s.uniform = false;
  }
  queue_push(s.pending, u);
}

bool stream_remove(urb *u) { return queue_remove(the_model.st.pending, u); }

void restart_latency_timer(double t) {
  stream_state &s = the_model.st;
  if (s.backlog == 0) s.partial_since = std::max(s.partial_since, t);
}

void end_drop_run() {
  stream_state &s = the_model.st;
  if (s.drop_count == 0) return;
  log_line("\"ev\":\"drop\",\"first\":%llu,\"last\":%llu,\"count\":%llu", (unsigned long long)s.drop_first,
           (unsigned long long)(s.drop_first + s.drop_count - 1), (unsigned long long)s.drop_count);
  s.drop_count = 0;
}

// The receiver starts or stops with the FPGA's configuration and port A's mode.
void update_running(double t) {
  model_state &m = the_model;
  stream_state &s = m.st;
  bool want = receiver_flowing();
  if (want == s.running) return;
  s.running = want;
  if (want) {
    s.frame_base = t;
    s.frames_since_base = 0;
    s.making = fpga_tuning();
    s.next_frame = m.set.unpaced || replay_on() ? inf : t + s.period;
    if (replay_on()) replay_begin(t, frame_bytes / s.period);
    s.bus_free = std::max(s.bus_free, t);
    log_line("\"ev\":\"stream\",\"running\":true,\"counter\":%llu", (unsigned long long)s.counter);
  } else {
    s.next_frame = inf;
    purge_fifo();
    log_line("\"ev\":\"stream\",\"running\":false,\"counter\":%llu", (unsigned long long)s.counter);
  }
}

void stream_to(double t) {
  model_state &m = the_model;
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

void stream_unplugged() {
  queue_take_if(
      the_model.st.pending, [](urb *) { return true; },
      [](urb *u) { complete(u, LIBUSB_TRANSFER_NO_DEVICE); });
}

double stream_next_event() {
  model_state &m = the_model;
  const stream_state &s = m.st;
  double t = earliest_deadline();
  if (s.pending.head == nullptr) return t;
  // Unpaced, a running receiver fills every pending request at once; a
  // replay that is through sends only what the latency timer sends.
  if (s.running && m.set.unpaced && (!replay_on() || replay_live())) return std::min(t, skip_bursts(s.t));
  return std::min({t, packet_due(), s.next_frame + packet_time});
}

double model_batch_interval() {
  model_state &m = the_model;
  const stream_state &s = m.st;
  if (!s.running || s.pending.count == 0) return completion_batch_s;
  // Once about a quarter of the pending requests' packets are full, at the
  // stream's mean rate: three quarters of the pool stay in reserve for a host
  // that is busy when it wakes, and a waiting host wakes some 500 times a
  // second at 16 MB/s, not once per packet, whether the pool holds one
  // packet a request or several.
  double per_packet = packet_payload * s.period / frame_bytes;
  return std::clamp(0.25 * pending_packets() * per_packet, completion_batch_s, completion_batch_max_s);
}

}  // namespace rxemu
