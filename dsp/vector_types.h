// SPDX-License-Identifier: MIT
// The compiler's own vector types (GCC and clang), by width in bytes, for the
// vector units of the signal analysis and of the SoapySDR module's samples:
// written with them, operators on vectors give the instructions of the
// instruction set a unit is compiled for. Everything here has internal
// linkage (dsp/fft_paths.h says why).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace {

// The vector types of one width in bytes. GCC drops a vector_size that
// depends on a template parameter, so each width is spelled out here.
template <size_t bytes>
struct vectors;
#define VZ_VECTORS(bytes)                                                                 \
  template <>                                                                             \
  struct vectors<bytes> {                                                                 \
    typedef float f __attribute__((vector_size(bytes)));                                  \
    typedef float f_unaligned __attribute__((vector_size(bytes), aligned(4), may_alias)); \
    typedef int32_t i __attribute__((vector_size(bytes)));                                \
    typedef uint32_t u __attribute__((vector_size(bytes)));                               \
    typedef double d __attribute__((vector_size(bytes)));                                 \
    typedef int64_t bits64 __attribute__((vector_size(bytes)));                           \
  };
VZ_VECTORS(8)
VZ_VECTORS(16)
VZ_VECTORS(32)
VZ_VECTORS(64)
#undef VZ_VECTORS

// A vector of type V with every lane v.
template <class V, class T, size_t... k>
inline __attribute__((always_inline)) V every_lane(T v, std::index_sequence<k...>) {
  return V{((void)k, v)...};
}

}  // namespace
