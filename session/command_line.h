// SPDX-License-Identifier: MIT
// A small command-line parser: a program's table of option rows over
// getopt_long, and the usage texts made from the same rows. What an option
// stores is the program's own (a function over its own record); the parser
// is pure (argv in, a verdict out, nothing printed). The two programs
// (app/options.h, link/options.h, with the shared rows of
// session/options.h), the helper tools and any other front end parse with
// it, each from its own rows.
#pragma once

#include <cstddef>
#include <span>

// One option.
struct option_row {
  int id;                 // its short name ('d'), or a number below ' ' for a long name only
  const char *long_name;  // "device"
  const char *argument;   // its placeholder in the texts ("SERIAL"); null: takes none
  const char *help;       // one line; "\n" continues it on the next
  bool synopsis = true;   // shown in the usage line
};

enum class parse_verdict {
  run,      // go on with the options
  help,     // print the usage text, status 0
  version,  // print the version text, status 0
  bad,      // print the message on standard error, status 2
};

struct parse_result {
  parse_verdict verdict = parse_verdict::run;
  char message[256] = {};  // for bad: one line, without its newline
};

// Takes one option given: its row's id, its argument (null for none) and
// the caller's record. False ends the parse with r as the store left it
// (command_refuse, or the verdict help or version).
using option_store = bool (*)(int id, const char *arg, void *user, parse_result &r);

struct command_line {
  const char *name;  // the program, as its messages name it
  std::span<const option_row> rows;
  option_store store;
  void *user;
};

// Parses argv[1 ...] with getopt_long (its scan state reset first, its own
// messages off, argv never permuted). An unknown option, a missing argument
// and an operand are refused with their message.
parse_result parse_command_line(const command_line &c, int argc, char *const argv[]);

// r refused: "NAME: WHAT 'ARG'; see 'NAME --help'", with the argument's
// control characters escaped.
void command_refuse(parse_result &r, const char *name, const char *what, const char *arg);

// Appended to text (of size bytes, cut at its end): the rows of the usage
// line (" [-d SERIAL] [-a] [--sigmf BASE]"), and one line or more for each
// row ("  -d, --device SERIAL    use the ...").
void command_synopsis(std::span<const option_row> rows, char *text, size_t size);
void command_option_lines(std::span<const option_row> rows, char *text, size_t size);

// The whole usage text into text (of size bytes, cut at its end): "Usage:
// NAME" with the synopsis, about (lines that end in a newline: further
// usage lines, what the program does), then "Options:" and a line or more
// for each row.
void command_usage(const char *name, std::span<const option_row> rows, const char *about, char *text,
                   size_t size);
