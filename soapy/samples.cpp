// SPDX-License-Identifier: MIT
// The samples of a frame into the caller's buffers: the frame's words, four
// channels per sample instant, each imaginary then real, to I/Q pairs of the
// chosen channels in the order the caller chose them, in each of the
// stream formats: the plain rule, and the choice among the vector paths
// (samples_kernel.h) that the processor offers.
#include "soapy/samples_paths.h"
#include "soapy/soapy.h"

#include <array>

namespace vzsoapy {

namespace {

// The I/Q pairs of the chosen channels, each word converted by `to`: the
// plain rule of every format.
template <class T, class To>
void pairs(const uint16_t *frame, int first, int count, const int *chans, int nchan, void *const *buffs,
           size_t offset, To to) {
  for (int j = 0; j < nchan; j++) {
    const int c = chans[j];
    T *out = static_cast<T *>(buffs[j]) + 2 * offset;
    for (int k = 0; k < count; k++) {
      out[2 * k] = to(frame[real_word(c, first + k)]);
      out[2 * k + 1] = to(frame[imag_word(c, first + k)]);
    }
  }
}

}  // namespace

void samples_cs16_plain(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                        void *const *buffs, size_t offset) {
  pairs<int16_t>(frame, first, count, chans, nchan, buffs, offset, [](uint16_t w) { return int16_t(w); });
}

void samples_cf32_plain(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                        void *const *buffs, size_t offset) {
  // A power of two: every 16-bit value divides exactly.
  constexpr float scale = 1.0f / 32768.0f;
  pairs<float>(frame, first, count, chans, nchan, buffs, offset,
               [](uint16_t w) { return float(int16_t(w)) * scale; });
}

std::span<const samples_path> samples_paths() {
  static const auto offered = [] {
    std::array<samples_path, 4> list{};
    size_t count = 0;
    list[count++] = {"plain", samples_cs16_plain, samples_cf32_plain};
#if defined(__x86_64__)
    list[count++] = {"sse2", samples_cs16_sse2, samples_cf32_sse2};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
      list[count++] = {"avx2", samples_cs16_avx2, samples_cf32_avx2};
      // Its CS16 is slower than AVX2's on the processors measured (a 64-byte
      // load of a frame's samples always spans two cache lines): CS16 keeps
      // AVX2 (docs/performance.md).
      if (__builtin_cpu_supports("avx512f"))
        list[count++] = {"avx512", samples_cs16_avx512, samples_cf32_avx512, false};
    }
#elif defined(__aarch64__)
    list[count++] = {"neon", samples_cs16_neon, samples_cf32_neon};
#endif
    return std::pair{list, count};
  }();
  return {offered.first.data(), offered.second};
}

namespace {

samples_fn best_cs16() {
  static const samples_fn best = [] {
    const auto paths = samples_paths();
    for (size_t i = paths.size(); i-- > 0;)
      if (paths[i].for_cs16) return paths[i].cs16;
    return paths[0].cs16;
  }();
  return best;
}

samples_fn best_cf32() {
  static const samples_fn best = samples_paths().back().cf32;
  return best;
}

}  // namespace

void samples_cs16(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                  void *const *buffs, size_t offset) {
  best_cs16()(frame, first, count, chans, nchan, buffs, offset);
}

void samples_cf32(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                  void *const *buffs, size_t offset) {
  best_cf32()(frame, first, count, chans, nchan, buffs, offset);
}

void samples_cs8(const uint16_t *frame, int first, int count, const int *chans, int nchan, void *const *buffs,
                 size_t offset) {
  pairs<int8_t>(frame, first, count, chans, nchan, buffs, offset, [](uint16_t w) { return int8_t(w >> 8); });
}

void samples_cf64(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                  void *const *buffs, size_t offset) {
  constexpr double scale = 1.0 / 32768.0;
  pairs<double>(frame, first, count, chans, nchan, buffs, offset,
                [](uint16_t w) { return double(int16_t(w)) * scale; });
}

samples_fn samples_for(sample_format format) {
  switch (format) {
    case sample_format::cs16:
      return samples_cs16;
    case sample_format::cf32:
      return samples_cf32;
    case sample_format::cs8:
      return samples_cs8;
    case sample_format::cf64:
      return samples_cf64;
  }
  return samples_cs16;
}

bool format_from_name(const std::string &name, sample_format *out) {
  // SoapySDR's names (SoapySDR/Formats.h), which this part of the module
  // does not include.
  static constexpr struct {
    const char *name;
    sample_format format;
  } names[] = {{"CS16", sample_format::cs16},
               {"CF32", sample_format::cf32},
               {"CS8", sample_format::cs8},
               {"CF64", sample_format::cf64}};
  for (const auto &n : names)
    if (name == n.name) {
      *out = n.format;
      return true;
    }
  return false;
}

}  // namespace vzsoapy
