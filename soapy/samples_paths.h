// SPDX-License-Identifier: MIT
// Inside the module's computation: the vector paths of the samples of a
// frame, one translation unit per instruction set (samples_sse2.cpp,
// samples_avx2.cpp, samples_avx512.cpp, samples_neon.cpp), and the plain code
// they end with. The AVX2 and AVX-512 units are compiled for their
// instruction set and entered only after the processor has been asked; like
// the transform's units they use no inline function or template with
// external linkage.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vzsoapy {

// The plain code: the scalar rule, and the tail of every vector path.
void samples_cs16_plain(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                        void *const *buffs, size_t offset);
void samples_cf32_plain(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                        void *const *buffs, size_t offset);

#define VZ_SAMPLES_PATH(isa)                                                                        \
  void samples_cs16_##isa(const uint16_t *frame, int first, int count, const int *chans, int nchan, \
                          void *const *buffs, size_t offset);                                       \
  void samples_cf32_##isa(const uint16_t *frame, int first, int count, const int *chans, int nchan, \
                          void *const *buffs, size_t offset);
VZ_SAMPLES_PATH(sse2)
VZ_SAMPLES_PATH(avx2)
VZ_SAMPLES_PATH(avx512)
VZ_SAMPLES_PATH(neon)
#undef VZ_SAMPLES_PATH

}  // namespace vzsoapy
