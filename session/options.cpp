// SPDX-License-Identifier: MIT
// The option rows the front ends share and their stores, the values the
// programs' own rows take, and the version text and verdicts of every
// program's command line.
#include "session/options.h"

#include "usb/console.h"
#include "usb/pool.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VIRAZODI_VERSION
#error "VIRAZODI_VERSION comes from the project's version in CMakeLists.txt"
#endif

// Turns one option's id and text into a value in the caller's record, or into a refusal in the
// parse result. Each store picks its converter by id and leaves a refusal text when that fails;
// option_stored then makes the final answer. After the parse, report_parse turns the verdict into
// printed text and an exit status.
static_assert(pool_size_max == 1024 && transfer_size_max == 65536 && packet_size == 512 && pool_size == 256,
              "the help and the messages give these limits and the default pool");

constexpr option_row stream_rows[] = {device_row, transfers_row, size_row};
const std::span<const option_row> stream_option_rows = stream_rows;

// Stores the pointer, not a copy, so arg must outlive the record that receives it.
bool option_text(const char *arg, const char **out) {
  if (*arg == '\0') return false;
  *out = arg;
  return true;
}

// Writes *out even when it returns false, so a caller that must keep its default passes a local.
bool option_number(const char *arg, double *out) {
  char *end = nullptr;
  errno = 0;
  *out = strtod(arg, &end);
  // Each test stops a different input: "" converts nothing, "12x" leaves "x", "1e999" sets errno,
  // and "inf" or "nan" parse cleanly but are not finite.
  return end != arg && *end == '\0' && errno == 0 && std::isfinite(*out);
}

bool option_stored(const char *program, const char *refusal, const char *arg, parse_result &r) {
  if (refusal == nullptr) return true;
  command_refuse(r, program, refusal, arg);
  return false;
}

bool store_stream_option(const char *program, int id, const char *arg, const stream_choice &out,
                         parse_result &r) {
  const char *refusal = nullptr;
  switch (id) {
    case 'd':
      // An empty serial would match a bridge that has none, which never matches.
      if (!option_text(arg, out.serial)) refusal = "-d needs a serial number, not";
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
      // Leaves r untouched, so store_shared_option can offer the id to the array store. A refused
      // value returns false too, but its id then matches no row there.
      return false;
  }
  return option_stored(program, refusal, arg, r);
}

namespace {

// circle:RADIUS_M[:ANGLE_DEG]: a radius from above 0 to 1000 m, an angle
// from -360 to 360 degrees.
bool array_value(const char *arg, const array_choice &out) {
  if (strncmp(arg, "circle:", 7) != 0) return false;
  char number[64];
  const char *radius = arg + 7, *colon = strchr(radius, ':');
  const size_t len = colon != nullptr ? size_t(colon - radius) : strlen(radius);
  // A length of 64 or more would leave no room for the terminator.
  if (len == 0 || len >= sizeof number) return false;
  memcpy(number, radius, len);
  number[len] = '\0';
  double r = 0, a = 0;
  if (!option_number(number, &r) || !(r > 0 && r <= 1000)) return false;
  // "circle:1:" is refused, as an angle announced by a colon may not be empty.
  if (colon != nullptr && !(option_number(colon + 1, &a) && a >= -360 && a <= 360)) return false;
  *out.array = true;
  *out.radius_m = r;
  *out.angle_deg = a;
  return true;
}

}  // namespace

bool store_array_option(const char *program, int id, const char *arg, const array_choice &out,
                        parse_result &r) {
  const char *refusal = nullptr;
  switch (id) {
    case option_calibration:
      if (!option_text(arg, out.calibration)) refusal = "--calibration needs a calibration file, not";
      break;
    case option_array:
      if (!array_value(arg, out)) refusal = "--array needs circle:RADIUS_M or circle:RADIUS_M:ANGLE_DEG, not";
      break;
    default:
      return false;
  }
  return option_stored(program, refusal, arg, r);
}

// False here means the parse ends with a verdict, not that a value was bad.
bool store_asked(int id, parse_result &r) {
  if (id == 'h')
    r.verdict = parse_verdict::help;
  else if (id == 'V')
    r.verdict = parse_verdict::version;
  else
    return true;
  return false;
}

void version_text(const char *program, char *text, size_t size) {
  snprintf(text, size, "%s %s\n", program, VIRAZODI_VERSION);
}

int report_parse(const char *program, usage_writer usage, const parse_result &result) {
  char text[8192];  // the usage texts grow with the options
  switch (result.verdict) {
    case parse_verdict::run:
      return -1;
    case parse_verdict::help:
      // Keeps the text a valid empty string should usage write nothing.
      text[0] = '\0';
      usage(text, sizeof text);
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
  // Reached only if the verdict holds none of the values above; it counts as a bad command line.
  return 2;
}
