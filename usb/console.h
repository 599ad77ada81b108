// SPDX-License-Identifier: MIT
// Where the console lines of the USB layer and the stream session go. Each
// is said to the front end's sink as it happens; the default sink writes it
// to standard output (progress and status texts, as printf and puts write
// them) or standard error (a failed system or library call, as perror
// writes it), so that a program's console is what it always was. A front
// end that must not write there (the SoapySDR module, inside another
// program) sets a sink of its own. A session stage also keeps what it said
// in its result (session/session.h).
#pragma once

#include <cstddef>
#include <cstdint>

enum class console_stream : unsigned char { out, err };

// A piece of text as it was said: a whole line, or part of one (some lead
// texts end without a newline, their status text follows in the next piece).
using console_sink = void (*)(console_stream to, const char *text, size_t length, void *user);

// The sink for every thread from now on; null: the default. Set it before
// anything is said, once (it is read without a lock).
void console_set_sink(console_sink sink, void *user);
// The default sink: the text to stdout or stderr.
void console_print(console_stream to, const char *text, size_t length, void *user);

// What a stage said, in order, as plain storage.
struct console_lines {
  static constexpr size_t capacity = 4096;
  static constexpr int max_pieces = 48;
  struct piece {
    uint16_t at, length;
    console_stream to;
  };
  char text[capacity] = {};
  piece pieces[max_pieces] = {};
  int count = 0;
  size_t used = 0;
  bool cut = false;  // more was said than these hold; what did not fit was still said to the sink
};

// From now on this thread's pieces are also kept in *lines (null: in none);
// gives back the keeper before it.
console_lines *console_keep(console_lines *lines);
// The kept pieces, in order, to `sink` (null: the default).
void console_replay(const console_lines &lines, console_sink sink = nullptr, void *user = nullptr);
// All the kept pieces of one stream, concatenated (a test, a module's message).
size_t console_text(const console_lines &lines, console_stream to, char *text, size_t size);

// What the layer says. say and say_line write as printf and puts would,
// say_error as fprintf(stderr, ...), say_perror as perror (the prefix, a
// colon, a blank and the text of errno, on stderr).
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say_line(const char *text);
void say_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say_perror(const char *prefix);
