// SPDX-License-Identifier: MIT
// What a build for a processor without a vector path of its own offers the
// dispatch: nothing, so the transform, the levels and the windowing all run
// the literal code.
#include "dsp/fft_paths.h"

std::span<const dsp_vector_path> dsp_target_paths() { return {}; }

int window_channel_target(const uint16_t *, const float *, float *, float *, int) { return 0; }
