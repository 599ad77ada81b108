// SPDX-License-Identifier: MIT
// The display program's watch for a receiver that sends nothing: armed when
// the pool is submitted, fed by every completion, it gives the no-sample hint
// once, on stderr and in the window.
#include "app/virazodi.h"
#include "display/display.h"

#include <cstdio>
#include <ctime>

namespace {

// Unarmed until main submits the pool: the hint is the program's, not of
// every host of the completion handler.
sample_watch watch = {-1.0, false, false};

double monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

bool no_sample_hint_due(sample_watch *w, double now, int actual_length) {
  if (w->armed_at < 0 || w->shown) return false;
  // More than the bridge's status bytes: the receiver is streaming, whatever
  // happens later.
  if (actual_length > status_bytes) w->seen = true;
  if (w->seen || now - w->armed_at < no_sample_seconds) return false;
  w->shown = true;
  return true;
}

void arm_sample_watch() { watch = {monotonic_seconds(), false, false}; }

void watch_samples(int actual_length) {
  // Once streaming there is nothing left to decide: no clock read per completion.
  if (watch.armed_at < 0 || watch.shown || watch.seen) return;
  if (!no_sample_hint_due(&watch, monotonic_seconds(), actual_length)) return;
  // After the time-out lines already printed, not in between them.
  fflush(stdout);
  fputs(no_sample_hint, stderr);
  // The first analysed frame's panel covers it.
  risi_namig(no_sample_text);
}
