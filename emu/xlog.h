// SPDX-License-Identifier: MIT
// The exchange log's interface (emu/xlog.cpp): one JSON object per line,
// each stamped with the model time; the helpers that format its values.
#pragma once

#include <cstddef>
#include <string>

namespace rxemu {

// Starts writing to `path` (none when empty), after flushing the old file.
void log_open(const std::string &path);
// One line; `fmt` gives the keys after "t", starting with "ev".
void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_flush();
// Forgets the lines kept for rxemu::exchange().
void log_clear();

std::string json_string(const std::string &text);  // quoted and escaped
std::string hex_bytes(const unsigned char *data, size_t n);

}  // namespace rxemu
