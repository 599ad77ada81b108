// SPDX-License-Identifier: MIT
// virazodi-link's command line: its options record, its table of rows (the
// stream's, its own, the channels together's), the parser over it and the
// combinations it refuses; pure (argv in, the record and a verdict out,
// nothing printed or opened).
//
// Run with no arguments, the program behaves as it always has: every field
// keeps its default.
#pragma once

#include <cstddef>

#include "session/options.h"

inline constexpr char link_program[] = "virazodi-link";  // as its lines name it

struct link_options {
  const char *serial = nullptr;       // -d: the bridge's USB serial number; null: the first on the bus
  bool list = false;                  // -l: list the bridges and end
  bool no_config = false;             // -n: the FPGA is already configured
  double seconds = 0;                 // -t: stop after this long; 0: until a signal
  const char *capture = nullptr;      // -w: the capture file, "-" for standard output
  int transfers = pool_size;          // -p: transfers in flight
  int transfer_size = packet_size;    // -s: bytes per transfer
  const char *sigmf = nullptr;        // --sigmf: the SigMF recording's base name
  const char *convert = nullptr;      // --convert: a capture file to turn into the recording
  double rate = sample_rate_nominal;  // --rate: the sample rate the recording states
  bool replace = false;               // --replace: an earlier recording's files are replaced
  bool tune = false;                  // -f: tune before streaming
  double frequency = 0;               // -f: Hz, 0 ... 32 MHz
  const char *calibration = nullptr;  // --calibration: the receivers' offsets, applied
  bool array = false;                 // --array: the four antennas are a circle
  double array_radius_m = 0;          // its radius
  double array_angle_deg = 0;         // the direction of antenna 1, clockwise
  const char *calibrate = nullptr;    // --calibrate: measure the receivers' offsets into this file
  bool bearings = false;              // --bearings: a line per signal once a second
};

// Parses argv[1 ...] (getopt_long, its scan state reset first, nothing
// printed), then refuses the options that mean nothing together.
parse_result parse_options(int argc, char *const argv[], link_options &out);

// The usage text, every line ending in a newline.
void link_usage_text(char *text, size_t size);
