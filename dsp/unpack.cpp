// SPDX-License-Identifier: MIT
// The frame parser of the sample stream: called by the transfer completion
// handler for every completed bulk-in transfer, in completion order, whatever
// number of packets the transfer holds.
#include "dsp/unpack.h"

#include "display/draw.h"
#include "dsp/dsp.h"
#include "dsp/frame_path.h"

uint16_t paket[paket_words];

void unpack(unsigned char *buf, int len, tuning_state *tuning) {
  // stanje, dolzina and pkp: zero at start and never reset, so a frame may
  // begin in one transfer and end in any later one.
  static unpack_state st;
  unpack_packets(st, paket, buf, len, [tuning] {
    malaj_fft(paket);
    risi_frek(tuning);
  });
}
