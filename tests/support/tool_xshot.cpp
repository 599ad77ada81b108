// SPDX-License-Identifier: MIT
// xshot DISPLAY out.png [window-name]
// Saves the root window, or the first window whose title is window-name, as
// an 8-bit RGB PNG.
#include <cstdio>

#include "support/xvfb.h"

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: xshot DISPLAY out.png [window-name]\n");
    return 2;
  }
  Display *d = XOpenDisplay(argv[1]);
  if (!d) {
    fprintf(stderr, "xshot: cannot open X display \"%s\"\n", argv[1]);
    return 1;
  }
  Window w = DefaultRootWindow(d);
  if (argc == 4) {
    w = vz_test::find_window(d, argv[3]);
    if (!w) {
      fprintf(stderr, "xshot: no window named \"%s\" on %s\n", argv[3], argv[1]);
      XCloseDisplay(d);
      return 1;
    }
  }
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
