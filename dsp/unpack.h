// SPDX-License-Identifier: MIT
// The frame parser's pure core: cuts the sample stream into frames and
// assembles their words, with no I/O. `unpack` (dsp/unpack.cpp) binds it to the
// process-wide `paket` and to the consumers of a complete frame; tests, the
// benchmark and the fuzzer bind it to their own buffers and consumers.
//
// Stream format: 0xAA 0x55, a big-endian word count N (1 ... 65535), then N
// big-endian words. The bridge heads every 512-byte bulk packet with two
// status bytes, which are never part of the stream; a transfer holds one
// packet or several.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "dsp/unpack_swap.h"
#include "usb/contract.h"

// The words buffer a parser fills: a frame's count is at most 65535 words.
inline constexpr int paket_words = 65536;

// The parser's state, carried from transfer to transfer for the whole run.
struct unpack_state {
  int stanje = 0;        // 0 first sync, 1 second sync, 2/3 count high/low, 4/5 word high/low
  int dolzina = 0;       // count being assembled; in the payload, words still to come
  unsigned int pkp = 0;  // index of the word being assembled
};

// One byte of the stream through the state machine. A complete frame calls
// `on_frame()` after the state is back at 0, so the consumer sees the finished
// frame and a parser that is hunting again. A count of 0 announces no words:
// the frame is dropped and the parser hunts again, which also keeps `pkp` and
// `dolzina` inside the buffer whatever the stream holds.
template <class OnFrame>
inline void unpack_step(unpack_state &st, uint16_t *words, unsigned int b, OnFrame &on_frame) {
  switch (st.stanje) {
    case 0:
      if (b == sync_first) st.stanje = 1;
      break;
    case 1:
      // A failed second sync byte is not looked at again as a first one.
      st.stanje = b == sync_second ? 2 : 0;
      break;
    case 2:
      st.dolzina = int(b * 256);
      st.stanje = 3;
      break;
    case 3:
      st.dolzina += int(b);
      st.pkp = 0;
      st.stanje = st.dolzina == 0 ? 0 : 4;
      break;
    case 4:
      words[st.pkp] = uint16_t(b << 8);
      st.stanje = 5;
      break;
    case 5:
      words[st.pkp] = uint16_t(words[st.pkp] + b);
      st.pkp++;
      st.dolzina--;
      if (st.dolzina == 0) {
        st.stanje = 0;
        on_frame();
      } else {
        st.stanje = 4;
      }
      break;
    default:
      break;
  }
}

// The reference: every data byte of the transfer through the state machine,
// one at a time.
template <class OnFrame>
void unpack_bytewise_core(unpack_state &st, uint16_t *words, const unsigned char *buf, int len,
                          OnFrame &&on_frame) {
  for (int i = status_bytes; i < len; i++) unpack_step(st, words, buf[i], on_frame);
}

// n big-endian words from src (any alignment) to host-order words at dst:
// the target's vector swap for the leading ones, where it has one.
inline void unpack_swap_words(uint16_t *dst, const unsigned char *src, int n) {
  for (int k = unpack_swap_words_vec(dst, src, n); k < n; k++)
    dst[k] = uint16_t(src[2 * k] << 8 | src[2 * k + 1]);
}

// The same state machine, with the two states that see nearly every byte taken
// in bulk: the hunt for the first sync byte is a memchr, and while a payload
// runs, all the whole words the transfer still holds are swapped into place at
// once. Leaves exactly the words, state and consumer calls of the reference
// for every way the stream is cut into transfers.
template <class OnFrame>
void unpack_core(unpack_state &st, uint16_t *words, const unsigned char *buf, int len, OnFrame &&on_frame) {
  int i = status_bytes;
  while (i < len) {
    if (st.stanje == 0) {
      const void *p = std::memchr(buf + i, sync_first, size_t(len - i));
      if (p == nullptr) return;
      i = int(static_cast<const unsigned char *>(p) - buf) + 1;
      st.stanje = 1;
    } else if (st.stanje == 4 && len - i >= 2) {
      const int n = std::min(st.dolzina, (len - i) / 2);
      unpack_swap_words(words + st.pkp, buf + i, n);
      st.pkp += unsigned(n);
      st.dolzina -= n;
      i += 2 * n;
      if (st.dolzina == 0) {
        st.stanje = 0;
        on_frame();
      }
    } else {
      unpack_step(st, words, buf[i], on_frame);
      i++;
    }
  }
}

// A transfer of one or more packets. Only its last packet can be short, since
// a short packet ends a transfer (so does a time-out, after whole packets);
// every 512 bytes therefore begin with a pair of status bytes. Each packet
// goes through unpack_core on its own: a transfer of one packet takes exactly
// the one-packet path, and a deep transfer parses as its packets would one
// transfer each.
template <class OnFrame>
void unpack_packets(unpack_state &st, uint16_t *words, const unsigned char *buf, int len,
                    OnFrame &&on_frame) {
  for (int at = 0; at < len; at += packet_size)
    unpack_core(st, words, buf + at, std::min(packet_size, len - at), on_frame);
}
