// SPDX-License-Identifier: MIT
// The command lines of virazodi and virazodi-link: one parser for both, pure
// (argv in, a plain record and a verdict out, nothing printed or opened), so
// that each program decides what to print and a test can call it directly.
//
// Run with no arguments, each program behaves as it always has: every field
// keeps its default.
#pragma once

#include <cstddef>

#include "session/command_line.h"
#include "usb/contract.h"

// Which program is parsing; an option belongs to one or both.
enum class program_id { display, link };

struct options {
  const char *serial = nullptr;       // -d: the bridge's USB serial number; null: the first on the bus
  bool list = false;                  // -l (link): list the bridges and end
  bool no_config = false;             // -n (link): the FPGA is already configured
  double seconds = 0;                 // -t (link): stop after this long; 0: until a signal
  const char *capture = nullptr;      // -w (link): the capture file, "-" for standard output
  int transfers = pool_size;          // -p: transfers in flight
  int transfer_size = packet_size;    // -s: bytes per transfer
  const char *sigmf = nullptr;        // --sigmf (link): the SigMF recording's base name
  const char *convert = nullptr;      // --convert (link): a capture file to turn into the recording
  double rate = sample_rate_nominal;  // --rate (link): the sample rate the recording states
  bool replace = false;               // --replace (link): an earlier recording's files are replaced
  bool tune = false;                  // -f (link): tune before streaming
  double frequency = 0;               // -f: Hz, 0 ... 32 MHz
  bool average = false;               // -a: averaged spectra
  bool hold = false;                  // -H: peak hold
  bool marker = false;                // -m: peak marker
  bool waterfall = false;             // -W: waterfalls under the panels
  bool relations = false;             // -R: phase strips of channels 2-4 against channel 1
  const char *calibration = nullptr;  // --calibration: the receivers' offsets, applied
  bool array = false;                 // --array: the four antennas are a circle
  double array_radius_m = 0;          // its radius
  double array_angle_deg = 0;         // the direction of antenna 1, clockwise
  const char *calibrate = nullptr;    // --calibrate (link): measure the receivers' offsets into this file
  bool bearings = false;              // --bearings (link): a line per signal once a second
};

// The rows every front end of the stream may take as its own, as the
// programs take them: -d SERIAL, -p N, -s BYTES. A front end puts them in
// its table beside its own rows, and hands each option given to
// store_stream_option first: true, stored; false with r refused (in
// `program`'s name), a value they cannot take; false with r untouched, none
// of them.
extern const std::span<const option_row> stream_option_rows;
struct stream_choice {
  const char **serial;  // null: the first bridge on the bus
  int *transfers;       // pool_size by default
  int *transfer_size;   // packet_size by default
};
bool store_stream_option(const char *program, int id, const char *arg, const stream_choice &out,
                         parse_result &r);

// Parses argv[1 ...]. Uses getopt_long, whose global scan state it resets
// first, and which it keeps from printing anything.
parse_result parse_options(program_id program, int argc, char *const argv[], options &out);

// The program's name as its lines use it ("virazodi", "virazodi-link").
const char *program_name(program_id program);

// "virazodi 0.1.0": the project's version.
void version_text(program_id program, char *text, size_t size);

// The usage text, every line ending in a newline.
void usage_text(program_id program, char *text, size_t size);

// What main does with a verdict other than run: prints it and gives the exit
// status (0 or 2); -1 for run.
int report_parse(program_id program, const parse_result &result);
