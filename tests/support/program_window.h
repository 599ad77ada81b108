// SPDX-License-Identifier: MIT
// The program's window as its start opens it, on the display DISPLAY names,
// with the spectrum tables it draws from; its closing; and a fixture that
// has it open on a private Xvfb.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

#include "display/display.h"
#include "dsp/dsp.h"
#include "support/xvfb.h"

namespace vz_test {

inline void open_program_window() {
  init_x(1000, 690, "tebo_fft_4x16c_UI", "VIRAZODI");
  setpal16(barva);
  fftmojprip_f(uint32_t(nfft), wr, wi, bi);
  pripwin(nfft, wind, 4, 1.0);
}

// Frees the window's graphics contexts, destroys it and closes the display.
inline void close_program_window() {
  if (!dis) return;
  XFreeGC(dis, gc);
  XFreeGC(dis, gc2);
  XDestroyWindow(dis, win);
  XCloseDisplay(dis);
  dis = nullptr;
}

// A private Xvfb with the program's window open on it.
class ProgramWindowTest : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (HasFatalFailure()) return;
    server().export_display();
    open_program_window();
  }
  void TearDown() override {
    close_program_window();
    XvfbTest::TearDown();
  }
};

}  // namespace vz_test
