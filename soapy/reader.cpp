// SPDX-License-Identifier: MIT
// The reader: frames from the ring into the caller's reads, with the sample
// clock and the order in which a gap is reported.
#include "soapy/soapy.h"

#include <algorithm>
#include <ctime>

namespace vzsoapy {

namespace {

// Monotonic, so setting the wall clock neither cuts nor stretches a read's deadline.
int64_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

read_result read_frames(reader_state &st, frame_ring &r, const int *chans, int nchan, void *const *buffs,
                        int want, samples_fn write, long timeout_us) {
  read_result res;
  if (st.overflow_due) {
    st.overflow_due = false;
    res.kind = read_kind::overflow;
    res.gap_frames = st.gap_frames;
    res.gap_known = st.gap_known;
    return res;
  }
  const int64_t deadline = timeout_us > 0 ? now_us() + timeout_us : 0;
  int n = 0;
  // Only the first frame of a read is waited for.
  const auto left = [&] { return n > 0 || timeout_us <= 0 ? 0L : long(deadline - now_us()); };
  for (;;) {
    if (st.have && st.pos == frame_samples) {
      if (!st.sunk) ring_pop(r);
      st.have = false;
      st.sunk = false;
    }
    if (!st.have) {
      // Waiting for the first frame of a read that goes on from the last:
      // frames that follow directly may come straight into the buffers.
      frame_sink sink{&st, chans, nchan, buffs, want, write, 0, 0};
      if (n == 0 && !st.fresh && timeout_us > 0) r.sink = &sink;
      const frame_slot *f = ring_front(r, left());
      r.sink = nullptr;
      if (sink.n > 0) {
        res.first_tick = sink.first_tick;
        n = sink.n;
        continue;  // then what the ring holds after them
      }
      if (f == nullptr) break;
      const unsigned c = f->words[0] & counter_mask;
      uint64_t d = 1;
      if (st.fresh && st.stale < uint64_t(max_stale)) {
        const frame_slot *g = ring_at(r, 1, left());
        if (g != nullptr && g->index - f->index != 1) {
          st.stale++;
          ring_pop(r);
          continue;
        }
      }
      if (!st.fresh) {
        d = f->index - st.index;
        if (d == 0 || d > f->index) {
          // The same place again (or before it) carries no new samples.
          st.repeated++;
          ring_pop(r);
          continue;
        }
        if (d > 1 && !st.gap_told) {
          st.lost += d - 1;
          st.gap_told = true;
          st.gap_frames = d - 1;
          st.gap_known = f->count_known;
          if (n > 0) {
            res.end_abrupt = true;
            st.overflow_due = true;
            break;
          }
          res.kind = read_kind::overflow;
          res.gap_frames = st.gap_frames;
          res.gap_known = st.gap_known;
          return res;
        }
      }
      st.gap_told = false;
      st.tick = st.fresh ? uint64_t(c) * frame_samples : st.tick + d * frame_samples;
      st.fresh = false;
      st.counter = c;
      st.index = f->index;
      st.host_ns = f->host_ns;
      st.have = true;
      st.pos = 0;
    }
    if (n == want) break;
    const int take = std::min(want - n, frame_samples - st.pos);
    const uint16_t *words = r.slots[r.tail.load(std::memory_order_relaxed) % r.slots.size()].words.data();
    write(words, st.pos, take, chans, nchan, buffs, size_t(n));
    if (n == 0) res.first_tick = st.tick + uint64_t(st.pos);
    n += take;
    st.pos += take;
  }
  if (n > 0) {
    res.kind = read_kind::data;
    res.samples = n;
  }
  return res;
}

bool frame_sink_take(frame_sink &k, const uint16_t *words, uint64_t index, int64_t host_ns) {
  reader_state &st = *k.st;
  if (st.fresh || k.n + frame_samples > k.want || index != st.index + 1) return false;
  if (st.have && !(st.sunk && st.pos == frame_samples)) return false;
  k.write(words, 0, frame_samples, k.chans, k.nchan, k.buffs, size_t(k.n));
  st.tick += frame_samples;
  if (k.n == 0) k.first_tick = st.tick;
  st.counter = words[0] & counter_mask;
  st.index = index;
  st.host_ns = host_ns;
  st.gap_told = false;
  st.have = true;
  st.sunk = true;
  st.pos = frame_samples;
  k.n += frame_samples;
  return true;
}

}  // namespace vzsoapy
