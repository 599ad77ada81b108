// SPDX-License-Identifier: MIT
// The command lines of virazodi and virazodi-link: one table of options, the
// parser over it, and the usage and version texts made from it.
#include "session/options.h"

#include "usb/shown.h"
#include "usb/usb.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#ifndef VIRAZODI_VERSION
#error "VIRAZODI_VERSION comes from the project's version in CMakeLists.txt"
#endif

static_assert(options{}.transfers == pool_size && options{}.transfer_size == packet_size);
static_assert(pool_size_max == 1024 && transfer_size_max == 65536 && packet_size == 512,
              "the help and the messages give these limits");
static_assert(pool_size == 256 && std::string_view(config_file) == "tebo_4c.bin" && freq_min == 0 &&
                  freq_max == 32000000.0,
              "the help and the messages give the default pool, the bitstream's name and the range");

namespace {

constexpr char opt_sigmf = 1, opt_rate = 2, opt_convert = 3, opt_calibration = 4, opt_array = 5,
               opt_calibrate = 6, opt_bearings = 7, opt_replace = 20;

// One row per option. A new option is a row here and a case in store().
// Options with a long name only have a short_name below ' ', never shown.
struct option_entry {
  char short_name;
  const char *long_name;
  const char *argument;  // its placeholder in the texts; nullptr: takes none
  bool display, link;    // the programs that take it
  bool synopsis;         // shown in the usage line
  const char *help;      // one line; "\n" continues it on the next
};

// The rows of every front end of the stream (stream_option_rows).
constexpr const char *help_device =
    "use the FT2232 whose USB serial number is SERIAL\n(default: the first FT2232 on the bus)";
constexpr const char *help_transfers = "keep N transfers in flight, 1 to 1024 (default 256)";
constexpr const char *help_size =
    "BYTES per transfer, a multiple of 512 up to 65536\n(default 512); the pool takes N x BYTES of memory";

constexpr option_entry option_table[] = {
    {'d', "device", "SERIAL", true, true, true, help_device},
    {'p', "transfers", "N", true, true, true, help_transfers},
    {'s', "size", "BYTES", true, true, true, help_size},
    {'a', "average", nullptr, true, false, true,
     "draw the mean power of every frame since the last drawing\n(default: one frame in 101)"},
    {'H', "hold", nullptr, true, false, true, "add a peak-hold trace (red); the key h clears it"},
    {'m', "marker", nullptr, true, false, true, "show the strongest bin's frequency and level"},
    {'W', "waterfall", nullptr, true, false, true, "add a waterfall under each panel (window 1000 x 976)"},
    {'R', "relations", nullptr, true, false, true,
     "add under panels 2-4 the phase against channel 1 of each\ncoherent bin (window 1000 x 846; with -W "
     "1000 x 976)"},
    {'n', "no-config", nullptr, false, true, true, "do not load the FPGA: it is configured already"},
    {'t', "time", "SECONDS", false, true, true, "stop after SECONDS seconds (default: at Ctrl-C)"},
    {'w', "write", "FILE", false, true, true, "write the raw stream to FILE, - for standard output"},
    {'f', "frequency", "HZ", false, true, true,
     "tune the receiver to HZ, 0 to 32000000, before streaming\n(default: the receiver is not tuned)"},
    {opt_sigmf, "sigmf", "BASE", false, true, true,
     "write a SigMF recording: BASE.sigmf-collection and, for\neach channel K = 1 to 4, BASE-chK.sigmf-data "
     "and\n"
     "BASE-chK.sigmf-meta"},
    {opt_rate, "rate", "HZ", false, true, true,
     "the sample rate the SigMF files state (default 1000000):\nthe receiver does not report it"},
    {opt_replace, "replace", nullptr, false, true, true,
     "replace the files of an earlier capture, recording or\ncalibration (default: a file that exists is "
     "refused)"},
    {opt_convert, "convert", "FILE", false, true, false,
     "turn the capture FILE (-w) into the SigMF recording of\n--sigmf, without a receiver"},
    {opt_calibration, "calibration", "FILE", true, true, true,
     "remove the receivers' phase and gain offsets measured\ninto FILE by virazodi-link --calibrate; a FILE "
     "that\ncannot be read, is no calibration or is one for another\nnumber of channels: one line, status 2"},
    {opt_array, "array", "GEOMETRY", true, true, true,
     "circle:R[:A]: the four antennas stand on a circle of\nradius R metres, antenna 1 at A degrees (default "
     "0),\n"
     "antenna c (c - 1) x 90 degrees clockwise from it; gives\nthe bearing of each clear, coherent signal; "
     "anything\nelse: one line, status 2"},
    {opt_calibrate, "calibrate", "FILE", false, true, true,
     "measure the receivers' phase and gain offsets on the\nstrongest carrier (fed to all four inputs in "
     "phase)\n"
     "over -t SECONDS (default 2) into FILE; needs -f; a\ncoherence below 0.99 writes nothing (status 5); "
     "an\nexisting FILE only with --replace, else status 2"},
    {opt_bearings, "bearings", nullptr, false, true, true,
     "once a second a line per signal 20 dB clear of the\nfloor: frequency, level, coherence, phases and, "
     "with\n"
     "--array, bearing and beam width; needs -f"},
    {'l', "list", nullptr, false, true, false, "list the FT2232 bridges on the bus and end"},
    {'h', "help", nullptr, true, true, false, "show this help and end"},
    {'V', "version", nullptr, true, true, false, "show the version and end"},
};
constexpr int option_count = int(sizeof option_table / sizeof option_table[0]);

bool takes(const option_entry &e, program_id program) {
  return program == program_id::display ? e.display : e.link;
}

void bad(parse_result &r, program_id program, const char *what, const char *arg) {
  command_refuse(r, program_name(program), what, arg);
}

// A name or a path: any text but the empty one.
bool text_value(const char *arg, const char **out) {
  if (*arg == '\0') return false;
  *out = arg;
  return true;
}

// The whole of arg as a finite number.
bool number_value(const char *arg, double *out) {
  char *end = nullptr;
  errno = 0;
  *out = strtod(arg, &end);
  return end != arg && *end == '\0' && errno == 0 && std::isfinite(*out);
}

// circle:RADIUS_M[:ANGLE_DEG]: a radius from above 0 to 1000 m, an angle
// from -360 to 360 degrees.
bool array_value(const char *arg, options &out) {
  if (strncmp(arg, "circle:", 7) != 0) return false;
  char number[64];
  const char *radius = arg + 7, *colon = strchr(radius, ':');
  const size_t len = colon != nullptr ? size_t(colon - radius) : strlen(radius);
  if (len == 0 || len >= sizeof number) return false;
  memcpy(number, radius, len);
  number[len] = '\0';
  double r = 0, a = 0;
  if (!number_value(number, &r) || !(r > 0 && r <= 1000)) return false;
  if (colon != nullptr && !(number_value(colon + 1, &a) && a >= -360 && a <= 360)) return false;
  out.array = true;
  out.array_radius_m = r;
  out.array_angle_deg = a;
  return true;
}

// The options that only switch something on.
constexpr struct {
  char name;
  bool options::*flag;
} switch_table[] = {
    {'l', &options::list},      {'a', &options::average},           {'H', &options::hold},
    {'m', &options::marker},    {'W', &options::waterfall},         {'n', &options::no_config},
    {'R', &options::relations}, {opt_bearings, &options::bearings}, {opt_replace, &options::replace}};

// Stores one option's value; false (with the message) for a value it cannot take.
bool store(program_id program, int name, const char *arg, options &out, parse_result &r) {
  for (const auto &s : switch_table) {
    if (s.name == name) {
      out.*s.flag = true;
      return true;
    }
  }
  const char *refusal = nullptr;  // what the option needs, when arg is not it
  double v = 0;
  switch (name) {
    case 'd':
    case 'p':
    case 's':
      return store_stream_option(program_name(program), name, arg,
                                 stream_choice{&out.serial, &out.transfers, &out.transfer_size}, r);
    case 't':
      if (number_value(arg, &v) && v > 0)
        out.seconds = v;
      else
        refusal = "-t needs a number of seconds above 0, not";
      break;
    case 'w':
      if (!text_value(arg, &out.capture)) refusal = "-w needs a file name or -, not";
      break;
    case 'f':
      if (number_value(arg, &v) && v >= freq_min && v <= freq_max) {
        out.tune = true;
        out.frequency = v;
      } else {
        refusal = "-f needs a frequency from 0 to 32000000 Hz, not";
      }
      break;
    case opt_rate:
      if (number_value(arg, &v) && v >= 1 && v <= 1e9)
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
    case opt_calibration:
      if (!text_value(arg, &out.calibration)) refusal = "--calibration needs a calibration file, not";
      break;
    case opt_array:
      if (!array_value(arg, out)) refusal = "--array needs circle:RADIUS_M or circle:RADIUS_M:ANGLE_DEG, not";
      break;
    case opt_calibrate:
      if (!text_value(arg, &out.calibrate)) refusal = "--calibrate needs a file name, not";
      break;
    case opt_convert:
      if (!text_value(arg, &out.convert)) refusal = "--convert needs a capture file, not";
      break;
    case 'h':
      r.verdict = parse_verdict::help;
      return false;
    case 'V':
      r.verdict = parse_verdict::version;
      return false;
    default:
      return false;
  }
  if (refusal != nullptr) {
    bad(r, program, refusal, arg);
    return false;
  }
  return true;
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
    for (const option_entry &e : option_table)
      if (e.short_name == given[i])
        return e.short_name > ' ' ? std::string{'-', e.short_name} : std::string("--") + e.long_name;
  }
  return {};
}

// The rows of the table that `program` takes, as the parser reads them.
size_t program_rows(program_id program, option_row *rows) {
  size_t n = 0;
  for (const option_entry &e : option_table)
    if (takes(e, program)) rows[n++] = option_row{e.short_name, e.long_name, e.argument, e.help, e.synopsis};
  return n;
}

// What the parse keeps beside the options: the options given, each once,
// in the order given.
struct parse_context {
  program_id program;
  options *out;
  char given[option_count + 1] = {};
  int given_count = 0;
};

bool store_given(int id, const char *arg, void *user, parse_result &r) {
  auto *c = static_cast<parse_context *>(user);
  if (!store(c->program, id, arg, *c->out, r)) return false;
  if (c->given_count < option_count && memchr(c->given, id, size_t(c->given_count)) == nullptr)
    c->given[c->given_count++] = char(id);
  return true;
}

// Appends to a fixed buffer, cutting at its end.
struct text_buffer {
  char *text;
  size_t size;
  size_t used = 0;
  void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    if (used + 1 >= size) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text + used, size - used, format, args);
    va_end(args);
    if (n > 0) used = std::min(size - 1, used + size_t(n));
  }
};

}  // namespace

constexpr option_row stream_rows[] = {
    {'d', "device", "SERIAL", help_device},
    {'p', "transfers", "N", help_transfers},
    {'s', "size", "BYTES", help_size},
};
const std::span<const option_row> stream_option_rows = stream_rows;

bool store_stream_option(const char *program, int id, const char *arg, const stream_choice &out,
                         parse_result &r) {
  const char *refusal = nullptr;
  switch (id) {
    case 'd':
      // An empty serial would match a bridge that has none, which never matches.
      if (!text_value(arg, out.serial)) refusal = "-d needs a serial number, not";
      break;
    case 'p':
      if (!pool_count_value(arg, out.transfers))
        refusal = "-p needs a number of transfers from 1 to 1024, not";
      break;
    case 's':
      if (!transfer_size_value(arg, out.transfer_size))
        refusal = "-s needs a multiple of 512 from 512 to 65536 bytes, not";
      break;
    default:
      return false;
  }
  if (refusal == nullptr) return true;
  command_refuse(r, program, refusal, arg);
  return false;
}

const char *program_name(program_id program) {
  return program == program_id::display ? "virazodi" : "virazodi-link";
}

parse_result parse_options(program_id program, int argc, char *const argv[], options &out) {
  option_row rows[option_count];
  const size_t n = program_rows(program, rows);
  parse_context context{program, &out};
  parse_result r = parse_command_line(
      command_line{program_name(program), std::span(rows, n), store_given, &context}, argc, argv);
  if (r.verdict != parse_verdict::run) return r;
  const char *given = context.given;
  const int given_count = context.given_count;
  // The channels together need the frequency: it sets the wavelength and
  // what a calibration was measured at.
  const char *needs_tune = out.calibrate != nullptr ? "--calibrate" : out.bearings ? "--bearings" : nullptr;
  if (needs_tune != nullptr && (!out.tune || out.convert != nullptr)) {
    bad(r, program, out.convert != nullptr ? "--convert takes no" : "-f HZ is needed beside", needs_tune);
    return r;
  }
  if (out.calibrate != nullptr && out.calibration != nullptr) {
    bad(r, program, "--calibrate measures the receivers as they are, without", "--calibration");
    return r;
  }
  if (out.convert != nullptr && out.sigmf == nullptr)
    bad(r, program, "--convert needs --sigmf BASE beside it, for", out.convert);
  else if (out.convert != nullptr && (out.capture != nullptr || out.list))
    bad(r, program, "--convert reads a capture and writes only --sigmf; it takes no -w or -l, for",
        out.convert);
  else if (std::string o = first_given(given, given_count, list_refuses); out.list && !o.empty())
    bad(r, program, "-l only lists the bridges and ends; it takes no", o.c_str());
  else if (std::string p = first_given(given, given_count, convert_refuses);
           out.convert != nullptr && !p.empty())
    bad(r, program, "--convert reads a capture without a receiver; it takes no", p.c_str());
  return r;
}

void version_text(program_id program, char *text, size_t size) {
  snprintf(text, size, "%s %s\n", program_name(program), VIRAZODI_VERSION);
}

void usage_text(program_id program, char *text, size_t size) {
  text_buffer t{text, size};
  const char *name = program_name(program);
  t.add("Usage: %s", name);
  option_row rows[option_count];
  const size_t n = program_rows(program, rows);
  command_synopsis(std::span(rows, n), text, size);
  t.used = strnlen(text, size);
  t.add("\n");
  if (program == program_id::link) {
    t.add("       %s -l\n", name);
    t.add("       %s --convert FILE --sigmf BASE [--rate HZ] [-f HZ] [--replace]\n", name);
    t.add(
        "Checks the USB link to the receiver without the display: loads the FPGA\n"
        "from ./tebo_4c.bin as virazodi does, streams from channel A, counts the\n"
        "frames and what was lost once a second, and ends with one line of\n"
        "key=value pairs. Exit status 0: nothing lost; 3: frames lost; 4: a\n"
        "capture or recording is not whole; 1: no stream; 2: a bad command line\n"
        "or --calibration file; 5: --calibrate wrote no calibration.\n");
  } else {
    t.add(
        "Spectrum display and controller of the four-channel receiver: loads the\n"
        "FPGA from ./tebo_4c.bin, streams its samples and shows their spectra.\n"
        "Exit status 2: a bad command line or --calibration file (one line on\n"
        "standard error; nothing is opened).\n");
  }
  t.add("\nOptions:\n");
  command_option_lines(std::span(rows, n), text, size);
}

int report_parse(program_id program, const parse_result &result) {
  char text[8192];  // the usage texts grow with the options
  switch (result.verdict) {
    case parse_verdict::run:
      return -1;
    case parse_verdict::help:
      usage_text(program, text, sizeof text);
      say("%s", text);
      return 0;
    case parse_verdict::version:
      version_text(program, text, sizeof text);
      say("%s", text);
      return 0;
    case parse_verdict::bad:
      say_error("%s\n", result.message);
      return 2;
  }
  return 2;
}
