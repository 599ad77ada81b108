// SPDX-License-Identifier: MIT
// Holds a usbfs testbed open for manual runs: prints its UMOCKDEV_DIR, then
// serves until standard input closes.
//
//   usbfs_bed [configured] [rate=R] [faults=LIST] [log=PATH]
//   UMOCKDEV_DIR=... umockdev-wrapper build/virazodi
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "usbfs_testbed.h"

// Parses the arguments into testbed options, starts the bed, blocks on standard input, and then
// prints the traffic the bed recorded before stopping it.
int main(int argc, char **argv) {
  rxemu::usbfs::testbed_options o;
  // The client is started separately and may run as another user, such as nobody.
  o.world_access = true;
  o.model.sample_rate = 2048;
  // Unmatched arguments are skipped, and a repeated one overrides the earlier; "rate=16384" is
  // read from offset 5, giving 16384.0, while text without a number gives 0.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "configured"))
      o.model.configured = true;
    else if (!std::strncmp(argv[i], "rate=", 5))
      o.model.sample_rate = std::atof(argv[i] + 5);
    else if (!std::strncmp(argv[i], "faults=", 7))
      o.model.faults = argv[i] + 7;
    else if (!std::strncmp(argv[i], "log=", 4))
      o.model.log_path = argv[i] + 4;
  }
  std::string error;
  rxemu::usbfs::testbed *bed = rxemu::usbfs::testbed_start(o, &error);
  if (!bed) {
    std::fprintf(stderr, "usbfs_bed: %s\n", error.c_str());
    return 1;
  }
  std::printf("UMOCKDEV_DIR=%s\n", rxemu::usbfs::testbed_root(bed).c_str());
  // Into a pipe stdout is block-buffered, so without the flush a script would not see the
  // directory while the bed waits below.
  std::fflush(stdout);
  // Typed lines are discarded; only end of input, such as Ctrl-D, ends the wait, so with /dev/null
  // as input it ends at once.
  while (std::getchar() != EOF) {
  }
  // Fetched before testbed_stop, while the handle is still valid.
  rxemu::usbfs::exchange e = rxemu::usbfs::testbed_exchange(bed);
  std::printf(
      "opens %d controls %zu commands %zu config bytes %llu in submitted %llu filled %llu discarded %llu "
      "frames sent %llu configured %d (%s)\n",
      e.opens, e.controls.size(), e.commands.size(), (unsigned long long)e.model.config_bytes,
      (unsigned long long)e.in_submitted, (unsigned long long)e.in_filled, (unsigned long long)e.in_discarded,
      (unsigned long long)e.model.frames_sent, e.configured, e.config.reason.c_str());
  for (unsigned long r : e.unknown_requests) std::printf("unknown ioctl %#lx\n", r);
  rxemu::usbfs::testbed_stop(bed);
  return 0;
}
