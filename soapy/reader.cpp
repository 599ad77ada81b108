// SPDX-License-Identifier: MIT
// The reader: frames from the ring into the caller's reads, with the sample
// clock and the order in which a gap is reported.
#include "soapy/soapy.h"

#include <algorithm>
#include <ctime>

namespace vzsoapy {

namespace {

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
    return res;
  }
  const int64_t deadline = timeout_us > 0 ? now_us() + timeout_us : 0;
  int n = 0;
  // Only the first frame of a read is waited for.
  const auto left = [&] { return n > 0 || timeout_us <= 0 ? 0L : long(deadline - now_us()); };
  for (;;) {
    if (st.have && st.pos == frame_samples) {
      ring_pop(r);
      st.have = false;
    }
    if (!st.have) {
      const frame_slot *f = ring_front(r, left());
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
          if (n > 0) {
            res.end_abrupt = true;
            st.overflow_due = true;
            break;
          }
          res.kind = read_kind::overflow;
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

}  // namespace vzsoapy
