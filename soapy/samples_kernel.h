// SPDX-License-Identifier: MIT
// Inside the module's computation: the samples of a frame written once over a
// small set of lane operations `V` that each instruction-set unit supplies.
// A sample instant is four 32-bit pairs, one per channel, each the imaginary
// word then the real one; V::instants instants at a time are loaded and
// transposed so that each vector holds one channel's pairs in order, and each
// chosen channel's vector is stored with its halves swapped (I first, then Q)
// as CS16, or widened, converted and scaled as CF32. What is left of a count
// goes to the plain code. Everything here has internal linkage (see
// samples_paths.h for why).
#pragma once

#include <cstddef>
#include <cstdint>

#include "soapy/samples_paths.h"
#include "usb/contract.h"

namespace vzsoapy {
// A power of two: every 16-bit value divides exactly, in every path.
inline constexpr float cf32_scale = 1.0f / 32768.0f;
}  // namespace vzsoapy

namespace {

using vzsoapy::cf32_scale;

// The two formats a body writes.
enum class pairs_as { cs16, cf32 };

template <class V, pairs_as F>
inline __attribute__((always_inline)) void samples_body(const uint16_t *frame, int first, int count,
                                                        const int *chans, int nchan, void *const *buffs,
                                                        size_t offset) {
  int k = 0;
  typename V::v c[frame_channels];
  for (; k + V::instants <= count; k += V::instants) {
    V::load_channels(frame + frame_header_words + frame_instant_words * (first + k), c);
    const size_t at = 2 * (offset + size_t(k));
    for (int j = 0; j < nchan; j++) {
      if constexpr (F == pairs_as::cs16)
        V::store_cs16(static_cast<int16_t *>(buffs[j]) + at, c[chans[j]]);
      else
        V::store_cf32(static_cast<float *>(buffs[j]) + at, c[chans[j]]);
    }
  }
  if (k < count)
    (F == pairs_as::cs16 ? vzsoapy::samples_cs16_plain : vzsoapy::samples_cf32_plain)(
        frame, first + k, count - k, chans, nchan, buffs, offset + size_t(k));
}

}  // namespace
