// SPDX-License-Identifier: MIT
// Values the user gave, made safe to print in a console line.
#include "usb/shown.h"

#include <cstdio>

std::string shown(const char *value) {
  std::string out;
  if (value == nullptr) return out;
  for (const char *p = value; *p != '\0'; p++) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != 0x7f) {
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}
