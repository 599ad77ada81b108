// SPDX-License-Identifier: MIT
// Inside the module's computation: the samples of a frame written once over a
// small set of lane operations `V` that each instruction-set unit supplies.
// A sample instant is four 32-bit pairs, one per channel, each the imaginary
// word then the real one; as many instants as a vector holds pairs are loaded
// and transposed so that each vector holds one channel's pairs in order, and each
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

// Element k of the interleaving of a and b (__builtin_shufflevector's
// numbering: b's elements follow a's `n`) that takes, inside every 128-bit
// lane, elements alternately from a and b, from the lane's low half (half 0)
// or its high half (half 1): per lane, 32-bit a0 b0 a1 b1 or a2 b2 a3 b3,
// 64-bit a0 b0 or a1 b1.
constexpr int interleaved(size_t k, size_t n, size_t per_lane, int half) {
  return int((k % 2 ? n : 0) + k / per_lane * per_lane + k % per_lane / 2 + size_t(half) * per_lane / 2);
}

template <int half, class E, size_t... k>
inline __attribute__((always_inline)) E interleave(E a, E b, std::index_sequence<k...>) {
  constexpr size_t n = sizeof...(k), per_lane = 16 / (sizeof(E) / n);
  return __builtin_shufflevector(a, b, interleaved(k, n, per_lane, half)...);
}

// Four instants' channel pairs (a_t holds instant t's four pairs in every
// 128-bit lane) turned, lane by lane, into four channels' pairs (c[j] holds
// channel j of instants 0 ... 3): a 4 x 4 transposition of 32-bit elements,
// one step of 32-bit and one of 64-bit interleavings.
template <class v>
inline __attribute__((always_inline)) void transpose_pairs(v a0, v a1, v a2, v a3, v *c) {
  using u32 = typename vectors<sizeof(v)>::u;
  using u64 = typename vectors<sizeof(v)>::bits64;
  constexpr auto n32 = std::make_index_sequence<sizeof(v) / 4>();
  constexpr auto n64 = std::make_index_sequence<sizeof(v) / 8>();
  const u64 t0 = u64(interleave<0>(u32(a0), u32(a1), n32)), t1 = u64(interleave<0>(u32(a2), u32(a3), n32));
  const u64 t2 = u64(interleave<1>(u32(a0), u32(a1), n32)), t3 = u64(interleave<1>(u32(a2), u32(a3), n32));
  c[0] = v(interleave<0>(t0, t1, n64));
  c[1] = v(interleave<1>(t0, t1, n64));
  c[2] = v(interleave<0>(t2, t3, n64));
  c[3] = v(interleave<1>(t2, t3, n64));
}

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
  constexpr int instants = sizeof(typename V::v) / 4;  // one channel's pairs per vector
  int k = 0;
  typename V::v c[frame_channels];
  for (; k + instants <= count; k += instants) {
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
