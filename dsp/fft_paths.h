// SPDX-License-Identifier: MIT
// Inside the signal-analysis module: the vector code paths of the transform
// and of the level computation, one translation unit per instruction set, and
// the list of them that the target's own unit (target_x86.cpp,
// target_aarch64.cpp, target_generic.cpp) offers to the dispatch. Only the
// units of the target's processor family are built.
//
// The AVX2 and AVX-512 units are compiled for their instruction set (never
// -march=native; no fused multiply-add) and are only entered after the
// processor has been asked; they therefore use no
// inline function or template with external linkage, whose one surviving copy
// the linker could otherwise hand to code running on a processor without AVX2.
#pragma once

#include <cstdint>
#include <span>

#include "dsp/compare.h"
#include "dsp/dsp.h"

// Per-stage contiguous twiddle factors for one transform length, made when the
// tables are prepared: the stage with half-span L reads W(m * n / (2L)) for
// m = 0 ... L-1 from entries [L, 2L) of `cr` and `ci`. `wr`, `wi`, `bi` are the
// tables they were made from; the vector paths run only on exactly those.
struct fft_stage_twiddles {
  uint32_t n = 0;
  const float *wr = nullptr;
  const float *wi = nullptr;
  const uint32_t *bi = nullptr;
  alignas(64) float cr[1024];
  alignas(64) float ci[1024];
};

// Smallest n each vector path takes: the first pass views the data as a
// (lanes x n/lanes) matrix and needs at least as many columns as lanes.
inline constexpr uint32_t fft_sse2_min_n = 16;
inline constexpr uint32_t fft_avx2_min_n = 64;
inline constexpr uint32_t fft_avx512_min_n = 256;
inline constexpr uint32_t fft_neon_min_n = 16;

void fft_f_sse2(uint32_t n, float *re, float *im, const uint32_t *bi, const fft_stage_twiddles &tw);
void fft_f_avx2(uint32_t n, float *re, float *im, const uint32_t *bi, const fft_stage_twiddles &tw);
void fft_f_avx512(uint32_t n, float *re, float *im, const uint32_t *bi, const fft_stage_twiddles &tw);
void fft_f_neon(uint32_t n, float *re, float *im, const uint32_t *bi, const fft_stage_twiddles &tw);

// Levels in dB of n bins (n a multiple of 4, for AVX2 and AVX-512 of 8); `full_scale`
// as in level_db.
void level_db_sse2(const float *re, const float *im, float *db, uint32_t n, float full_scale);
void level_db_avx2(const float *re, const float *im, float *db, uint32_t n, float full_scale);
void level_db_avx512(const float *re, const float *im, float *db, uint32_t n, float full_scale);
void level_db_neon(const float *re, const float *im, float *db, uint32_t n, float full_scale);

// 20 log10 of n ratios (n a multiple of 4, for AVX2 and AVX-512 of 8), as ratio_db_bin
// gives them: the logarithm of the vector level paths, exposed for an
// exhaustive test.
void ratio_db_sse2(const float *ratio, float *db, uint32_t n);
void ratio_db_avx2(const float *ratio, float *db, uint32_t n);
void ratio_db_avx512(const float *ratio, float *db, uint32_t n);
void ratio_db_neon(const float *ratio, float *db, uint32_t n);
float ratio_db_bin(float ratio);

// One bin by the literal rule (hypotf, log10 in double); the vector paths fall
// back to it for every lane they cannot decide exactly.
float level_db_bin(float re, float im, float full_scale);

// One vector path as the dispatch sees it.
struct dsp_vector_path {
  dsp_path path;
  uint32_t fft_min_n;  // shorter transforms go to the path before it, or the literal code
  void (*fft)(uint32_t n, float *re, float *im, const uint32_t *bi, const fft_stage_twiddles &tw);
  uint32_t level_lanes;  // level and ratio take multiples of it
  void (*level)(const float *re, const float *im, float *db, uint32_t n, float full_scale);
  void (*ratio)(const float *ratio, float *db, uint32_t n);
};

// The vector paths that this build and this processor offer, in rising order
// of preference (empty where there are none); the same span on every call.
std::span<const dsp_vector_path> dsp_target_paths();
// The vector path now in use, or null for the literal code.
const dsp_vector_path *dsp_vector_path_current();

// Windowing of the first samples of a channel with the target's vector
// instructions, where it has a layout for it: `pair` points to the channel's
// imaginary word of sample 0 (its real word follows; sample k is 8k words
// further on). Writes re[k] and im[k] exactly as the scalar rule would, for
// k below the count it returns (0 where the target has no such layout); the
// caller does the rest.
int window_channel_target(const uint16_t *pair, const float *w, float *re, float *im, int n);
