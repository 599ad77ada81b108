// SPDX-License-Identifier: MIT
// The line for a pool that the library took only in part: mostly the
// kernel's usbfs memory limit, which every program's USB transfers share
// (16 MiB by default), so that a deep pool runs with fewer transfers in
// flight than it asked for.
#include "session/session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *usbfs_limit_path = "/sys/module/usbcore/parameters/usbfs_memory_mb";

// The limit as the kernel gives it: "16 MiB", "0 MiB, no limit", or the
// default where the file is not there (a container without /sys, say).
void read_limit(char *text, size_t size) {
  snprintf(text, size, "not readable here; 16 MiB unless set otherwise");
  FILE *f = fopen(usbfs_limit_path, "re");
  if (f == nullptr) return;
  char value[32] = {};
  if (fgets(value, sizeof value, f) != nullptr) {
    char *end = nullptr;
    const unsigned long mb = strtoul(value, &end, 10);
    if (end != value) snprintf(text, size, mb == 0 ? "%lu MiB, no limit" : "%lu MiB", mb);
  }
  fclose(f);
}

}  // namespace

void tell_partial_pool(int submitted, int asked, int refusal) {
  if (refusal == LIBUSB_ERROR_NO_MEM) {
    char limit[64];
    read_limit(limit, sizeof limit);
    say_error(
        "%d of %d transfers submitted: the kernel's usbfs memory limit (%s: %s) takes no more; the "
        "stream goes on with %d\n",
        submitted, asked, usbfs_limit_path, limit, submitted);
  } else {
    say_error("%d of %d transfers submitted: the rest were refused (%s); the stream goes on with %d\n",
              submitted, asked, libusb_error_name(refusal), submitted);
  }
}
