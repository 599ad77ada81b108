// SPDX-License-Identifier: MIT
// Test support: a private X server (Xvfb) per test. With it, for the tests
// that include only this header: the pixel read-back (support/pixels.h) and
// the PNG writer (support/png.h).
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

#include <memory>
#include <string>

#include "support/pixels.h"
#include "support/png.h"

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

}  // namespace vz_test
