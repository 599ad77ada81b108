// SPDX-License-Identifier: MIT
// The calibration file of both programs on disk, as text: --calibration FILE
// read whole before anything is opened, --calibrate FILE written whole or
// not at all, and the lines each program says once about a calibration and
// an array. What the text means is dsp/coherence.h's (calibration_parse,
// calibration_format). Nothing here prints: each returns its line for the
// caller to print.
#pragma once

#include <cstddef>

// Reads FILE, a regular file of at most size - 1 bytes without a NUL, into
// text (NUL-terminated); false with one line in `message` (no newline):
// "PROGRAM: --calibration FILE: REASON".
bool calibration_file_read(const char *program, const char *path, char *text, size_t size, char *message,
                           size_t message_size);

// The line for a text that calibration_parse refused with `why`.
void calibration_file_refused(const char *program, const char *path, const char *why, char *message,
                              size_t message_size);

// Before a --calibrate run, before anything is opened: FILE may be written
// (its directory can be written, and a FILE that exists is replaced only
// when `replace`: --replace); false with one line in `message`.
bool calibration_file_check(const char *program, const char *path, bool replace, char *message,
                            size_t message_size);

// Writes `text` to FILE through a temporary file beside it (FILE.part),
// renamed over it once whole, so that an old calibration stays until a new
// one replaces it; false with one line in `message`.
bool calibration_file_write(const char *program, const char *path, const char *text, char *message,
                            size_t message_size);

// The line said once when a calibration measured at measured_hz is used with
// the receiver tuned more than far_hz from it; false (and no line) when it is
// not that far.
bool calibration_far_line(const char *program, double measured_hz, double centre_hz, double far_hz,
                          char *line, size_t size);

// The line said once when --array is used without --calibration.
void array_uncorrected_line(const char *program, char *line, size_t size);
