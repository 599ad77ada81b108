// Signal analysis: the frame parser, the four-channel spectra, the FFTs and
// their process-wide tables.
#pragma once

#include <cstdint>

struct tuning_state;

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

// Fixed point, caller-supplied tables.
void fftmojprip(int n, int32_t *c, int32_t *s, int32_t *rev);
void fft(int n, int32_t *re, int32_t *im, const int32_t *c, const int32_t *s, const int32_t *rev);

// Framing.
inline constexpr int paket_words = 65536;
extern uint16_t paket[paket_words];
void unpack(unsigned char *buf, int len, tuning_state *tuning);

// Spectra of one frame.
inline constexpr int frame_words = 4099;  // 3 header words + 8 per sample instant
void malaj_fft(uint16_t *frame);
