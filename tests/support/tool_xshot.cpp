// SPDX-License-Identifier: MIT
// xshot DISPLAY out.png [window-name]
// Saves the root window, or the first window whose title is window-name, as
// an 8-bit RGB PNG.
#include <cstdio>

#include "support/proc.h"

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: xshot DISPLAY out.png [window-name]\n");
    return 2;
  }
  Display *d = nullptr;
  Window w = vz_test::tool_window("xshot", argv[1], argc == 4 ? argv[3] : nullptr, 0, &d);
  if (!w) return 1;
  vz_test::RgbImage img = vz_test::capture_rgb(d, w);
  XCloseDisplay(d);
  if (img.width == 0) {
    fprintf(stderr, "xshot: cannot read the window's pixels (is it mapped and on screen?)\n");
    return 1;
  }
  if (!vz_test::write_png(argv[2], img)) {
    perror(argv[2]);
    return 1;
  }
  printf("%s: %d x %d\n", argv[2], img.width, img.height);
  return 0;
}
