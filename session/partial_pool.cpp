// SPDX-License-Identifier: MIT
// The lines for what the library refused the stream's channel: a pool it
// took only in part, mostly for the kernel's usbfs memory limit, which every
// program's USB transfers share (16 MiB by default), so that a deep pool runs
// with fewer transfers in flight than it asked for; and a tuning command the
// receiver did not take, for that limit (a pool that left no room for it) or
// any other reason.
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

void tell_tuning_refused(double asked_hz, int result, int sent, const double *stays_hz) {
  char why[256];
  if (result == LIBUSB_ERROR_NO_MEM) {
    char limit[64];
    read_limit(limit, sizeof limit);
    snprintf(why, sizeof why, "the kernel's usbfs memory limit (%s: %s) has no room left beside the stream",
             usbfs_limit_path, limit);
  } else if (result != 0) {
    snprintf(why, sizeof why, "%s, %d of %d bytes sent", libusb_error_name(result), sent, tune_command_bytes);
  } else {
    snprintf(why, sizeof why, "%d of %d bytes sent", sent, tune_command_bytes);
  }
  if (stays_hz != nullptr)
    say_error("Tuning command for %.6f MHz not taken: %s; the receiver stays at %.6f MHz\n", asked_hz / 1e6,
              why, *stays_hz / 1e6);
  else
    say_error("Tuning command for %.6f MHz not taken: %s; the receiver keeps the tuning it had\n",
              asked_hz / 1e6, why);
}
