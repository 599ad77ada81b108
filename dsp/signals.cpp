// SPDX-License-Identifier: MIT
// The signals that stand clear of the floor: peaks of channel 1's mean
// spectrum well above its median level, with their coherence across the
// channels.
#include <algorithm>
#include <array>

#include "dsp/coherence.h"

int find_signals(const cross_sums &s, const calibration *cal, double centre_hz, signal_peak *out, int max) {
  const int n = nfft;
  if (s.count <= 0 || max <= 0) return 0;
  std::array<double, fft_capacity> level, sorted;
  for (int k = 0; k < n; k++) {
    cross_bin b;
    // Channel 1's power alone: a cheap bin, without the pairs.
    b.m_re[0][0] = double(s.power[0][k]) / double(s.count);
    level[size_t(k)] = cross_level_db(b);
  }
  std::copy(level.begin(), level.begin() + n, sorted.begin());
  std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.begin() + n);
  const double floor_db = sorted[size_t(n / 2)];

  std::array<signal_peak, signal_max> found;
  int count = 0;
  const int keep = std::min(max, signal_max);
  for (int offset = -(n / 2); offset < n / 2; offset++) {
    const int bin = offset < 0 ? offset + n : offset;
    const double v = level[size_t(bin)];
    if (v < floor_db + signal_clear_db) continue;
    // The highest within the spacing on either side; of a flat top the
    // leftmost bin.
    bool top = true;
    for (int j = offset - signal_peak_spacing; j <= offset + signal_peak_spacing && top; j++) {
      if (j == offset || j < -(n / 2) || j >= n / 2) continue;
      const double u = level[size_t(j < 0 ? j + n : j)];
      top = j < offset ? v > u : v >= u;
    }
    if (!top) continue;
    cross_bin b;
    cross_bin_at(s, bin, cal, b);
    const double coherence = cross_coherence(b);
    signal_peak p{bin,      offset,    coherence_bin_frequency(centre_hz, bin, n), v,
                  floor_db, coherence, coherence >= signal_min_coherence};
    if (count < keep) {
      found[size_t(count++)] = p;
    } else {
      // Full: the new one takes the weakest one's place if it is stronger.
      auto weakest = std::min_element(
          found.begin(), found.begin() + count,
          [](const signal_peak &a, const signal_peak &c) { return a.level_db < c.level_db; });
      if (p.level_db > weakest->level_db) *weakest = p;
    }
  }
  std::sort(found.begin(), found.begin() + count,
            [](const signal_peak &a, const signal_peak &c) { return a.offset < c.offset; });
  std::copy(found.begin(), found.begin() + count, out);
  return count;
}
