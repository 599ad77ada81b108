// SPDX-License-Identifier: MIT
// The option rows that the front ends share, each with its store: the
// stream's (-d, -p, -s), the channels together's (--calibration, --array),
// help and version; and the texts and verdicts every program gives for its
// command line. Each program writes its own table (its own rows beside
// these) and its own store over its own record; the parser is
// session/command_line.h. Pure: nothing printed or opened but by
// report_parse, which says its lines through usb/console.h.
//
// Run with no arguments, each program behaves as it always has: every field
// keeps its default.
#pragma once

#include <cstddef>
#include <span>

#include "session/command_line.h"
#include "usb/contract.h"

// The ids of the shared rows that have a long name only.
inline constexpr int option_calibration = 4, option_array = 5;

// -d SERIAL, -p N, -s BYTES: the rows every front end of the stream may take
// as its own, as the programs take them.
inline constexpr option_row device_row{
    'd', "device", "SERIAL",
    "use the FT2232 whose USB serial number is SERIAL\n(default: the first FT2232 on the bus)"};
inline constexpr option_row transfers_row{'p', "transfers", "N",
                                          "keep N transfers in flight, 1 to 1024 (default 256)"};
inline constexpr option_row size_row{
    's', "size", "BYTES",
    "BYTES per transfer, a multiple of 512 up to 65536\n(default 512); the pool takes N x BYTES of memory"};
extern const std::span<const option_row> stream_option_rows;  // the three above

// --calibration FILE, --array GEOMETRY: the four receivers' offsets and the
// antennas' places, for a front end that looks at the channels together.
inline constexpr option_row calibration_row{
    option_calibration, "calibration", "FILE",
    "remove the receivers' phase and gain offsets measured\ninto FILE by virazodi-link --calibrate; a FILE "
    "that\ncannot be read, is no calibration or is one for another\nnumber of channels: one line, status 2"};
inline constexpr option_row array_row{
    option_array, "array", "GEOMETRY",
    "circle:R[:A]: the four antennas stand on a circle of\nradius R metres, antenna 1 at A degrees (default "
    "0),\n"
    "antenna c (c - 1) x 90 degrees clockwise from it; gives\nthe bearing of each clear, coherent signal; "
    "anything\nelse: one line, status 2"};

// -h, -V: not in the usage line.
inline constexpr option_row help_row{'h', "help", nullptr, "show this help and end", false};
inline constexpr option_row version_row{'V', "version", nullptr, "show the version and end", false};

// A front end hands each option given to a shared store first: true,
// stored; false with r refused (in `program`'s name), a value it cannot
// take; false with r untouched (verdict run, no message), none of its rows.
struct stream_choice {
  const char **serial;  // null: the first bridge on the bus
  int *transfers;       // pool_size by default
  int *transfer_size;   // packet_size by default
};
bool store_stream_option(const char *program, int id, const char *arg, const stream_choice &out,
                         parse_result &r);

struct array_choice {
  const char **calibration;  // null: none applied
  bool *array;               // false: no geometry given
  double *radius_m;          // the circle's radius
  double *angle_deg;         // the direction of antenna 1, clockwise
};
bool store_array_option(const char *program, int id, const char *arg, const array_choice &out,
                        parse_result &r);

// Both shared stores over a program's record, whose fields are named as
// the programs name them (serial, transfers, transfer_size, calibration,
// array, array_radius_m, array_angle_deg): as the two stores above.
template <class Record>
bool store_shared_option(const char *program, int id, const char *arg, Record &out, parse_result &r) {
  return store_stream_option(program, id, arg, stream_choice{&out.serial, &out.transfers, &out.transfer_size},
                             r) ||
         store_array_option(
             program, id, arg,
             array_choice{&out.calibration, &out.array, &out.array_radius_m, &out.array_angle_deg}, r);
}

// The rows that only switch something on, each a flag of the program's
// record: store_switch sets the flag of the row with this id; false, the
// record untouched, when no row has it.
template <class Record>
struct switch_row {
  int id;
  bool Record::*flag;
};
template <class Record>
bool store_switch(std::span<const switch_row<Record>> rows, int id, Record &out) {
  for (const switch_row<Record> &s : rows) {
    if (s.id == id) {
      out.*s.flag = true;
      return true;
    }
  }
  return false;
}

// The end of a store that took a value: true when refusal is null (the
// value is stored); else false with r refused ("PROGRAM: REFUSAL 'ARG'").
bool option_stored(const char *program, const char *refusal, const char *arg, parse_result &r);

// -h and -V: false with the verdict help or version (the parse ends);
// true, untouched, for any other id.
bool store_asked(int id, parse_result &r);

// The values the programs' own rows take: any text but the empty one; the
// whole of arg as a finite number.
bool option_text(const char *arg, const char **out);
bool option_number(const char *arg, double *out);

// "virazodi 0.1.0": the program's name and the project's version.
void version_text(const char *program, char *text, size_t size);

// What main does with a verdict other than run: prints it (usage writes the
// program's usage text) and gives the exit status (0 or 2); -1 for run.
using usage_writer = void (*)(char *text, size_t size);
int report_parse(const char *program, usage_writer usage, const parse_result &result);
