// The computation behind the four spectrum panels, free of any drawing: the
// frame counter check and decimation, a channel's windowed samples, and the
// levels in dB of a transformed channel.
#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "dsp/dsp.h"
#include "dsp/fft_paths.h"

const channel_layout channel_table[4] = {{3, 4}, {5, 6}, {7, 8}, {9, 10}};

int frame_check(uint16_t word0, int &oldcnt, unsigned int &presk, bool &analyse) {
  const int c = word0 & 0xFFF;
  const int d = (c - oldcnt) & 0xFFF;
  oldcnt = c;
  if (presk <= 99) {
    presk++;
    analyse = false;
  } else {
    presk = 0;
    analyse = true;
  }
  return d > 1 ? d - 1 : 0;
}

float full_scale_reference(int n) {
  // 32678, not 32768; the square root of 2 in single precision.
  return float(double(n) * 32678.0 * double(std::sqrt(2.0f)));
}

float ratio_db_bin(float ratio) { return float(std::log10(double(ratio)) * 20.0); }

float level_db_bin(float re, float im, float full_scale) {
  const float m = std::hypot(re, im);
  const float mag = float(double(m) * 1.3);
  if (mag > 0) return ratio_db_bin(mag / full_scale);
  return -300.0f;
}

void level_db_literal(const float *re, const float *im, float *db, int n) {
  const float fs = full_scale_reference(n);
  for (int k = 0; k < n; k++) db[k] = level_db_bin(re[k], im[k], fs);
}

void level_db(const float *re, const float *im, float *db, int n) {
  const float fs = full_scale_reference(n);
  const dsp_path path = dsp_path_current();
  const int whole = n <= 0 ? 0 : path == dsp_path::avx512 ? n & ~7 : n & ~3;
  switch (path) {
    case dsp_path::avx512:
      level_db_avx512(re, im, db, uint32_t(whole), fs);
      break;
    case dsp_path::avx2:
      level_db_avx2(re, im, db, uint32_t(whole), fs);
      break;
    case dsp_path::sse2:
      level_db_sse2(re, im, db, uint32_t(whole), fs);
      break;
    case dsp_path::literal:
      level_db_literal(re, im, db, n);
      return;
  }
  for (int k = whole; k < n; k++) db[k] = level_db_bin(re[k], im[k], fs);
}

namespace {

// Two adjacent words as the low 32 bits of a vector (any alignment).
inline __m128i load_pair(const uint16_t *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

}  // namespace

void window_channel(const uint16_t *frame, int channel, float *re, float *im) {
  const channel_layout &ch = channel_table[channel];
  // A channel's imaginary and real words of one sample instant are adjacent:
  // read them as one little-endian 32-bit pair (imaginary in the low half),
  // four instants at a time, and sign-extend each half. The conversions to
  // single are exact and the products the same as one at a time.
  const uint16_t *pair = frame + ch.imag_word;
  int k = 0;
  for (; k + 4 <= nfft; k += 4) {
    const __m128i v =
        _mm_unpacklo_epi64(_mm_unpacklo_epi32(load_pair(pair + 8 * k), load_pair(pair + 8 * k + 8)),
                           _mm_unpacklo_epi32(load_pair(pair + 8 * k + 16), load_pair(pair + 8 * k + 24)));
    const __m128 w = _mm_loadu_ps(wind + k);
    const __m128 real = _mm_cvtepi32_ps(_mm_srai_epi32(v, 16));
    const __m128 imag = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(v, 16), 16));
    _mm_storeu_ps(re + k, _mm_mul_ps(real, w));
    _mm_storeu_ps(im + k, _mm_mul_ps(imag, w));
  }
  for (; k < nfft; k++) {
    // Sample words are two's complement.
    re[k] = float(int16_t(frame[ch.real_word + 8 * k])) * wind[k];
    im[k] = float(int16_t(frame[ch.imag_word + 8 * k])) * wind[k];
  }
}

void channel_db(const uint16_t *frame, int channel, float *re, float *im, float *db) {
  window_channel(frame, channel, re, im);
  fft_f(uint32_t(nfft), re, im, wr, wi, bi);
  level_db(re, im, db, nfft);
}
