// SPDX-License-Identifier: MIT
// The frame guard's decisions: whether a frame the parser completed is let
// through, and its place in the stream by the 12-bit counter and the host's
// clock.
#include "dsp/frame_guard.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint64_t counter_turn = uint64_t(frame_counter_mask) + 1;

// How much sooner than the clock says a frame may seem to come (the
// completion batches, the rate's error): this, plus a share of the time.
// A frame may come as late as it likes, up to a turn of the counter.
constexpr double early_s = 0.02;
constexpr double early_share = 0.01;
// A jump is believed up to this share of the time further than the rate
// allows; its turns are counted at the rate itself. The rate is timed from
// arrivals, and a host that is busy at the end of a run that times it (a
// frame late by tens of ms after a third of a second) makes it seem slower
// by several per cent: a real frame after a gap must not be taken for noise
// then. A false sync pair's random counter still jumps much further.
constexpr double believe_share = 0.1;
// The stream is timed over at least this long without a gap; its rate then
// replaces the nominal one (a rate that is too high would make the frames'
// times fall behind their arrivals and count turns that did not happen).
constexpr double timing_span_s = 0.25;
// When a frame was made is worked out at a rate this much lower than the
// stream's, so that it runs ahead of the arrivals rather than behind them,
// and is brought back to an arrival again and again.
constexpr double made_slower = 0.002;
// A gap of fewer frames than this is counted the same at any rate a
// receiver has: it does not end a run that times the stream.
constexpr uint64_t certain_gap = 256;
// How long, in turns of the counter, the first frame may have waited.
constexpr double first_wait_share = 0.45;
// More frames a second than a high-speed bulk link carries (13 packets of
// 510 bytes a microframe: 6465 frames of 8202 bytes a second).
constexpr double frames_per_s_max = 7000;

double seconds(int64_t ns) { return double(ns) * 1e-9; }

// Nanoseconds of `s` seconds, held within what a clock can count.
int64_t nanoseconds(double s) { return int64_t(std::clamp(s * 1e9, -4e18, 4e18)); }

// The stream's own rate once it has shown one that a receiver can have (a
// replay without pacing comes faster than any bus), else the nominal one.
double frames_per_s(const frame_guard &g) {
  if (g.measured_fps > 0 && g.measured_fps <= frames_per_s_max) return g.measured_fps;
  return g.settings.frames_per_s;
}

bool clocked(const frame_guard &g) { return g.settings.clock && g.settings.frames_per_s > 0; }

// The gaps are timed by what can wait between the receiver and the guard.
bool held(const frame_guard &g) { return g.held_frames > 0 && clocked(g); }

bool rate_bounded(const frame_guard &g) {
  return g.fps_least > 0 && g.fps_most > 0 && g.fps_least <= g.fps_most;
}

// The earliest the frame let through as number `seq` can have been made:
// after the arrival of the frame let through held_frames + 1 before it (at
// that arrival, the frames between them and it would all have been waiting,
// more than can wait). From the table of arrivals, a frame up to a stride
// further back. False while fewer frames have been let through.
bool earliest_by_backlog(const frame_guard &g, uint64_t seq, int64_t *ns) {
  const uint64_t back = g.held_frames + 1;
  if (seq < back) return false;
  const uint64_t q = (seq - back) / g.held_stride;
  *ns = g.arrivals[size_t(q % g.arrivals.size())];
  return true;
}

void take_ref(frame_guard &g, unsigned counter, uint64_t index, int64_t made_ns) {
  g.have_ref = true;
  g.ref_counter = counter;
  g.ref_index = index;
  g.ref_made_ns = made_ns;
  g.since_ref = 0;
  g.have_candidate = false;
  g.ref_first = false;
}

// The frames from a frame with counter `from_counter` made at `from_ns` to a
// frame with counter `c` that arrived at `ns`: the next counter is the next
// frame, however late it comes (it waited in the bridge through a stall, or
// in the host's transfers); otherwise the most whole turns of the counter the
// clock allows, since a frame is never made after it arrives. 0 when the
// clock allows none.
uint64_t distance(const frame_guard &g, unsigned from_counter, int64_t from_ns, unsigned c, int64_t ns,
                  bool *known) {
  const uint64_t d = (c - from_counter) & frame_counter_mask;
  *known = true;
  if (!clocked(g)) {
    // The counter alone: a gap may hide whole turns.
    *known = d <= 1;
    return d;
  }
  if (d == 1) return 1;
  const double fps = frames_per_s(g);
  const double elapsed = std::max(0.0, seconds(ns - from_ns));
  const double allowed = (elapsed + early_s + early_share * elapsed) * fps;
  if (double(d) > (elapsed + early_s + believe_share * elapsed) * fps) return 0;
  const double turns = double(d) < allowed ? std::floor((allowed - double(d)) / double(counter_turn)) : 0;
  // Beyond any real pause (centuries at any rate): not believed.
  if (!(turns < 1e12)) return 0;
  // The same counter again, within a turn's time, is no new frame.
  return d + uint64_t(turns) * counter_turn;
}

// distance() from the reference, with what can wait between the receiver and
// the guard: a frame arrives no sooner than it was made, and the reference
// was made between its two bounds (after the arrival of the frame that many
// before it; no later than its arrival, or the frames before it allow). The
// gap is believed as distance() believes it. Its turns of the counter are
// the most that the bounds allow; when fewer turns fit them too (the
// reference or this frame waited too long to tell, or the rate is not known
// closely enough), `missing` is the least and the count not known. This
// frame may have waited as long as the frames that can be held take to be
// made: a frame after a gap normally comes from an empty FIFO and empty
// transfers. The rate: within the bounds that runs of the stream have set;
// until they have, the stream's own or the nominal one, with the margins
// of distance(), and the reference made no earlier than the frames that
// can be held take before its best estimate.
uint64_t bounded_distance(const frame_guard &g, unsigned c, int64_t ns, bool *known) {
  const uint64_t d = (c - g.ref_counter) & frame_counter_mask;
  *known = true;
  if (d == 1) return 1;
  const double fps = frames_per_s(g);
  const double elapsed = std::max(0.0, seconds(ns - g.ref_made_ns));
  if (double(d) > (elapsed + early_s + believe_share * elapsed) * fps) return 0;
  const double turn = double(counter_turn);
  const double held_frames = double(g.held_frames + 1);
  double most = 0, least = 0;
  if (rate_bounded(g)) {
    // Two frames for the rounding of times and rates.
    most = std::max(0.0, seconds(ns - g.ref_earliest_ns)) * g.fps_most + 2;
    least = (seconds(ns - g.ref_latest_ns) - held_frames / g.fps_least) * g.fps_least - 2;
  } else {
    // The rate timed by arrivals, and the nominal one: the gap may be
    // counted at either (arrivals that lag at the end of a run make the
    // stream seem slower than it is).
    const double fastest = std::max(fps, g.settings.frames_per_s);
    const double slowest = std::min(fps, g.settings.frames_per_s) * (1 - early_share);
    const int64_t earliest = std::max(g.ref_earliest_ns, g.ref_made_ns - nanoseconds(held_frames / slowest));
    const double span = std::max(0.0, seconds(ns - earliest));
    most = (span + early_s + early_share * span) * fastest;
    least = (elapsed - held_frames / slowest - early_s) * slowest;
  }
  const double more = double(d) < most ? std::floor((most - double(d)) / turn) : 0;
  if (!(more < 1e12)) return 0;
  double fewer = double(d) < least ? std::ceil((least - double(d)) / turn) : 0;
  // The same counter again is a turn later, or no new frame.
  if (d == 0) {
    if (more < 1) return 0;
    fewer = std::max(fewer, 1.0);
  }
  fewer = std::min(fewer, more);
  *known = fewer >= more;
  return d + uint64_t(*known ? more : fewer) * counter_turn;
}

// The bounds of the frame let through `frames` after the reference, at its
// place `index`, which arrived at `ns` (`chain`: `frames` is exact or the
// least; otherwise the reference's bounds tell nothing of it): when it can
// have been made, and the stream's rate from the run it ends. `run_start`:
// it begins a run.
void bound_frame(frame_guard &g, int64_t ns, uint64_t frames, bool chain, uint64_t index, bool run_start) {
  const uint64_t seq = g.let_through++;
  const bool bounded = rate_bounded(g);
  const double fastest =
      bounded ? g.fps_most : std::max(frames_per_s_max, frames_per_s(g) * (1 + early_share));
  const double slowest = bounded ? g.fps_least : frames_per_s(g) * (1 - early_share);
  int64_t earliest = 0;
  int64_t latest = ns;
  bool have = earliest_by_backlog(g, seq, &earliest);
  const bool backlog = have;
  if (g.ref_bounded && chain) {
    const int64_t after = g.ref_earliest_ns + nanoseconds(double(frames) / fastest);
    earliest = have ? std::max(earliest, after) : after;
    have = true;
    latest = std::min(ns, g.ref_latest_ns + nanoseconds(double(frames) / slowest));
  }
  if (seq % g.held_stride == 0) g.arrivals[size_t((seq / g.held_stride) % g.arrivals.size())] = ns;
  g.ref_bounded = have;
  g.ref_earliest_ns = std::min(earliest, latest);
  g.ref_latest_ns = latest;
  if (run_start || !have) {
    g.bound_run_index = index;
    g.bound_run_ns = ns;
    g.bound_from_set = false;
    return;
  }
  // The most frames a second: the run's frames since its first one, which
  // arrived no sooner than it was made, in the least time they can have
  // taken; the least frames a second from the first frame of the run bounded
  // by the frames before it.
  const double least_s = seconds(g.ref_earliest_ns - g.bound_run_ns);
  if (least_s >= timing_span_s && index > g.bound_run_index) {
    const double most = double(index - g.bound_run_index) / least_s;
    g.fps_most = g.fps_most > 0 ? std::min(g.fps_most, most) : most;
  }
  if (!g.bound_from_set) {
    if (backlog) {
      g.bound_from_set = true;
      g.bound_from_index = index;
      g.bound_from_ns = g.ref_earliest_ns;
    }
    return;
  }
  const double most_s = seconds(ns - g.bound_from_ns);
  if (most_s >= timing_span_s && index > g.bound_from_index)
    g.fps_least = std::max(g.fps_least, double(index - g.bound_from_index) / most_s);
}

}  // namespace

uint64_t guard_held_bytes(int transfers, int size) {
  // The transfers, the FIFO, and the frame the receiver holds in front of it.
  return uint64_t(std::max(transfers, 0)) * uint64_t(std::max(size, 0)) + uint64_t(bridge_fifo_bytes) +
         uint64_t(frame_stream_bytes);
}

void guard_reset(frame_guard &g, const frame_guard_settings &settings) {
  g = frame_guard{};
  g.settings = settings;
  if (settings.held_bytes > 0) {
    const uint64_t frame = uint64_t(frame_stream_bytes);
    g.held_frames = (settings.held_bytes + frame - 1) / frame + 1;
    const uint64_t slots = g.arrivals.size() - 1;
    g.held_stride = (g.held_frames + 1 + slots - 1) / slots;
  }
}

double guard_measured_fps(const frame_guard &g, double *span_s) {
  if (span_s != nullptr) *span_s = g.measured_span_s;
  return g.measured_fps;
}

namespace {

// A frame let through `frames` after the reference, which it becomes.
void pass(frame_guard &g, unsigned c, int64_t ns, uint64_t frames, bool known, guard_frame &out,
          bool chain = true) {
  out.index = g.ref_index + frames;
  out.missing = frames - 1;
  out.left_out = std::min(g.since_ref, out.missing);
  out.count_known = known;
  g.totals.passed++;
  if (out.missing > 0) {
    g.totals.missing += out.missing;
    g.totals.gaps++;
    if (!known) g.totals.gaps_unknown++;
  }
  // When this frame was made: its arrival, or earlier when the reference
  // and the rate say so (frames that waited in the host's buffers arrive
  // together, or came out of the bridge after a stall).
  int64_t made = ns;
  if (clocked(g)) {
    const double fps = frames_per_s(g);
    const double ahead = double(frames) / (fps * (1 - made_slower)) * 1e9;
    if (!g.ref_first && ahead < double(ns - g.ref_made_ns)) made = g.ref_made_ns + int64_t(ahead);
    // The stream's own rate, over a run of frames without a gap.
    // A run ends at its frame before last: the last one may have waited
    // in the bridge through the stall that ends the run. Short gaps (a
    // lost packet, a frame left out), whose count is certain, do not end
    // it: a stream with many of them is timed all the same.
    if (out.missing >= certain_gap || !known) {
      g.run_index = out.index;
      g.run_ns = ns;
    } else if (seconds(g.run_last_ns - g.run_ns) >= std::max(timing_span_s, g.measured_span_s) &&
               g.run_last_index > g.run_index) {
      // The longest run without a gap so far times it best.
      g.measured_span_s = seconds(g.run_last_ns - g.run_ns);
      g.measured_fps = double(g.run_last_index - g.run_index) / g.measured_span_s;
    }
    g.run_last_index = out.index;
    g.run_last_ns = ns;
  }
  take_ref(g, c, out.index, made);
  if (held(g)) bound_frame(g, ns, frames, chain, out.index, out.missing >= certain_gap || !known);
}

// The frames from the reference to the held frame, which the clock does not
// allow: the counter's, with the turns the clock counts when it says more
// time passed than that.
uint64_t held_distance(const frame_guard &g) {
  const uint64_t d = (g.candidate_counter - g.ref_counter) & frame_counter_mask;
  uint64_t frames = d == 0 ? counter_turn : d;
  if (clocked(g)) {
    const double expected = std::max(0.0, seconds(g.candidate_ns - g.ref_made_ns)) * frames_per_s(g);
    const double turns = std::floor((expected - double(frames)) / double(counter_turn) + 0.5);
    if (turns > 0 && turns < 1e12) frames += uint64_t(turns) * counter_turn;
  }
  return frames;
}

}  // namespace

int guard_decide(frame_guard &g, bool followed, guard_frame out[2]) {
  g.pending = false;
  const uint16_t *words = g.buf[size_t(g.pending_buf)].data();
  const int64_t ns = g.pending_ns;
  if (g.pending_count != unsigned(frame_words)) {
    g.totals.wrong_length++;
    g.since_ref++;
    return 0;
  }
  if (!followed) {
    g.totals.spliced++;
    g.since_ref++;
    return 0;
  }
  const unsigned c = words[0] & unsigned(frame_counter_mask);
  if (!g.have_ref) {
    // The first frame begins the stream, whatever its counter.
    take_ref(g, c, 0, ns);
    g.ref_first = true;
    g.run_index = g.run_last_index = 0;
    g.run_ns = g.run_last_ns = ns;
    if (held(g)) {
      // It may have waited, as distance() allows for it.
      g.let_through = 1;
      g.arrivals[0] = ns;
      g.ref_bounded = true;
      g.ref_earliest_ns = ns - nanoseconds(first_wait_share * double(counter_turn) / frames_per_s(g));
      g.ref_latest_ns = ns;
      g.bound_run_index = 0;
      g.bound_run_ns = ns;
      g.bound_from_set = false;
    }
    out[0] = guard_frame{};
    out[0].words = words;
    out[0].host_ns = ns;
    g.totals.passed++;
    return 1;
  }
  bool known = true;
  // The first frame of a stream waited in the bridge for the transfers
  // (since the channel began to stream): it may have been made up to a
  // share of a turn before it arrived.
  int64_t ref_made = g.ref_made_ns;
  if (g.ref_first && clocked(g))
    ref_made -= int64_t(first_wait_share * double(counter_turn) / frames_per_s(g) * 1e9);
  const uint64_t frames = held(g) && g.ref_bounded && !g.ref_first
                              ? bounded_distance(g, c, ns, &known)
                              : distance(g, g.ref_counter, ref_made, c, ns, &known);
  if (frames > 0) {
    // After the reference as the clock allows: a frame held before is
    // left out.
    if (g.have_candidate) {
      g.totals.unbelieved++;
      g.have_candidate = false;
    }
    out[0] = guard_frame{};
    out[0].words = words;
    out[0].host_ns = ns;
    pass(g, c, ns, frames, known, out[0]);
    return 1;
  }
  if (g.have_candidate) {
    // After the held frame as the clock allows: the stream goes on from
    // the held frame.
    bool after_held_known = true;
    const uint64_t after_held = distance(g, g.candidate_counter, g.candidate_ns, c, ns, &after_held_known);
    if (after_held > 0) {
      g.totals.resyncs++;
      g.have_candidate = false;
      const unsigned held_counter = g.candidate_counter;
      const int64_t held_ns = g.candidate_ns;
      g.since_ref--;  // the held frame is let through after all
      out[0] = guard_frame{};
      out[0].words = g.buf[size_t(g.candidate_buf)].data();
      out[0].host_ns = held_ns;
      pass(g, held_counter, held_ns, held_distance(g), false, out[0], false);
      out[1] = guard_frame{};
      out[1].words = words;
      out[1].host_ns = ns;
      pass(g, c, ns, after_held, after_held_known, out[1], false);
      return 2;
    }
    // The frame held before follows nothing: left out.
    g.totals.unbelieved++;
  }
  // Held, until the next whole frame tells.
  g.since_ref++;
  g.have_candidate = true;
  g.candidate_buf = g.pending_buf;
  g.candidate_counter = c;
  g.candidate_ns = ns;
  return 0;
}
