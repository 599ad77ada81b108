// SPDX-License-Identifier: MIT
// Inside the signal-analysis module: which vector swap of big-endian words
// the frame parser's fast path gets on the processor the code is compiled
// for. Each is `unpack_swap_words_vec(dst, src, n)`: the first words of n
// big-endian words at src (any alignment) into host order at dst; returns how
// many it did, the rest being the caller's.
#pragma once

#include <cstdint>

#if defined(__SSE2__) && (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
#include "dsp/unpack_swap_sse2.h"
#elif defined(__ARM_NEON) && (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
#include "dsp/unpack_swap_neon.h"
#else
inline int unpack_swap_words_vec(uint16_t *, const unsigned char *, int) { return 0; }
#endif
