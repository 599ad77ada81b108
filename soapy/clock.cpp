// SPDX-License-Identifier: MIT
// The frame counter as a sample clock: the 12-bit counters of two frames and
// the host's clock between them give the frames from one to the other.
#include "soapy/soapy.h"

#include <cmath>

namespace vzsoapy {

uint64_t frames_between(unsigned prev_counter, unsigned counter, double seconds, double frames_per_s) {
  const uint64_t d = (counter - prev_counter) & counter_mask;
  // The frames the host's clock expects; its error (batched completions,
  // frames waiting in the pool) is milliseconds, the counter's turn seconds.
  const double expected = seconds * frames_per_s;
  if (!(expected > double(d) + double(counter_period) / 2)) return d;
  const double turns = std::floor((expected - double(d)) / double(counter_period) + 0.5);
  // Beyond any real pause (centuries at any rate): the counter alone.
  if (!(turns < 1e12)) return d;
  return d + uint64_t(turns) * counter_period;
}

}  // namespace vzsoapy
