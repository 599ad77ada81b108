// SPDX-License-Identifier: MIT
// Test support: a private X server (Xvfb) per test, pixel read-back and a
// small PNG writer.
//
// Starting a server:
//
//   vz_test::Xvfb x;                 // 1280 x 1024, depth 24
//   vz_test::Xvfb x16({.depth = 16}); // any depth Xvfb accepts: 8, 15, 16, 24, 30
//   ASSERT_TRUE(x.ok()) << x.error();
//   Display *d = XOpenDisplay(x.name());   // or x.export_display() and XOpenDisplay(nullptr)
//
// The server is started as `Xvfb -displayfd FD -screen 0 WxHxD -nolisten tcp`:
// it picks the first free display number itself (lock file and socket), and
// writes the number to FD only once it accepts connections, so no display
// number, port or /tmp name is fixed and many tests may start servers at the
// same time. It allows local connections from every user (no -auth), so a
// program run through setpriv as another user can connect too. The
// destructor stops it (SIGTERM, then SIGKILL after 5 s) and waits until it
// has exited. A small watchdog process stops the server as well when the
// test process ends without running the destructor (a crash, _exit, a killed
// test), whichever thread started it.
//
// Gtest fixtures: derive from vz_test::XvfbTest (depth 24) or
// vz_test::XvfbTestDepth<16> etc.; SetUp starts the server, opens a
// connection in `display`, and fails the test if either does not work.
//
// Read-back: read_pixel() returns the raw pixel value at a point of a
// window (as the server stores it: at depth 24 0xRRGGBB, at depth 16 RGB565),
// read_region() a rectangle of raw pixels, capture_rgb() a rectangle as
// 8-bit RGB via the drawable's visual (TrueColor masks or the colormap).
// Drawing requests must have reached the server first: call XSync.
//
// write_png() writes 8-bit RGB as a PNG without zlib (deflate "stored"
// blocks, CRC-32 and Adler-32).
#pragma once

// Xlib defines None and Bool as macros, which break gtest's templates when
// Xlib comes first. Include this header in place of <gtest/gtest.h> in any
// test that also uses Xlib: it shields gtest, whatever the include order.
#pragma push_macro("None")
#pragma push_macro("Bool")
#undef None
#undef Bool
#include <gtest/gtest.h>
#pragma pop_macro("Bool")
#pragma pop_macro("None")

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vz_test {

struct XvfbOptions {
  int width = 1280;
  int height = 1024;
  int depth = 24;
  int timeout_ms = 60000;  // how long to wait for the server to come up (a busy machine)
};

class Xvfb {
 public:
  explicit Xvfb(XvfbOptions options = {});
  ~Xvfb();
  Xvfb(const Xvfb &) = delete;
  Xvfb &operator=(const Xvfb &) = delete;

  bool ok() const { return number_ >= 0; }
  // Why the server did not start, with the end of its own log.
  const std::string &error() const { return error_; }
  // Display name such as ":3"; empty when not ok().
  const char *name() const { return name_.c_str(); }
  int number() const { return number_; }
  int depth() const { return options_.depth; }
  // Sets DISPLAY in this process's environment to name(); child processes
  // started later inherit it.
  void export_display() const;
  // Stops the server now (idempotent); the destructor calls it.
  void stop();

 private:
  XvfbOptions options_;
  pid_t pid_ = -1;  // the watchdog that owns the server process
  int watch_ = -1;
  int number_ = -1;
  std::string name_;
  std::string error_;
};

// Starts an Xvfb of the given depth and opens one connection to it.
template <int Depth>
class XvfbTestDepth : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Xvfb>(XvfbOptions{.depth = Depth});
    ASSERT_TRUE(server_->ok()) << server_->error();
    display = XOpenDisplay(server_->name());
    ASSERT_NE(display, nullptr) << "cannot connect to Xvfb " << server_->name();
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
    display = nullptr;
    server_.reset();
  }
  Xvfb &server() { return *server_; }

  Display *display = nullptr;

 private:
  std::unique_ptr<Xvfb> server_;
};
using XvfbTest = XvfbTestDepth<24>;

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

// PNG encoding of 8-bit RGB; write_png returns false (with errno set) on an I/O failure.
std::vector<uint8_t> encode_png(const RgbImage &image);
bool write_png(const std::string &path, const RgbImage &image);

// The checksums the PNG writer uses, exposed for its tests.
uint32_t crc32(const uint8_t *data, size_t length, uint32_t crc = 0);
uint32_t adler32(const uint8_t *data, size_t length, uint32_t adler = 1);

}  // namespace vz_test
