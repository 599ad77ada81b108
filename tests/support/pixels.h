// SPDX-License-Identifier: MIT
// Test support: pixel read-back from an X drawable.
//
// Read-back: read_pixel() returns the raw pixel value at a point of a
// window (as the server stores it: at depth 24 0xRRGGBB, at depth 16 RGB565),
// read_region() a rectangle of raw pixels, capture_rgb() a rectangle as
// 8-bit RGB via the drawable's visual (TrueColor masks or the colormap).
// Drawing requests must have reached the server first: call XSync.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

namespace vz_test {

// Raw pixel values, row-major, width x height.
struct PixelRegion {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes per pixel, row-major
};

// Raw pixel at (x, y) of the drawable; 0xFFFFFFFF if XGetImage fails
// (for instance a point outside the window).
uint32_t read_pixel(Display *d, Drawable w, int x, int y);
// Raw pixels of a rectangle; empty region if XGetImage fails.
PixelRegion read_region(Display *d, Drawable w, int x, int y, int width, int height);
// A rectangle as 8-bit RGB; width or height 0 means the whole drawable.
RgbImage capture_rgb(Display *d, Window w, int x = 0, int y = 0, int width = 0, int height = 0);

// Finds a window (depth first from the root) whose WM_NAME equals name; 0 if none.
Window find_window(Display *d, const char *name);

}  // namespace vz_test
