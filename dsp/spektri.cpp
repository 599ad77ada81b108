// SPDX-License-Identifier: MIT
// The computation behind the four spectrum panels, free of any drawing: the
// frame counter check and decimation, a channel's windowed samples, and the
// levels in dB of a transformed channel.
#include <cmath>

#include "dsp/compare.h"
#include "dsp/dsp.h"
#include "dsp/fft_paths.h"

// Turns one channel of a frame into levels in dB: its samples are windowed into re and im,
// transformed in place, and the results scaled against full scale. Vector code takes the leading
// elements where the target has it, and scalar loops finish the rest. The window and transform
// tables are shared globals and must already fit nfft.
const channel_layout channel_table[4] = {{frame_imag_word(0), frame_real_word(0)},
                                         {frame_imag_word(1), frame_real_word(1)},
                                         {frame_imag_word(2), frame_real_word(2)},
                                         {frame_imag_word(3), frame_real_word(3)}};

// The masked difference survives the counter's wrap: from 5 to 8 it is 3, so 2 frames were missed;
// a repeated count gives 0. From presk 0, 100 calls are skipped and the 101st is analysed.
int frame_check(uint16_t word0, int &oldcnt, unsigned int &presk, bool &analyse) {
  const int c = word0 & frame_counter_mask;
  const int d = (c - oldcnt) & frame_counter_mask;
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
  // Zero, or a NaN, fails this test and gets -300, keeping the logarithm's minus infinity out.
  if (mag > 0) return ratio_db_bin(mag / full_scale);
  return -300.0f;
}

void level_db_literal(const float *re, const float *im, float *db, int n) {
  const float fs = full_scale_reference(n);
  for (int k = 0; k < n; k++) db[k] = level_db_bin(re[k], im[k], fs);
}

void level_db(const float *re, const float *im, float *db, int n) {
  const float fs = full_scale_reference(n);
  const dsp_vector_path *path = dsp_vector_path_current();
  if (path == nullptr) {
    level_db_literal(re, im, db, n);
    return;
  }
  // With 10 bins and 4 lanes, 8 go to the vector code; a negative n must not reach the unsigned
  // cast.
  const int whole = n <= 0 ? 0 : n - n % int(path->level_lanes);
  path->level(re, im, db, uint32_t(whole), fs);
  for (int k = whole; k < n; k++) db[k] = level_db_bin(re[k], im[k], fs);
}

void window_channel(const uint16_t *frame, int channel, float *re, float *im) {
  const channel_layout &ch = channel_table[channel];
  // The x86 version reads both words as one pair, so the real word must directly follow the
  // imaginary one.
  for (int k = window_channel_target(frame + ch.imag_word, wind, re, im, nfft); k < nfft; k++) {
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
