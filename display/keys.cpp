// SPDX-License-Identifier: MIT
// The help line under the panels, made from the table of tuning keys.
#include "display/keys.h"

#include <cstdio>

namespace {

// Appends at `n`, as far as the buffer goes; returns the full length so far.
size_t append(char *text, size_t size, size_t n, const char *part) {
  const size_t at = n < size ? n : size;
  const int added = snprintf(text + at, size - at, "%s", part);
  return n + size_t(added > 0 ? added : 0);
}

}  // namespace

int key_help_text(char *text, size_t size) {
  if (size > 0) text[0] = '\0';
  size_t n = append(text, size, 0, key_help_lead);
  for (const tuning_key_pair &k : tuning_keys) n = append(text, size, n, k.help);
  n = append(text, size, n, key_help_quit);
  return int(n);
}
