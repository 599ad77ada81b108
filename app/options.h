// SPDX-License-Identifier: MIT
// virazodi's command line: its options record, its table of rows (the
// stream's, its views', the channels together's) and the parser over it;
// pure (argv in, the record and a verdict out, nothing printed or opened).
//
// Run with no arguments, the program behaves as it always has: every field
// keeps its default.
#pragma once

#include <cstddef>

#include "session/options.h"

inline constexpr char display_program[] = "virazodi";  // as its lines name it

struct display_options {
  const char *serial = nullptr;       // -d: the bridge's USB serial number; null: the first on the bus
  int transfers = pool_size;          // -p: transfers in flight
  int transfer_size = packet_size;    // -s: bytes per transfer
  bool average = false;               // -a: averaged spectra
  bool hold = false;                  // -H: peak hold
  bool marker = false;                // -m: peak marker
  bool waterfall = false;             // -W: waterfalls under the panels
  bool relations = false;             // -R: phase strips of channels 2-4 against channel 1
  const char *calibration = nullptr;  // --calibration: the receivers' offsets, applied
  bool array = false;                 // --array: the four antennas are a circle
  double array_radius_m = 0;          // its radius
  double array_angle_deg = 0;         // the direction of antenna 1, clockwise
};

// Parses argv[1 ...] (getopt_long, its scan state reset first, nothing printed).
parse_result parse_options(int argc, char *const argv[], display_options &out);

// The usage text, every line ending in a newline.
void display_usage_text(char *text, size_t size);
