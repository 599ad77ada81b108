// SPDX-License-Identifier: MIT
// e2e_metarate DISPLAY window-name SECONDS
// Counts the analysed frames the program draws, from outside: every analysed
// frame rewrites the META line with its own frame counter, so the text at
// (647, 650, 130 x 10) changes once per analysed frame. Reads that rectangle
// back every 2 ms for SECONDS seconds and prints the number of changes and
// their rate. A read caught between the erase and the new text (no white
// pixel) is skipped.
#include <X11/Xlib.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/proc.h"

namespace {

double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 || atof(argv[3]) <= 0) {
    fprintf(stderr, "usage: e2e_metarate DISPLAY window-name SECONDS\n");
    return 2;
  }
  double seconds = atof(argv[3]);
  Display *d = nullptr;
  Window w = vz_test::tool_window("e2e_metarate", argv[1], argv[2], 10000, &d);
  if (!w) return 1;
  std::vector<uint32_t> last;
  long changes = -1;  // the first text seen is no change
  double start = now_s(), end = start + seconds;
  while (now_s() < end) {
    vz_test::PixelRegion r = vz_test::read_region(d, w, 647, 650, 130, 10);
    bool text = false;
    for (uint32_t px : r.pixels) text = text || px == 0xFFFFFF;
    if (text && r.pixels != last) {
      changes++;
      last = r.pixels;
    }
    timespec pause = {0, 2000000L};
    nanosleep(&pause, nullptr);
  }
  double took = now_s() - start;
  printf("%ld META changes in %.1f s: %.2f analysed frames/s\n", changes < 0 ? 0 : changes, took,
         (changes < 0 ? 0 : changes) / took);
  XCloseDisplay(d);
  return 0;
}
