// SPDX-License-Identifier: MIT
// virazodi-link's command line: its rows, their store, the combinations it
// refuses and its usage text.
#include "link/options.h"

#include "usb/contract.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <string_view>

static_assert(link_options{}.transfers == pool_size && link_options{}.transfer_size == packet_size);
static_assert(std::string_view(config_file) == "tebo_4c.bin" && freq_min == 0 && freq_max == 32000000.0,
              "the help and the messages give the bitstream's name and the range");

namespace {

// The ids of the rows with a long name only (beside the shared ones).
constexpr int opt_sigmf = 1, opt_rate = 2, opt_convert = 3, opt_calibrate = 6, opt_bearings = 7,
              opt_replace = 20;
static_assert(option_calibration == 4 && option_array == 5);

// One row per option, in the order of the usage text. A new option is a row
// here and a case in store().
constexpr option_row link_rows[] = {
    device_row,
    transfers_row,
    size_row,
    {'n', "no-config", nullptr, "do not load the FPGA: it is configured already"},
    {'t', "time", "SECONDS", "stop after SECONDS seconds (default: at Ctrl-C)"},
    {'w', "write", "FILE", "write the raw stream to FILE, - for standard output"},
    {'f', "frequency", "HZ",
     "tune the receiver to HZ, 0 to 32000000, before streaming\n(default: the receiver is not tuned)"},
    {opt_sigmf, "sigmf", "BASE",
     "write a SigMF recording: BASE.sigmf-collection and, for\neach channel K = 1 to 4, BASE-chK.sigmf-data "
     "and\n"
     "BASE-chK.sigmf-meta"},
    {opt_rate, "rate", "HZ",
     "the sample rate the SigMF files state (default 1000000):\nthe receiver does not report it"},
    {opt_replace, "replace", nullptr,
     "replace the files of an earlier capture, recording or\ncalibration (default: a file that exists is "
     "refused)"},
    {opt_convert, "convert", "FILE",
     "turn the capture FILE (-w) into the SigMF recording of\n--sigmf, without a receiver", false},
    calibration_row,
    array_row,
    {opt_calibrate, "calibrate", "FILE",
     "measure the receivers' phase and gain offsets on the\nstrongest carrier (fed to all four inputs in "
     "phase)\n"
     "over -t SECONDS (default 2) into FILE; needs -f; a\ncoherence below 0.99 writes nothing (status 5); "
     "an\nexisting FILE only with --replace, else status 2"},
    {opt_bearings, "bearings", nullptr,
     "once a second a line per signal 20 dB clear of the\nfloor: frequency, level, coherence, phases and, "
     "with\n"
     "--array, bearing and beam width; needs -f"},
    {'l', "list", nullptr, "list the FT2232 bridges on the bus and end", false},
    help_row,
    version_row,
};
constexpr int row_count = int(sizeof link_rows / sizeof link_rows[0]);

// The options that only switch something on.
constexpr switch_row<link_options> switch_table[] = {{'l', &link_options::list},
                                                     {'n', &link_options::no_config},
                                                     {opt_bearings, &link_options::bearings},
                                                     {opt_replace, &link_options::replace}};

// Stores one option's value; false (with the message or verdict) ends the parse.
bool store(int id, const char *arg, link_options &out, parse_result &r) {
  if (store_shared_option(link_program, id, arg, out, r)) return true;
  if (r.verdict != parse_verdict::run) return false;
  if (store_switch<link_options>(switch_table, id, out)) return true;
  const char *refusal = nullptr;  // what the option needs, when arg is not it
  double v = 0;
  switch (id) {
    case 't':
      if (option_number(arg, &v) && v > 0)
        out.seconds = v;
      else
        refusal = "-t needs a number of seconds above 0, not";
      break;
    case 'w':
      if (!option_text(arg, &out.capture)) refusal = "-w needs a file name or -, not";
      break;
    case 'f':
      if (option_number(arg, &v) && v >= freq_min && v <= freq_max) {
        out.tune = true;
        out.frequency = v;
      } else {
        refusal = "-f needs a frequency from 0 to 32000000 Hz, not";
      }
      break;
    case opt_rate:
      if (option_number(arg, &v) && v >= 1 && v <= 1e9)
        out.rate = v;
      else
        refusal = "--rate needs a sample rate from 1 to 1000000000 Hz, not";
      break;
    case opt_sigmf: {
      // A base name: the files are BASE.sigmf-collection, BASE-ch1.sigmf-data, ...
      // A folder is no base: ".", or a folder that is there, would give
      // hidden files or files beside it that were meant to go into it.
      const size_t n = strlen(arg);
      const char *last = strrchr(arg, '/');
      last = last != nullptr ? last + 1 : arg;
      struct stat st {};
      if (n == 0 || arg[n - 1] == '/' || strcmp(arg, "-") == 0)
        refusal = "--sigmf needs a base name for the files, not";
      else if (strcmp(last, ".") == 0 || strcmp(last, "..") == 0 ||
               (stat(arg, &st) == 0 && S_ISDIR(st.st_mode)))
        refusal = "--sigmf needs a base name for the files, not the folder";
      else
        out.sigmf = arg;
      break;
    }
    case opt_calibrate:
      if (!option_text(arg, &out.calibrate)) refusal = "--calibrate needs a file name, not";
      break;
    case opt_convert:
      if (!option_text(arg, &out.convert)) refusal = "--convert needs a capture file, not";
      break;
    default:
      return store_asked(id, r);
  }
  return option_stored(link_program, refusal, arg, r);
}

// The options that mean nothing beside -l (which only lists the bridges)
// and beside --convert (which reads a capture, with no receiver): given
// with them, the command line is refused.
constexpr char list_refuses[] = {'t', 'd', 'n', 'p', 's', 'w', 'f', opt_sigmf, opt_rate, 0};
constexpr char convert_refuses[] = {'t', 'd', 'n', 'p', 's', 0};

// The option of `names` given first, as the texts name it ("-t",
// "--sigmf"); empty when none of them was given.
std::string first_given(const char *given, int count, const char *names) {
  for (int i = 0; i < count; i++) {
    if (strchr(names, given[i]) == nullptr) continue;
    for (const option_row &e : link_rows)
      if (e.id == given[i])
        return e.id > ' ' ? std::string{'-', char(e.id)} : std::string("--") + e.long_name;
  }
  return {};
}

// What the parse keeps beside the options: the options given, each once,
// in the order given.
struct parse_context {
  link_options *out;
  char given[row_count + 1] = {};
  int given_count = 0;
};

bool store_given(int id, const char *arg, void *user, parse_result &r) {
  auto *c = static_cast<parse_context *>(user);
  if (!store(id, arg, *c->out, r)) return false;
  if (c->given_count < row_count && memchr(c->given, id, size_t(c->given_count)) == nullptr)
    c->given[c->given_count++] = char(id);
  return true;
}

void bad(parse_result &r, const char *what, const char *arg) { command_refuse(r, link_program, what, arg); }

}  // namespace

parse_result parse_options(int argc, char *const argv[], link_options &out) {
  parse_context context{&out};
  parse_result r =
      parse_command_line(command_line{link_program, link_rows, store_given, &context}, argc, argv);
  if (r.verdict != parse_verdict::run) return r;
  const char *given = context.given;
  const int given_count = context.given_count;
  // The channels together need the frequency: it sets the wavelength and
  // what a calibration was measured at.
  const char *needs_tune = out.calibrate != nullptr ? "--calibrate" : out.bearings ? "--bearings" : nullptr;
  if (needs_tune != nullptr && (!out.tune || out.convert != nullptr)) {
    bad(r, out.convert != nullptr ? "--convert takes no" : "-f HZ is needed beside", needs_tune);
    return r;
  }
  if (out.calibrate != nullptr && out.calibration != nullptr) {
    bad(r, "--calibrate measures the receivers as they are, without", "--calibration");
    return r;
  }
  if (out.convert != nullptr && out.sigmf == nullptr)
    bad(r, "--convert needs --sigmf BASE beside it, for", out.convert);
  else if (out.convert != nullptr && (out.capture != nullptr || out.list))
    bad(r, "--convert reads a capture and writes only --sigmf; it takes no -w or -l, for", out.convert);
  else if (std::string o = first_given(given, given_count, list_refuses); out.list && !o.empty())
    bad(r, "-l only lists the bridges and ends; it takes no", o.c_str());
  else if (std::string p = first_given(given, given_count, convert_refuses);
           out.convert != nullptr && !p.empty())
    bad(r, "--convert reads a capture without a receiver; it takes no", p.c_str());
  return r;
}

void link_usage_text(char *text, size_t size) {
  command_usage(link_program, link_rows,
                "       virazodi-link -l\n"
                "       virazodi-link --convert FILE --sigmf BASE [--rate HZ] [-f HZ] [--replace]\n"
                "Checks the USB link to the receiver without the display: loads the FPGA\n"
                "from ./tebo_4c.bin as virazodi does, streams from channel A, counts the\n"
                "frames and what was lost once a second, and ends with one line of\n"
                "key=value pairs. Exit status 0: nothing lost; 3: frames lost; 4: a\n"
                "capture or recording is not whole; 1: no stream; 2: a bad command line\n"
                "or --calibration file; 5: --calibrate wrote no calibration.\n",
                text, size);
}
