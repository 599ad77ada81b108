// SPDX-License-Identifier: MIT
// The display program's frame path: the stream's frames assembled into
// `paket`, each complete one analysed and drawn by `malaj_fft`, then the
// frequency labels redrawn. The only part of dsp/ that draws (through
// display/draw.h); the computation it runs is in dsp/dsp.h.
#pragma once

#include <cstdint>

#include "dsp/unpack.h"

struct tuning_state;

// Framing.
extern uint16_t paket[paket_words];
void unpack(unsigned char *buf, int len, tuning_state *tuning);

// Spectra of one frame.
void malaj_fft(uint16_t *frame);
