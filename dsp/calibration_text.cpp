// SPDX-License-Identifier: MIT
// The calibration file's text: reading it into a calibration, checking every
// value, and writing one.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dsp/coherence.h"

namespace {

// Turns calibration text into a checked calibration and back. Parsing cuts the text into lines,
// splits each into words in a local buffer and range-checks every value as it is read. The values
// gather in a local calibration that reaches the caller only once the whole text has passed, so a
// refused text leaves the caller's calibration as it was. The writer starts with the same first
// line the parser insists on and puts the channel count ahead of the channel lines, the order the
// parser requires.
constexpr const char *magic = "virazodi-calibration 1";
constexpr size_t line_max = 200;

// Formats the reason into the caller's buffer, cut to fit, and returns false so that a check can
// refuse and explain in one return statement. The attribute lets the compiler check the arguments
// against the format.
bool fail(char *why, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
bool fail(char *why, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(why, size, format, args);
  va_end(args);
  return false;
}

// The whole of a word as a finite number.
bool number(const char *word, double *out) {
  char *end = nullptr;
  errno = 0;
  *out = strtod(word, &end);
  // An empty word, trailing characters ("12x"), a value out of double's range, and "inf" or "nan",
  // which strtod accepts, are all refused. `*out` has been written even then, so callers must test
  // the result first.
  return end != word && *end == '\0' && errno == 0 && std::isfinite(*out);
}

// Splits a line into at most `max` words at blanks and tabs; the count.
int split(char *line, char *words[], int max) {
  int n = 0;
  for (char *p = line; *p != '\0';) {
    while (*p == ' ' || *p == '\t') *p++ = '\0';
    if (*p == '\0') break;
    if (n == max) return max + 1;
    words[n++] = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') p++;
  }
  return n;
}

}  // namespace

bool calibration_parse(const char *text, calibration &out, char *why, size_t why_size) {
  // Looking one byte past the limit is enough to tell a text of exactly 4096 bytes, which is
  // taken, from a longer one, without scanning the rest.
  const size_t length = strnlen(text, calibration_file_max + 1);
  if (length > calibration_file_max)
    return fail(why, why_size, "not a calibration file (longer than %zu bytes)", calibration_file_max);
  calibration cal;
  bool seen_magic = false, seen_channels = false, seen_frequency = false, seen_coherence = false;
  bool seen_channel[coherence_channels] = {};
  int number_of_line = 0;
  for (const char *p = text; *p != '\0';) {
    const char *end = strchr(p, '\n');
    const size_t n = end != nullptr ? size_t(end - p) : strlen(p);
    number_of_line++;
    char line[line_max + 1];
    // Must come before the copy, since `line` holds line_max characters and the NUL. An overlong
    // first line means some other kind of file, so it gets that message instead.
    if (n > line_max) {
      if (!seen_magic)
        return fail(why, why_size, "not a calibration file (its first line is not \"%s\")", magic);
      return fail(why, why_size, "line %d is longer than %zu characters", number_of_line, line_max);
    }
    memcpy(line, p, n);
    line[n] = '\0';
    // Accepts CRLF line ends. `n` keeps its value, so the step to the next line still skips the
    // CR.
    if (n > 0 && line[n - 1] == '\r') line[n - 1] = '\0';
    p += n + (end != nullptr ? 1 : 0);
    for (const char *q = line; *q != '\0'; q++)
      if ((unsigned char)*q < ' ' && *q != '\t')
        return fail(why, why_size, "not a calibration file (a control character on line %d)", number_of_line);
    if (!seen_magic) {
      if (strcmp(line, magic) != 0)
        return fail(why, why_size, "not a calibration file (its first line is not \"%s\")", magic);
      seen_magic = true;
      continue;
    }
    char *words[7];
    const int count = split(line, words, 6);
    // The count is tested first because a blank line leaves words[0] unset. Only a "#" opening the
    // first word makes a comment; after a value it counts as extra words and the line is refused.
    if (count == 0 || words[0][0] == '#') continue;
    const char *key = words[0];
    double v = 0;
    if (strcmp(key, "channel") == 0) {
      double c = 0, phase = 0, gain = 0;
      if (count != 6 || !number(words[1], &c) || strcmp(words[2], "phase_deg") != 0 ||
          !number(words[3], &phase) || strcmp(words[4], "gain_db") != 0 || !number(words[5], &gain))
        return fail(why, why_size, "line %d: not \"channel C phase_deg P gain_db G\"", number_of_line);
      if (!seen_channels)
        return fail(why, why_size, "line %d: a channel before the \"channels\" line", number_of_line);
      // Checked while still a double, so the conversion to int below is exact and the index stays
      // within 0 to 3: "2.0" passes as channel 2, "2.5" and "5" do not.
      if (c != std::floor(c) || c < 1 || c > coherence_channels)
        return fail(why, why_size, "line %d: no channel %s: the receiver has channels 1 to %d",
                    number_of_line, words[1], coherence_channels);
      const int k = int(c) - 1;
      if (seen_channel[k])
        return fail(why, why_size, "line %d: channel %d a second time", number_of_line, k + 1);
      if (phase < -180 || phase > 180 || gain < -60 || gain > 60)
        return fail(why, why_size,
                    "line %d: phase_deg from -180 to 180 and gain_db from -60 to 60, not %s and %s",
                    number_of_line, words[3], words[5]);
      if (k == 0 && (phase != 0 || gain != 0))
        return fail(why, why_size, "line %d: channel 1 is the reference: phase_deg 0 gain_db 0",
                    number_of_line);
      seen_channel[k] = true;
      cal.phase_deg[k] = phase;
      cal.gain_db[k] = gain;
      continue;
    }
    if (count != 2) return fail(why, why_size, "line %d: not \"key value\"", number_of_line);
    if (strcmp(key, "channels") == 0) {
      // The bound of 64 keeps the conversion to int in range and separates a nonsensical value
      // from a plausible file made for another number of channels, which gets its own message
      // below.
      if (!number(words[1], &v) || v != std::floor(v) || v < 1 || v > 64)
        return fail(why, why_size, "line %d: channels is a number of channels, not %s", number_of_line,
                    words[1]);
      if (int(v) != coherence_channels)
        return fail(why, why_size, "a calibration for %d channels; the receiver has %d", int(v),
                    coherence_channels);
      seen_channels = true;
    } else if (strcmp(key, "frequency_hz") == 0) {
      if (!number(words[1], &v) || v < 0 || v > 1e12)
        return fail(why, why_size, "line %d: frequency_hz is a frequency in Hz, not %s", number_of_line,
                    words[1]);
      cal.frequency_hz = v;
      seen_frequency = true;
    } else if (strcmp(key, "coherence") == 0) {
      if (!number(words[1], &v) || v < 0 || v > 1)
        return fail(why, why_size, "line %d: coherence is from 0 to 1, not %s", number_of_line, words[1]);
      cal.coherence = v;
      seen_coherence = true;
    } else if (strcmp(key, "frames") == 0) {
      // Up to 9e15, just under 2^53, a double holds every whole number exactly, so the count
      // converts to int64_t without loss.
      if (!number(words[1], &v) || v != std::floor(v) || v < 0 || v > 9e15)
        return fail(why, why_size, "line %d: frames is a count, not %s", number_of_line, words[1]);
      cal.frames = int64_t(v);
    } else if (strcmp(key, "date") == 0) {
      // The size includes the NUL, so 31 characters fit. The word is kept as it stands, with no
      // check that it is a date.
      if (strlen(words[1]) >= sizeof cal.date)
        return fail(why, why_size, "line %d: date is longer than %zu characters", number_of_line,
                    sizeof cal.date - 1);
      snprintf(cal.date, sizeof cal.date, "%s", words[1]);
    } else {
      return fail(why, why_size, "line %d: unknown key \"%.40s\"", number_of_line, key);
    }
  }
  if (!seen_magic) return fail(why, why_size, "not a calibration file (its first line is not \"%s\")", magic);
  // An absent "date" or "frames" is accepted and leaves the default, an empty date or 0 frames.
  if (!seen_channels) return fail(why, why_size, "no \"channels\" line");
  if (!seen_frequency) return fail(why, why_size, "no \"frequency_hz\" line");
  if (!seen_coherence) return fail(why, why_size, "no \"coherence\" line");
  for (int k = 0; k < coherence_channels; k++)
    if (!seen_channel[k]) return fail(why, why_size, "no line for channel %d", k + 1);
  out = cal;
  return true;
}

size_t calibration_format(const calibration &cal, char *text, size_t size) {
  // An empty date is written as "unknown" because the parser refuses a key without a value.
  // snprintf returns the length the full text needs, so `n` can exceed `size` when the buffer is
  // too small.
  int n = snprintf(text, size,
                   "%s\n"
                   "# The receivers' offsets against channel 1, measured on one carrier fed to\n"
                   "# all four inputs in phase. Applied, channel C is divided by\n"
                   "# 10^(gain_db/20) e^(j phase_deg).\n"
                   "channels %d\n"
                   "frequency_hz %.3f\n"
                   "date %s\n"
                   "coherence %.6f\n"
                   "frames %lld\n",
                   magic, coherence_channels, cal.frequency_hz, cal.date[0] != '\0' ? cal.date : "unknown",
                   cal.coherence, static_cast<long long>(cal.frames));
  // Stops as soon as the text no longer fits, before `text + n` could point past the buffer.
  // Channel 1 is written as zeros whatever `cal` holds, since the parser accepts nothing else for
  // the reference.
  for (int c = 0; c < coherence_channels && n >= 0 && size_t(n) < size; c++)
    n += snprintf(text + n, size - size_t(n), "channel %d phase_deg %.4f gain_db %.4f\n", c + 1,
                  c == 0 ? 0.0 : cal.phase_deg[c], c == 0 ? 0.0 : cal.gain_db[c]);
  // A length equal to `size` is also a failure, as the NUL took the last character's place; the
  // buffer then holds cut-off text.
  if (n < 0 || size_t(n) >= size) return 0;
  return size_t(n);
}
