// SPDX-License-Identifier: MIT
// What the tests and benchmarks compare: the transform and the levels as
// written out, which the fast code equals bit for bit, and the code path in
// use, which they may pin.
#pragma once

#include <cstdint>
#include <span>

#include "dsp/dsp.h"

// The transform as written out (permutation, then the stages butterfly by
// butterfly): the reference that fft_f equals bit for bit.
void fft_f_literal(uint32_t n, float *re, float *im, const float *wr, const float *wi, const uint32_t *bi);

// Levels in dB as written out, with hypotf and log10: level_db equals it bit
// for bit.
void level_db_literal(const float *re, const float *im, float *db, int n);

// Code paths of the transform and of the levels in dB. The best one the
// processor offers is taken on first use; a test or benchmark may pin another
// to compare them (a path the build or the processor lacks is not taken: the
// best one is; the path in use is returned). fft_f takes a vector path only
// with tables made by fftmojprip_f (the very arrays, for the same n), else it
// runs the literal code. x86-64 builds hold the SSE2, AVX2 and AVX-512 paths,
// aarch64 builds the NEON one, others the literal code alone.
enum class dsp_path { literal, sse2, avx2, avx512, neon };
dsp_path dsp_path_best();
dsp_path dsp_path_current();
dsp_path dsp_select_path(dsp_path path);
// Every path this build and processor offer: the literal code first, the best last.
std::span<const dsp_path> dsp_paths_offered();
const char *dsp_path_name(dsp_path path);
