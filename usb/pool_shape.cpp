// SPDX-License-Identifier: MIT
// The checks of a chosen pool shape: the number of transfers in flight and
// the bytes per transfer, as a user gives them on the command line.
#include "usb/usb.h"

namespace {

// A plain decimal number: digits only, no sign, no blanks, no suffix. Values
// far past every limit stop the scan, so no text can overflow it.
bool decimal(const char *text, long *out) {
  if (text == nullptr || *text == '\0') return false;
  long v = 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > 100000000) return false;
  }
  *out = v;
  return true;
}

}  // namespace

bool pool_count_value(const char *text, int *out) {
  long v = 0;
  if (!decimal(text, &v) || v < 1 || v > pool_size_max) return false;
  *out = int(v);
  return true;
}

bool transfer_size_value(const char *text, int *out) {
  long v = 0;
  if (!decimal(text, &v) || v < packet_size || v > transfer_size_max || v % packet_size != 0) return false;
  *out = int(v);
  return true;
}
