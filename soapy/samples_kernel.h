// SPDX-License-Identifier: MIT
// Inside the module's computation: the samples of a frame written once over a
// small set of lane operations `V` that each instruction-set unit supplies.
// A sample instant is four 32-bit pairs, one per channel, each the imaginary
// word then the real one; V::instants instants at a time are loaded and
// transposed so that each vector holds one channel's pairs in order, and each
// chosen channel's vector is stored with its halves swapped (I first, then Q)
// as CS16, or widened, converted and scaled as CF32. The unit's record `V`
// supplies the loads and transposition, the swap and the widening of 16-bit
// values to 32; the conversion, the scaling and the stores are written here
// once. What is left of a count goes to the plain code. Everything here has
// internal linkage (see samples_paths.h for why).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/vector_types.h"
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

// One channel's pairs, halves swapped, as they stand.
template <class V>
inline __attribute__((always_inline)) void store_cs16(int16_t *out, typename V::v x) {
  const auto s = V::swap(x);
  __builtin_memcpy(out, &s, sizeof s);
}

// One channel's pairs, halves swapped, each 16-bit value sign-extended,
// converted to single and scaled: the low half's values, then the high half's.
template <class V>
inline __attribute__((always_inline)) void store_cf32(float *out, typename V::v x) {
  using lanes = vectors<sizeof(typename V::v)>;
  using f = typename lanes::f;
  using i = typename lanes::i;
  constexpr size_t n = sizeof(f) / sizeof(float);
  const f scale = every_lane<f>(cf32_scale, std::make_index_sequence<n>());
  const auto s = V::swap(x);
  const f lo = __builtin_convertvector(i(V::widen_lo(s)), f) * scale;
  const f hi = __builtin_convertvector(i(V::widen_hi(s)), f) * scale;
  __builtin_memcpy(out, &lo, sizeof lo);
  __builtin_memcpy(out + n, &hi, sizeof hi);
}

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
        store_cs16<V>(static_cast<int16_t *>(buffs[j]) + at, c[chans[j]]);
      else
        store_cf32<V>(static_cast<float *>(buffs[j]) + at, c[chans[j]]);
    }
  }
  if (k < count)
    (F == pairs_as::cs16 ? vzsoapy::samples_cs16_plain : vzsoapy::samples_cf32_plain)(
        frame, first + k, count - k, chans, nchan, buffs, offset + size_t(k));
}

}  // namespace

// The two entry points of one instruction-set unit (samples_paths.h), over its
// record V.
#define VZ_SAMPLES_VECTOR_PATH(isa, V)                                                              \
  namespace vzsoapy {                                                                               \
  void samples_cs16_##isa(const uint16_t *frame, int first, int count, const int *chans, int nchan, \
                          void *const *buffs, size_t offset) {                                      \
    samples_body<V, pairs_as::cs16>(frame, first, count, chans, nchan, buffs, offset);              \
  }                                                                                                 \
  void samples_cf32_##isa(const uint16_t *frame, int first, int count, const int *chans, int nchan, \
                          void *const *buffs, size_t offset) {                                      \
    samples_body<V, pairs_as::cf32>(frame, first, count, chans, nchan, buffs, offset);              \
  }                                                                                                 \
  }
