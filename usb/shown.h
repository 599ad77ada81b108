// SPDX-License-Identifier: MIT
// A value from outside the program (a serial number, a path, an option's
// argument, an environment variable, a line of a file, a device's string) as
// a console line shows it: each control character as an escape (\n, \r, \t,
// or \xHH: DEL and the C1 controls too) and each byte that is no UTF-8
// character as \xHH, so that the line stays one line and no terminal
// sequence in the value reaches the terminal; every other character (UTF-8
// text included) as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string shown(const char *value);
inline std::string shown(const std::string &value) { return shown(value.c_str()); }

// The length of the UTF-8 character at `s` (of at most `n` bytes), 1 to 4,
// its code point in *code; 0 where the bytes there are no character (a
// stray or cut-short sequence, an overlong form, a surrogate, beyond
// U+10FFFF).
int utf8_char(const char *s, size_t n, uint32_t *code);
