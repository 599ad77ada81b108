// SPDX-License-Identifier: MIT
// The two 16-colour palettes and the conversion of colour fractions into
// pixel values. No colour is allocated from the server: the pixel layout
// follows from the screen depth alone.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "display/display.h"

namespace {

struct rgb {
  float r, g, b;
};

// The running system's palette: black, four blues, blue-teal-green, green to
// yellow and red, two pinks, white.
constexpr rgb palete[16] = {
    {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.25f}, {0.0f, 0.0f, 0.5f},  {0.0f, 0.0f, 0.75f},
    {0.0f, 0.0f, 1.0f}, {0.0f, 0.25f, 1.0f}, {0.0f, 0.5f, 0.5f},  {0.0f, 0.75f, 0.25f},
    {0.0f, 1.0f, 0.0f}, {0.75f, 1.0f, 0.0f}, {1.0f, 1.0f, 0.0f},  {1.0f, 0.5f, 0.0f},
    {1.0f, 0.0f, 0.0f}, {1.0f, 0.25f, 0.5f}, {1.0f, 0.5f, 0.75f}, {1.0f, 1.0f, 1.0f},
};

// A weather-map scale from blue through green and yellow to red and purple.
constexpr rgb meteo[16] = {
    {0.0f, 0.0f, 0.0f},   {0.21f, 0.43f, 0.98f}, {0.21f, 0.6f, 0.99f},  {0.22f, 0.76f, 0.96f},
    {0.2f, 0.9f, 1.0f},   {0.19f, 0.84f, 0.55f}, {0.2f, 0.93f, 0.17f},  {0.55f, 0.99f, 0.21f},
    {0.78f, 0.99f, 0.2f}, {0.97f, 0.98f, 0.23f}, {1.0f, 0.8f, 0.21f},   {0.96f, 0.64f, 0.22f},
    {1.0f, 0.39f, 0.24f}, {0.85f, 0.17f, 0.18f}, {0.68f, 0.16f, 0.16f}, {0.84f, 0.15f, 0.79f},
};

void lookup(const rgb (&table)[16], int n, float *r, float *g, float *b) {
  if (n < 0 || n > 15) {
    printf("\nOnly 16 colors in palette!! n=%d\n", n);
    return;
  }
  *r = table[n].r;
  *g = table[n].g;
  *b = table[n].b;
}

// The stored pixel: truncated toward zero and taken modulo 2^32, as a
// component outside 0 ... 1 may push the sum below zero or past the top.
uint32_t store(float v) {
  if (!(v > -9.0e18f && v < 9.0e18f)) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(v));
}

}  // namespace

void barva_palete(int n, float *r, float *g, float *b) { lookup(palete, n, r, g, b); }

void meteo_paleta16(int n, float *r, float *g, float *b) { lookup(meteo, n, r, g, b); }

// Each term is added to the pixel stored so far, in single precision, so a
// component above 1 runs into its neighbour's bits rather than being masked.
// rintf rounds halves to even in the default rounding mode.
void int_barva(int depth, uint32_t *pixel, float r, float g, float b) {
  float rs, gs, bs, rm, gm;
  if (depth == 16) {
    rs = 31.0f, gs = 63.0f, bs = 31.0f, rm = 2048.0f, gm = 32.0f;
  } else if (depth == 24) {
    rs = 255.0f, gs = 255.0f, bs = 255.0f, rm = 65536.0f, gm = 256.0f;
  } else {
    printf("\nunknown bit depth %d", depth);
    return;
  }
  *pixel = store(rm * rintf(rs * r));
  *pixel = store(static_cast<float>(*pixel) + gm * rintf(gs * g));
  *pixel = store(static_cast<float>(*pixel) + rintf(bs * b));
}
