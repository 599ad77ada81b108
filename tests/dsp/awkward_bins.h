// SPDX-License-Identifier: MIT
// The awkward bins of the level tests: every pair of zeros of both signs,
// denormals, huge and infinite parts, NaN, and magnitudes whose ratio to full
// scale is no normal number, 16 x 16 of them.
#pragma once

#include <limits>
#include <vector>

inline void add_awkward_bins(std::vector<float> &re, std::vector<float> &im) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float special[] = {0.0f,  -0.0f,  1e-45f, -1e-45f, 1e-38f, 1e-30f,   1.0f,        -1.0f,
                           3e38f, -3e38f, inf,    -inf,    nan,    1.7e-31f, 23661400.0f, 2.4e7f};
  for (float a : special)
    for (float b : special) re.push_back(a), im.push_back(b);
}
