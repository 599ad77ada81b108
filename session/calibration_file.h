// SPDX-License-Identifier: MIT
// The calibration file of both programs on disk: --calibration FILE read and
// checked before anything is opened, --calibrate FILE written whole or not
// at all, and the lines each program says once about a calibration and an
// array. Nothing here prints: each returns its line for the caller to print.
#pragma once

#include <cstddef>

#include "dsp/coherence.h"

// Reads and checks FILE; false with one line in `message` (no newline):
// "PROGRAM: --calibration FILE: REASON" for a file that cannot be read, is no
// calibration file, or is one for another number of channels.
bool calibration_load(const char *program, const char *path, calibration &out, char *message, size_t size);

// Writes FILE through a temporary file beside it, renamed over it once
// whole, so that an old calibration stays until a new one replaces it;
// false with one line in `message`.
bool calibration_save(const char *program, const char *path, const calibration &cal, char *message,
                      size_t size);

// The line said once when a calibration is used with the centre frequency
// more than calibration_far_hz from the one it was measured at; false (and
// no line) when it is not that far.
bool calibration_far_line(const char *program, const calibration &cal, double centre_hz, char *line,
                          size_t size);

// The line said once when --array is used without --calibration.
void array_uncorrected_line(const char *program, char *line, size_t size);
