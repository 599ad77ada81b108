// SPDX-License-Identifier: MIT
// The small command-line parser and the usage texts of its rows.
#include "session/command_line.h"

#include "usb/shown.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t rows_max = 64;

// Appends to a fixed buffer, cutting at its end.
void append(char *text, size_t size, const char *format, const char *a, const char *b = "",
            const char *c = "") {
  const size_t used = strnlen(text, size);
  if (used + 1 >= size) return;
  snprintf(text + used, size - used, format, a, b, c);
}

// How a row is named in the texts: "-d, --device SERIAL", "    --sigmf BASE".
void head_of(const option_row &e, char *head, size_t size) {
  const char *arg = e.argument != nullptr ? e.argument : "";
  const char *blank = e.argument != nullptr ? " " : "";
  if (e.id <= ' ')
    snprintf(head, size, "    --%s%s%s", e.long_name, blank, arg);
  else
    snprintf(head, size, "-%c, --%s%s%s", char(e.id), e.long_name, blank, arg);
}

}  // namespace

void command_refuse(parse_result &r, const char *name, const char *what, const char *arg) {
  r.verdict = parse_verdict::bad;
  snprintf(r.message, sizeof r.message, "%s: %s '%s'; see '%s --help'", name, what, shown(arg).c_str(), name);
}

parse_result parse_command_line(const command_line &c, int argc, char *const argv[]) {
  parse_result r;
  const size_t n = std::min(c.rows.size(), rows_max);
  char shorts[2 + 2 * rows_max + 1];
  option longs[rows_max + 1];
  size_t s = 0, l = 0;
  // '+': stop at the first operand, so argv is never permuted; ':': a
  // missing argument is told apart from an unknown option.
  shorts[s++] = '+';
  shorts[s++] = ':';
  for (size_t i = 0; i < n; i++) {
    const option_row &e = c.rows[i];
    if (e.id > ' ') {
      shorts[s++] = char(e.id);
      if (e.argument != nullptr) shorts[s++] = ':';
    }
    longs[l++] = option{e.long_name, e.argument != nullptr ? required_argument : no_argument, nullptr, e.id};
  }
  shorts[s] = '\0';
  longs[l] = option{nullptr, 0, nullptr, 0};

  // A fresh scan (optind 0 also resets glibc's inner state), and no message
  // of getopt's own: the caller prints ours.
  optind = 0;
  opterr = 0;
  for (;;) {
    // Without permutation, the element scanned next is argv[optind] (also
    // in the middle of a group such as "-nx").
    const int scanned = std::max(optind, 1);
    const int id = getopt_long(argc, argv, shorts, longs, nullptr);
    if (id == -1) break;
    if (id == '?' || id == ':') {
      const char *arg = scanned < argc ? argv[scanned] : "";
      // A short option is named on its own, also out of a group.
      char named[3] = {'-', char(optopt), '\0'};
      if (strncmp(arg, "--", 2) != 0) arg = named;
      command_refuse(r, c.name, id == '?' ? "unknown option" : "missing argument for", arg);
      return r;
    }
    if (!c.store(id, optarg, c.user, r)) return r;
  }
  if (optind < argc) command_refuse(r, c.name, "unexpected argument", argv[optind]);
  return r;
}

void command_synopsis(std::span<const option_row> rows, char *text, size_t size) {
  for (const option_row &e : rows) {
    if (!e.synopsis) continue;
    const char name[2] = {char(e.id), '\0'};
    if (e.id <= ' ' && e.argument == nullptr)
      append(text, size, " [--%s]", e.long_name);
    else if (e.id <= ' ')
      append(text, size, " [--%s %s]", e.long_name, e.argument);
    else if (e.argument != nullptr)
      append(text, size, " [-%s %s]", name, e.argument);
    else
      append(text, size, " [-%s]", name);
  }
}

void command_option_lines(std::span<const option_row> rows, char *text, size_t size) {
  for (const option_row &e : rows) {
    char head[64];
    head_of(e, head, sizeof head);
    // The help may run on over several lines, each under the first.
    const char *line = e.help;
    bool first = true;
    while (*line != '\0') {
      const char *end = strchr(line, '\n');
      const size_t len = end != nullptr ? size_t(end - line) : strlen(line);
      const std::string part(line, len);
      char row[320];
      snprintf(row, sizeof row, "  %-22s %s\n", first ? head : "", part.c_str());
      append(text, size, "%s", row);
      first = false;
      line += len + (end != nullptr ? 1 : 0);
    }
  }
}

void command_usage(const char *name, std::span<const option_row> rows, const char *about, char *text,
                   size_t size) {
  if (size == 0) return;
  snprintf(text, size, "Usage: %s", name);
  command_synopsis(rows, text, size);
  append(text, size, "\n%s\nOptions:\n", about);
  command_option_lines(rows, text, size);
}
