// SPDX-License-Identifier: MIT
// What an aarch64 build offers the dispatch: NEON, which every aarch64
// processor has, so no question is put to the processor. The windowing runs
// the scalar code, which the compiler vectorises as it sees fit (one exact
// conversion and one product per value, nothing to reorder).
#include "dsp/fft_paths.h"

std::span<const dsp_vector_path> dsp_target_paths() {
  static const dsp_vector_path neon[] = {
      {dsp_path::neon, fft_neon_min_n, fft_f_neon, 4, level_db_neon, ratio_db_neon},
  };
  return neon;
}

int window_channel_target(const uint16_t *, const float *, float *, float *, int) { return 0; }
