// SPDX-License-Identifier: MIT
// Test support: pixels read back from a drawable (raw, a rectangle, 8-bit
// RGB through its visual) and a window found by its name.
#include "support/pixels.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>

namespace vz_test {

namespace {

// XGetImage on a rectangle outside the window is a BadMatch error, which the
// default handler turns into exit(1); a read-back must fail softly instead.
int xerror_seen = 0;
// Returning from the handler lets Xlib carry on after the error; the flag is how get_image()
// learns that its request failed.
int note_xerror(Display *, XErrorEvent *) {
  xerror_seen = 1;
  return 0;
}

// Returns an image the caller must free with XDestroyImage, or null on failure. The error handler
// belongs to the whole process, so it is swapped only around this one request and then put back.
XImage *get_image(Display *d, Drawable w, int x, int y, int width, int height) {
  // Flushes out errors of earlier requests while the previous handler is still installed, so they
  // are not taken for a failure of this read.
  XSync(d, False);
  xerror_seen = 0;
  auto old = XSetErrorHandler(note_xerror);
  XImage *img =
      XGetImage(d, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  // Any error of the read must arrive before the old handler returns, or that handler would get
  // it.
  XSync(d, False);
  XSetErrorHandler(old);
  if (xerror_seen && img) {
    XDestroyImage(img);
    img = nullptr;
  }
  return img;
}

}  // namespace

uint32_t read_pixel(Display *d, Drawable w, int x, int y) {
  XImage *img = get_image(d, w, x, y, 1, 1);
  if (!img) return 0xFFFFFFFFu;
  uint32_t p = static_cast<uint32_t>(XGetPixel(img, 0, 0));
  XDestroyImage(img);
  return p;
}

PixelRegion read_region(Display *d, Drawable w, int x, int y, int width, int height) {
  PixelRegion r;
  XImage *img = get_image(d, w, x, y, width, height);
  // The region stays 0 x 0 with no pixels, so a caller must check its size before using at().
  if (!img) return r;
  r.width = width;
  r.height = height;
  r.pixels.resize(static_cast<size_t>(width) * height);
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) r.pixels[static_cast<size_t>(j) * width + i] = XGetPixel(img, i, j);
  XDestroyImage(img);
  return r;
}

namespace {

// One colour component of a TrueColor pixel, scaled to 8 bits.
uint8_t component(unsigned long pixel, unsigned long mask) {
  // An empty mask has no set bit, so the shift loop below would never find one to stop at.
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  unsigned long max = mask >> shift;
  unsigned long v = (pixel & mask) >> shift;
  // Adding half of max rounds to nearest. With the mask 0xF800 the shift is 11 and max is 31, so a
  // component of 16 gives (4080 + 15) / 31 = 132, and 31 gives 255.
  return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

}  // namespace

RgbImage capture_rgb(Display *d, Window w, int x, int y, int width, int height) {
  RgbImage out;
  XWindowAttributes attr;
  if (!XGetWindowAttributes(d, w, &attr)) return out;
  // A size of 0 or less means from x to the right edge: x = 100 in a window 640 wide gives 540. An
  // origin at or past the edge leaves nothing, and the result is empty.
  if (width <= 0) width = attr.width - x;
  if (height <= 0) height = attr.height - y;
  if (width <= 0 || height <= 0) return out;
  XImage *img = get_image(d, w, x, y, width, height);
  if (!img) return out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<size_t>(width) * height * 3);
  const Visual *v = attr.visual;
  bool direct = v->c_class == TrueColor || v->c_class == DirectColor;
  std::map<unsigned long, std::array<uint8_t, 3>> cmap;
  if (!direct) {
    // Indexed visual: look the distinct pixels up in the window's colormap.
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i) cmap[XGetPixel(img, i, j)];
    std::vector<XColor> colors;
    for (auto &e : cmap) colors.push_back(XColor{e.first, 0, 0, 0, 0, 0});
    // One request resolves all the distinct pixels, instead of one round trip per pixel. The
    // server answers with 16-bit components, of which the high byte is kept.
    if (!colors.empty()) XQueryColors(d, attr.colormap, colors.data(), static_cast<int>(colors.size()));
    for (auto &c : colors)
      cmap[c.pixel] = {static_cast<uint8_t>(c.red >> 8), static_cast<uint8_t>(c.green >> 8),
                       static_cast<uint8_t>(c.blue >> 8)};
  }
  for (int j = 0; j < height; ++j) {
    for (int i = 0; i < width; ++i) {
      unsigned long p = XGetPixel(img, i, j);
      uint8_t *dst = &out.rgb[(static_cast<size_t>(j) * width + i) * 3];
      if (direct) {
        dst[0] = component(p, v->red_mask);
        dst[1] = component(p, v->green_mask);
        dst[2] = component(p, v->blue_mask);
      } else {
        auto &c = cmap[p];
        dst[0] = c[0];
        dst[1] = c[1];
        dst[2] = c[2];
      }
    }
  }
  XDestroyImage(img);
  return out;
}

// Each window is tested before its children are pushed. XQueryTree lists children from bottom to
// top and the stack pops the last one first, so among siblings the topmost is searched first.
Window find_window(Display *d, const char *name) {
  std::vector<Window> stack{DefaultRootWindow(d)};
  while (!stack.empty()) {
    Window w = stack.back();
    stack.pop_back();
    char *title = nullptr;
    if (XFetchName(d, w, &title) && title) {
      bool match = strcmp(title, name) == 0;
      // The title is Xlib's memory, so it is freed before either way out.
      XFree(title);
      if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) stack.push_back(children[i]);
      if (children) XFree(children);
    }
  }
  return 0;
}

}  // namespace vz_test
