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
constexpr double early_s = 0.005;
constexpr double early_share = 0.01;
// When a frame was made is taken as no earlier than this share of a turn
// before it arrived: frames that waited in the host's buffers for longer
// than that may be counted a turn short.
constexpr double made_share = 0.45;
// The stream is timed over at least this long without a gap; a rate that
// differs from the nominal one by more than this share replaces it.
constexpr double timing_span_s = 4.0;
constexpr double rate_tolerance = 0.01;

double seconds(int64_t ns) { return double(ns) * 1e-9; }

// The nominal rate, unless the stream showed another one.
double frames_per_s(const frame_guard &g) {
  const double nominal = g.settings.frames_per_s;
  if (g.measured_fps > 0 && std::fabs(g.measured_fps / nominal - 1) > rate_tolerance) return g.measured_fps;
  return nominal;
}

bool clocked(const frame_guard &g) { return g.settings.clock && g.settings.frames_per_s > 0; }

double turn_s(double fps) { return double(counter_turn) / fps; }

void take_ref(frame_guard &g, unsigned counter, uint64_t index, int64_t made_ns) {
  g.have_ref = true;
  g.ref_counter = counter;
  g.ref_index = index;
  g.ref_made_ns = made_ns;
  g.since_ref = 0;
  g.have_candidate = false;
}

// The frames from the reference to a frame with counter `c` that arrived at
// `ns`: the most whole turns of the counter the clock allows, since a frame
// is never made after it arrives. 0 when the clock allows none.
uint64_t distance(const frame_guard &g, unsigned c, int64_t ns, bool *known) {
  const uint64_t d = (c - g.ref_counter) & frame_counter_mask;
  *known = true;
  if (!clocked(g)) {
    // The counter alone: a gap may hide whole turns.
    *known = d <= 1;
    return d;
  }
  const double fps = frames_per_s(g);
  const double elapsed = std::max(0.0, seconds(ns - g.ref_made_ns));
  const double allowed = (elapsed + early_s + early_share * elapsed) * fps;
  if (double(d) > allowed) return 0;
  const double turns = std::floor((allowed - double(d)) / double(counter_turn));
  // Beyond any real pause (centuries at any rate): not believed.
  if (!(turns < 1e12)) return 0;
  // The same counter again, within a turn's time, is no new frame.
  return d + uint64_t(turns) * counter_turn;
}

}  // namespace

void guard_reset(frame_guard &g, const frame_guard_settings &settings) {
  g = frame_guard{};
  g.settings = settings;
}

double guard_measured_fps(const frame_guard &g) { return g.measured_fps; }

bool guard_decide(frame_guard &g, bool followed, guard_frame &out) {
  g.pending = false;
  const uint16_t *words = g.buf[size_t(g.cur ^ 1)].data();
  const int64_t ns = g.pending_ns;
  if (g.pending_count != unsigned(frame_words)) {
    g.totals.wrong_length++;
    g.since_ref++;
    return false;
  }
  if (!followed) {
    g.totals.spliced++;
    g.since_ref++;
    return false;
  }
  const unsigned c = words[0] & unsigned(frame_counter_mask);
  out.words = words;
  out.host_ns = ns;
  if (!g.have_ref) {
    // The first frame begins the stream, whatever its counter.
    take_ref(g, c, 0, ns);
    g.run_index = 0;
    g.run_ns = ns;
    out.index = 0;
    g.totals.passed++;
    return true;
  }
  bool known = true;
  uint64_t frames = distance(g, c, ns, &known);
  if (frames == 0) {
    // Not believed. A whole frame that the previous one, not believed
    // either, directly precedes shows that the stream goes on from there
    // (the reference was the made-up frame, or the host was away for
    // longer than the clock can tell): the stream is taken up again, with
    // a gap whose count is not known.
    const bool follows = g.have_candidate && ((c - g.candidate_counter) & frame_counter_mask) == 1 &&
                         (!clocked(g) || seconds(ns - g.candidate_ns) < made_share * turn_s(frames_per_s(g)));
    if (!follows) {
      g.totals.unbelieved++;
      g.since_ref++;
      g.have_candidate = true;
      g.candidate_counter = c;
      g.candidate_ns = ns;
      return false;
    }
    g.totals.resyncs++;
    const uint64_t d = (c - g.ref_counter) & frame_counter_mask;
    frames = d == 0 ? counter_turn : d;
    if (clocked(g)) {
      const double fps = frames_per_s(g);
      const double expected = std::max(0.0, seconds(ns - g.ref_made_ns)) * fps;
      const double turns = std::floor((expected - double(frames)) / double(counter_turn) + 0.5);
      if (turns > 0 && turns < 1e12) frames += uint64_t(turns) * counter_turn;
    }
    known = false;
  }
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
  // together), but never earlier than the lateness a frame can have, so
  // that an error of the rate does not add up.
  int64_t made = ns;
  if (clocked(g)) {
    const double fps = frames_per_s(g);
    const double ahead = double(frames) / fps * 1e9;
    if (ahead < double(ns - g.ref_made_ns)) made = g.ref_made_ns + int64_t(ahead);
    made = std::max(made, ns - int64_t(made_share * turn_s(fps) * 1e9));
    // The stream's own rate, over a run of frames without a gap.
    if (out.missing > 0 || !known) {
      g.run_index = out.index;
      g.run_ns = ns;
    } else if (seconds(ns - g.run_ns) >= timing_span_s) {
      g.measured_fps = double(out.index - g.run_index) / seconds(ns - g.run_ns);
    }
  }
  take_ref(g, c, out.index, made);
  return true;
}
