// SPDX-License-Identifier: MIT
// Signal analysis, pure computation: the process-wide DSP tables, the FFTs,
// the windows, the frame counter check and the four-channel spectra. The
// display program's frame path (`paket`, `unpack`, `malaj_fft`) is in
// dsp/frame_path.h; the literal references and the choice of code path that
// tests and benchmarks compare are in dsp/compare.h.
#pragma once

#include <cstdint>

#include "usb/contract.h"

inline constexpr int fft_capacity = 512;

extern int nfft;  // 512, never changed
extern float wr[fft_capacity];
extern float wi[fft_capacity];
extern uint32_t bi[fft_capacity];
extern float wind[fft_capacity];
extern float xr[fft_capacity], xi[fft_capacity];
extern float yr[fft_capacity], yi[fft_capacity];

void fftmojprip_f(uint32_t n, float *wr, float *wi, uint32_t *bi);
void fft_f(uint32_t n, float *re, float *im, const float *wr, const float *wi, const uint32_t *bi);
void pripwin(int n, float *w, unsigned int type, float amplitude);

// Every operation takes n only as a power of two from 2 to fft_capacity;
// any other n is reported in one line on standard output and the operation
// does nothing. `who` names the operation in that line.
bool fft_length_ok(const char *who, long n);

// Fixed point, caller-supplied tables.
void fftmojprip(int n, int32_t *c, int32_t *s, int32_t *rev);
void fft(int n, int32_t *re, int32_t *im, const int32_t *c, const int32_t *s, const int32_t *rev);

// The pure part of malaj_fft, for tests and benchmarks.
// Where a channel's words lie in a frame (word index of sample 0; sample k is
// 8k further on). Channel c is drawn in panel c of the screen layout.
struct channel_layout {
  int imag_word, real_word;
};
extern const channel_layout channel_table[4];
// Counter check and decimation of one frame with the given state: returns the
// number of frames missing before this one (0 for none) and tells whether the
// frame is to be analysed (one in 101).
int frame_check(uint16_t word0, int &oldcnt, unsigned int &presk, bool &analyse);
// nfft x 32678 x sqrt(2): the level that reads 0 dB (23661400 for 512).
float full_scale_reference(int n);
// Levels in dB of n bins: 20 log10(1.3 |X| / full scale), -300 where |X| = 0.
// level_db is bit-identical to level_db_literal, which uses hypotf and log10.
void level_db(const float *re, const float *im, float *db, int n);
// Channel c (0 ... 3) of a frame: windowed samples into re/im, then transformed
// in place, then its levels into db (nfft entries each).
void window_channel(const uint16_t *frame, int channel, float *re, float *im);
void channel_db(const uint16_t *frame, int channel, float *re, float *im, float *db);
