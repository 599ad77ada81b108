// SPDX-License-Identifier: MIT
// The console sink and the keeper of a stage's lines.
#include "usb/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

console_sink current_sink = console_print;
void *current_user = nullptr;
// Per thread, unlike the sink above, so stages running on different threads keep their lines
// apart.
thread_local console_lines *keeper = nullptr;

// A piece is kept whole or not at all. A long piece that does not fit sets cut, yet a shorter one
// after it may still be kept, so a cut record can have gaps in the middle.
void keep(console_stream to, const char *text, size_t length) {
  console_lines *k = keeper;
  if (k == nullptr || length == 0) return;
  // used never exceeds capacity, so the subtraction cannot wrap: with 4090 bytes used, 6 more fit
  // and 7 do not.
  if (k->count == console_lines::max_pieces || length > console_lines::capacity - k->used) {
    k->cut = true;
    return;
  }
  memcpy(k->text + k->used, text, length);
  k->pieces[k->count++] = {uint16_t(k->used), uint16_t(length), to};
  k->used += length;
}

void put(console_stream to, const char *text, size_t length) {
  keep(to, text, length);
  current_sink(to, text, length, current_user);
}

void vsay(console_stream to, const char *format, va_list args) {
  char text[1024];
  va_list again;
  // The first vsnprintf uses up args; the second pass for long text needs its own copy.
  va_copy(again, args);
  const int n = vsnprintf(text, sizeof text, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  // n leaves out the terminator: 1023 characters still fit here, 1024 go to the heap.
  if (size_t(n) < sizeof text) {
    put(to, text, size_t(n));
  } else {
    // Longer than the stack's piece: said whole all the same.
    char *big = new char[size_t(n) + 1];
    vsnprintf(big, size_t(n) + 1, format, again);
    put(to, big, size_t(n));
    delete[] big;
  }
  va_end(again);
}

}  // namespace

void console_set_sink(console_sink sink, void *user) {
  current_sink = sink != nullptr ? sink : console_print;
  current_user = sink != nullptr ? user : nullptr;
}

void console_print(console_stream to, const char *text, size_t length, void * /*user*/) {
  fwrite(text, 1, length, to == console_stream::out ? stdout : stderr);
}

// Handing back the previous keeper lets a nested stage restore it when done.
console_lines *console_keep(console_lines *lines) {
  console_lines *before = keeper;
  keeper = lines;
  return before;
}

// Calls the sink directly, not through put, so replaying does not itself keep the pieces again.
void console_replay(const console_lines &lines, console_sink sink, void *user) {
  if (sink == nullptr) sink = console_print;
  for (int i = 0; i < lines.count; i++) {
    const console_lines::piece &p = lines.pieces[i];
    sink(p.to, lines.text + p.at, p.length, user);
  }
}

size_t console_text(const console_lines &lines, console_stream to, char *text, size_t size) {
  size_t n = 0;
  for (int i = 0; i < lines.count; i++) {
    const console_lines::piece &p = lines.pieces[i];
    if (p.to != to) continue;
    // Leaves room for the terminator: with size 4, "ab" and "cd" give "abc" and 3, the length
    // written rather than the length needed.
    for (size_t k = 0; k < p.length && n + 1 < size; k++) text[n++] = lines.text[p.at + k];
  }
  if (size > 0) text[n] = '\0';
  return n;
}

// The body of say and say_error: their arguments on to vsay.
#define SAY_ON(to)            \
  do {                        \
    va_list args;             \
    va_start(args, format);   \
    vsay((to), format, args); \
    va_end(args);             \
  } while (false)

void say(const char *format, ...) { SAY_ON(console_stream::out); }

// puts: the text and a newline, as one piece.
void say_line(const char *text) { say("%s\n", text); }

void say_error(const char *format, ...) { SAY_ON(console_stream::err); }

void say_perror(const char *prefix) {
  // Saved first because the output calls may change errno, and put back for the caller.
  const int code = errno;
  if (prefix != nullptr && *prefix != '\0')
    say_error("%s: %s\n", prefix, strerror(code));
  else
    say_error("%s\n", strerror(code));
  errno = code;
}
