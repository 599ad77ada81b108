// SPDX-License-Identifier: MIT
// virazodi's command line: its rows, their store and its usage text.
#include "app/options.h"

static_assert(display_options{}.transfers == pool_size && display_options{}.transfer_size == packet_size);

namespace {

// One row per option, in the order of the usage text. A new option is a row
// here and a case in store().
constexpr option_row display_rows[] = {
    device_row,
    transfers_row,
    size_row,
    {'a', "average", nullptr,
     "draw the mean power of every frame since the last drawing\n(default: one frame in 101)"},
    {'H', "hold", nullptr, "add a peak-hold trace (red); the key h clears it"},
    {'m', "marker", nullptr, "show the strongest bin's frequency and level"},
    {'W', "waterfall", nullptr, "add a waterfall under each panel (window 1000 x 976)"},
    {'R', "relations", nullptr,
     "add under panels 2-4 the phase against channel 1 of each\ncoherent bin (window 1000 x 846; with -W "
     "1000 x 976)"},
    calibration_row,
    array_row,
    help_row,
    version_row,
};

// The options that only switch something on.
constexpr switch_row<display_options> switch_table[] = {{'a', &display_options::average},
                                                        {'H', &display_options::hold},
                                                        {'m', &display_options::marker},
                                                        {'W', &display_options::waterfall},
                                                        {'R', &display_options::relations}};

// Stores one option's value; false (with the message or verdict) ends the parse.
bool store(int id, const char *arg, void *user, parse_result &r) {
  auto &out = *static_cast<display_options *>(user);
  if (store_shared_option(display_program, id, arg, out, r)) return true;
  if (r.verdict != parse_verdict::run) return false;
  return store_switch<display_options>(switch_table, id, out) || store_asked(id, r);
}

}  // namespace

parse_result parse_options(int argc, char *const argv[], display_options &out) {
  return parse_command_line(command_line{display_program, display_rows, store, &out}, argc, argv);
}

void display_usage_text(char *text, size_t size) {
  command_usage(display_program, display_rows,
                "Spectrum display and controller of the four-channel receiver: loads the\n"
                "FPGA from ./tebo_4c.bin, streams its samples and shows their spectra.\n"
                "Exit status 2: a bad command line or --calibration file (one line on\n"
                "standard error; nothing is opened).\n",
                text, size);
}
