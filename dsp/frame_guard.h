// SPDX-License-Identifier: MIT
// The frame guard: what every front end that hands samples on to another
// program or a file lets through of the stream. It cuts the stream into
// frames as the display's parser does, and lets a frame through only when it
// is whole and its counter is believable:
// - whole: exactly 4099 words, and the stream follows it directly with the
//   next sync pair. A frame that absorbed bytes of the next one because a
//   packet was lost (a splice) ends out of step with the stream, and the
//   parser then skips bytes to find a sync pair: such a frame is left out;
// - believable: the 12-bit counter, extended by the host's clock when a gap
//   is longer than a turn of the counter (4096 frames), gives a place in the
//   stream that the clock allows (the next counter is always the next
//   frame, however late it comes). A frame whose counter jumps further than
//   the time since the previous frame allows (noise with a false sync pair,
//   a count field gone wrong) is held back: it is left out, unless the next
//   whole frame follows it as the clock allows and does not follow the
//   frame before (the host's clock ran behind the stream: a replay without
//   pacing), when both are let through with a gap whose count is not known.
// Each frame let through carries its place in the stream (0 for the first
// one, whatever its counter) and the frames missing right before it. Pure
// computation: the caller gives each transfer's arrival time. The display
// program does not use it: its parser and counter check stay its own.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "dsp/unpack.h"
#include "usb/contract.h"

struct frame_guard_settings {
  // The stream's frames per second (the sample rate / 512): the clock's
  // unit. Once the stream has shown its own rate (timed over a quarter of
  // a second or more of frames without a long gap), the gaps are measured
  // with that.
  double frames_per_s = sample_rate_nominal / frame_instants;
  // Arrival times are given. Without a clock (a capture read back) a gap is
  // what the 12-bit counter shows, and its count is not known: the gap may
  // be longer by whole turns of 4096 frames.
  bool clock = true;
  // The most stream bytes that can wait between the receiver and the guard:
  // the receiver's frame buffer, the bridge's FIFO and the host's transfers
  // (guard_held_bytes). A frame that arrives behind that many others was
  // made no earlier than the arrival of the frame that far before it, so a
  // host that lags behind the stream cannot shorten a gap by its lag. 0:
  // not told; the gaps are timed from the arrivals alone.
  uint64_t held_bytes = 0;
};

// What can wait between the receiver and a guard fed from a pool of
// `transfers` transfers of `size` bytes.
uint64_t guard_held_bytes(int transfers, int size);

// A frame let through, for the duration of the call only.
struct guard_frame {
  const uint16_t *words = nullptr;  // frame_words words
  uint64_t index = 0;               // its place in the stream, counted from the first frame let through
  uint64_t missing = 0;             // frames missing between the previous frame let through and this one
  uint64_t left_out = 0;            // of `missing`: frames the parser found that were not let through
  bool count_known = true;          // false: `missing` is the least the gap can be
  // The arrival time of the transfer that brought its sync pair: the frame
  // was made no later. (The transfer that completes it may come much
  // later: its last bytes may wait in the bridge while the bus stalls.)
  int64_t host_ns = 0;
};

struct guard_totals {
  uint64_t parsed = 0;        // frames the parser completed
  uint64_t passed = 0;        // frames let through
  uint64_t wrong_length = 0;  // a count other than 4099 words
  uint64_t spliced = 0;       // not followed directly by the next sync pair
  uint64_t unbelieved = 0;    // a counter that the clock does not allow, or the same counter again
  uint64_t missing = 0;       // frames missing between frames let through, in total
  uint64_t gaps = 0;          // frames let through with frames missing before them
  uint64_t gaps_unknown = 0;  // of those, gaps whose count is not known (no clock)
  uint64_t resyncs = 0;       // times the guard took up the stream again after frames it did not believe
};

struct frame_guard {
  frame_guard_settings settings;
  // The parser (the display's state machine), filling buffer `cur` up to
  // frame_words words; longer frames are counted on, not stored.
  int stanje = 0;
  int dolzina = 0;
  unsigned pkp = 0;
  unsigned count = 0;  // the current frame's count field
  unsigned char high = 0;
  bool skipped = false;  // stream bytes skipped since the last frame ended
  int cur = 0;           // the buffer being filled
  std::array<std::array<uint16_t, frame_words>, 3> buf{};
  // The frame that waits for the bytes after it.
  bool pending = false;
  int pending_buf = 1;
  unsigned pending_count = 0;
  int64_t pending_ns = 0;
  int64_t now_ns = 0;    // the arrival time of the transfer being parsed
  int64_t start_ns = 0;  // that of the transfer that brought the current frame's sync pair
  // The last frame let through: its counter, place, and the time it was
  // made by the best estimate (its arrival, or earlier when the frames
  // before it show that it waited in the host's buffers).
  bool have_ref = false;
  unsigned ref_counter = 0;
  uint64_t ref_index = 0;
  int64_t ref_made_ns = 0;
  bool ref_first = false;  // the reference is the stream's first frame, which may have waited
  uint64_t since_ref = 0;  // frames the parser found since then that were not let through
  // A whole frame that the clock does not allow after the reference, held:
  // when the next whole frame follows it as the clock allows, and not the
  // reference, the stream is taken up again from it (the host's clock ran
  // behind the stream, or the reference was made up), with a gap whose
  // count is not known.
  bool have_candidate = false;
  int candidate_buf = 2;
  unsigned candidate_counter = 0;
  int64_t candidate_ns = 0;
  // The stream's own rate, timed over runs of frames without a long gap.
  uint64_t run_index = 0, run_last_index = 0;
  int64_t run_ns = 0, run_last_ns = 0;
  double measured_fps = 0;     // 0: not timed yet
  double measured_span_s = 0;  // over how long
  // With held_bytes told: the arrival times of frames let through, one in
  // `held_stride`, by their number among the frames let through; the
  // earliest and the latest time the reference can have been made; and
  // the least and most frames a second the stream can have, from the runs
  // timed by those bounds (0: not known yet).
  uint64_t held_frames = 0;
  uint64_t held_stride = 1;
  uint64_t let_through = 0;
  std::array<int64_t, 256> arrivals{};
  bool ref_bounded = false;  // ref_earliest_ns and ref_latest_ns hold
  int64_t ref_earliest_ns = 0;
  int64_t ref_latest_ns = 0;
  uint64_t bound_run_index = 0;  // the run's first frame, and when it arrived
  int64_t bound_run_ns = 0;
  bool bound_from_set = false;  // the run's first frame bounded by the frames before it
  uint64_t bound_from_index = 0;
  int64_t bound_from_ns = 0;
  double fps_least = 0;
  double fps_most = 0;
  guard_totals totals;
};

// From the start: the parser hunting, no frame seen.
void guard_reset(frame_guard &g, const frame_guard_settings &settings);
// The frame rate the stream showed (a quarter of a second or more of frames
// without a gap of 256 frames or more, by the host's clock; the longest such
// run); 0 while it is not known. `span_s`: the length of that run.
double guard_measured_fps(const frame_guard &g, double *span_s = nullptr);

// --- internals of the template below ----------------------------------------

// Decides the waiting frame: `followed` tells whether the stream went on
// directly with a sync pair. Fills `out` with the frames it lets through
// (none, the frame, or a held frame and then this one) and returns how many.
int guard_decide(frame_guard &g, bool followed, guard_frame out[2]);

template <class OnFrame>
inline void guard_resolve(frame_guard &g, bool followed, OnFrame &on_frame) {
  if (!g.pending) return;
  guard_frame f[2];
  const int n = guard_decide(g, followed, f);
  for (int k = 0; k < n; k++) on_frame(static_cast<const guard_frame &>(f[k]));
}

template <class OnFrame>
inline void guard_frame_done(frame_guard &g, OnFrame &on_frame) {
  g.stanje = 0;
  g.totals.parsed++;
  // A frame still waiting has had no sync pair after it: this one began
  // without one (impossible by the state machine, kept for safety).
  guard_resolve(g, false, on_frame);
  g.pending = true;
  g.pending_buf = g.cur;
  g.pending_count = g.count;
  g.pending_ns = g.start_ns;
  // The next frame goes into the buffer that neither this one nor a held
  // frame takes.
  g.cur = (g.cur + 1) % 3;
  if (g.have_candidate && g.cur == g.candidate_buf) g.cur = (g.cur + 1) % 3;
  g.skipped = false;
}

// One packet (its two status bytes first) through the parser.
template <class OnFrame>
void guard_core(frame_guard &g, const unsigned char *buf, int len, OnFrame &on_frame) {
  constexpr unsigned cap = unsigned(frame_words);
  int i = status_bytes;
  while (i < len) {
    switch (g.stanje) {
      case 0: {
        const void *p = std::memchr(buf + i, sync_first, size_t(len - i));
        const int at = p == nullptr ? len : int(static_cast<const unsigned char *>(p) - buf);
        if (at > i) {
          g.skipped = true;
          guard_resolve(g, false, on_frame);
        }
        if (p == nullptr) return;
        i = at + 1;
        g.stanje = 1;
        break;
      }
      case 1:
        if (buf[i] == sync_second) {
          g.stanje = 2;
          g.start_ns = g.now_ns;
          guard_resolve(g, !g.skipped, on_frame);
          g.skipped = false;
        } else {
          // The first sync byte and this one are skipped.
          g.stanje = 0;
          g.skipped = true;
          guard_resolve(g, false, on_frame);
        }
        i++;
        break;
      case 2:
        g.dolzina = int(buf[i] * 256);
        g.stanje = 3;
        i++;
        break;
      case 3:
        g.dolzina += int(buf[i]);
        g.count = unsigned(g.dolzina);
        g.pkp = 0;
        i++;
        if (g.dolzina == 0) {
          // A frame of no words is no frame: its four bytes are skipped.
          g.stanje = 0;
          g.skipped = true;
          guard_resolve(g, false, on_frame);
        } else {
          g.stanje = 4;
        }
        break;
      case 4:
        if (len - i >= 2) {
          const int n = std::min(g.dolzina, (len - i) / 2);
          if (g.pkp < cap) {
            const int store = std::min(n, int(cap - g.pkp));
            unpack_swap_words(g.buf[size_t(g.cur)].data() + g.pkp, buf + i, store);
          }
          g.pkp += unsigned(n);
          g.dolzina -= n;
          i += 2 * n;
          if (g.dolzina == 0) guard_frame_done(g, on_frame);
        } else {
          g.high = buf[i];
          g.stanje = 5;
          i++;
        }
        break;
      case 5:
        if (g.pkp < cap) g.buf[size_t(g.cur)][g.pkp] = uint16_t(g.high << 8 | buf[i]);
        g.pkp++;
        g.dolzina--;
        i++;
        if (g.dolzina == 0)
          guard_frame_done(g, on_frame);
        else
          g.stanje = 4;
        break;
      default:
        g.stanje = 0;
        break;
    }
  }
}

// A completed transfer of one or more 512-byte packets, which arrived at
// `now_ns` (any monotonic clock in nanoseconds; ignored without a clock):
// `on_frame(const guard_frame &)` for every frame let through, in stream
// order. A frame is decided once the bytes after it arrive, so it reaches
// `on_frame` during the transfer that brings the next sync pair.
template <class OnFrame>
void guard_packets(frame_guard &g, const unsigned char *buf, int len, int64_t now_ns, OnFrame &&on_frame) {
  g.now_ns = now_ns;
  for (int at = 0; at < len; at += packet_size)
    guard_core(g, buf + at, std::min(packet_size, len - at), on_frame);
}

// The end of the stream: the frame that waits for what follows it is taken
// as followed directly (nothing after it was skipped).
template <class OnFrame>
void guard_flush(frame_guard &g, OnFrame &&on_frame) {
  guard_resolve(g, !g.skipped, on_frame);
}
