// SPDX-License-Identifier: MIT
// Values from outside, made safe to print in a console line.
#include "usb/shown.h"

#include <cstdio>
#include <cstring>

int utf8_char(const char *s, size_t n, uint32_t *code) {
  if (n == 0) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  int more = 0;
  // least is the smallest code point that needs the chosen length; a smaller result is an overlong
  // form, such as C0 80 for 0.
  uint32_t cp = 0, least = 0;
  if (c < 0x80) {
    *code = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    more = 1, cp = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    more = 2, cp = c & 0x0F, least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    more = 3, cp = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // The lead byte counts towards n, so a three-byte form (more is 2) needs n of at least 3; the
  // loop below then stays within n.
  if (size_t(more) >= n) return 0;
  for (int k = 1; k <= more; k++) {
    const auto d = static_cast<unsigned char>(s[k]);
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with cp 3 and gives 3 << 6 | 0x29 = 0xE9.
    cp = cp << 6 | (d & 0x3F);
  }
  // No overlong forms, no surrogates, nothing beyond U+10FFFF.
  if (cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  *code = cp;
  return more + 1;
}

std::string shown(const char *value) {
  std::string out;
  if (value == nullptr) return out;
  const size_t n = strlen(value);
  for (size_t i = 0; i < n;) {
    uint32_t code = 0;
    const int length = utf8_char(value + i, n - i, &code);
    // A C1 control is valid UTF-8 of length 2, so U+0085 is turned away here and comes out as
    // \xc2\x85.
    if (length > 0 && code >= 0x20 && !(code >= 0x7f && code <= 0x9f)) {
      out.append(value + i, size_t(length));
      i += size_t(length);
      continue;
    }
    const char c = value[i];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // A control character byte by byte, a byte that is no character alone.
      for (int k = 0; k < (length > 0 ? length : 1); k++) {
        char hex[5];
        snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(value[i + size_t(k)]));
        out += hex;
      }
    }
    // A bad byte advances the scan by one only, so a character right after it is still recognised:
    // FF 41 gives \xffA.
    i += size_t(length > 0 ? length : 1);
  }
  return out;
}
