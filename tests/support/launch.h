// SPDX-License-Identifier: MIT
// Test support: one run of a program against the emulated receiver, on a
// private X server, with this environment, and its console. What every
// end-to-end fixture and vz_e2e do the same way:
//
//   vz_test::Launch run;                      // a private Xvfb and a working directory
//   ASSERT_TRUE(run.ready()) << run.error();
//   ASSERT_TRUE(run.put_image());             // the demo bitstream as ./tebo_4c.bin
//   ASSERT_TRUE(run.start({.env = {"RXEMU_FAULTS=drop@5"}})) << run.error();
//   ASSERT_TRUE(run.wait_streaming()) << run.describe();
//   EXPECT_TRUE(run.press(XK_q));
//   EXPECT_EQ(run.proc->wait_exit(10000), 0) << run.describe();
//
// The working directory is a TempDir (mode 0777). The program (by default
// build/virazodi-emu) is copied into it, so that the unprivileged child can
// run it even when the build tree is closed to other users, and runs there
// with DISPLAY set to the private server (or to what `display` is set to)
// and RXEMU_LOG to exchange.log in the directory; `env` comes after these
// and replaces them where it names them. Without a server (`.server =
// false`) the fixture starts one of its own kind with start_server(), or
// sets `display` to a name of its choice.
//
// The times are those of a busy machine: the program may take a minute to
// come up under a sanitizer or an emulated processor while other suites run.
#pragma once
// First: it shields gtest from Xlib's macros.
#include "support/proc.h"
#include "support/xvfb.h"

#include <memory>
#include <string>
#include <vector>

namespace vz_test {

inline const std::string emu_program = VZ_BUILD_DIR "/virazodi-emu";
inline const std::string demo_image = VZ_BUILD_DIR "/demo/tebo_4c.bin";
inline constexpr const char *window_name = "tebo_fft_4x16c_UI";
// Start-up to "Submitting transfers...", and a window to appear.
inline constexpr int startup_ms = 60000;
inline constexpr int window_ms = 20000;

struct LaunchOptions {
  bool server = true;  // start a private Xvfb now
  XvfbOptions x = {};  // of that server
  std::string program = emu_program;
};

struct RunOptions {
  std::vector<std::string> args = {};
  std::vector<std::string> env = {};  // NAME=value, after DISPLAY and RXEMU_LOG
  std::string program = {};           // empty: the copy of the launcher's program
  bool privileged = false;            // when root: keep root (memory lock, real-time priority)
  bool line_buffered = true;          // through stdbuf -oL
  long memlock_limit = -1;            // bytes; >= 0: RLIMIT_MEMLOCK of the child
};

struct Launch {
  explicit Launch(LaunchOptions options = {});
  ~Launch();
  Launch(const Launch &) = delete;
  Launch &operator=(const Launch &) = delete;

  // The server (if asked for) is up, the directory made, the program copied.
  bool ready() const { return error_.empty(); }
  const std::string &error() const { return error_; }

  // A server of these options in place of the one there is (if any).
  bool start_server(XvfbOptions x = {});
  Xvfb *server() const { return server_.get(); }

  const std::string &dir() const { return dir_.path(); }
  std::string binary() const;
  std::string log_path() const { return dir() + "/exchange.log"; }
  std::string log() const;
  std::vector<std::string> log_events(const std::string &ev) const;

  // Copies the demo bitstream (or another file) into the directory as tebo_4c.bin.
  bool put_image(const std::string &from = demo_image);

  // Starts the program; false (with error()) if it could not be started.
  // A run started before is ended first (SIGKILL if still running).
  bool start(RunOptions run = {});
  // Until "Submitting transfers..." is on its stdout.
  bool wait_streaming(int timeout_ms = startup_ms);
  // The program's window, found from a connection of the launcher's own
  // (kept open until the launcher goes); 0 if it did not appear.
  Window window(int timeout_ms = window_ms);
  Display *connection() const { return display_; }
  // A key pressed in the program's window (through XTEST).
  bool press(KeySym sym, int timeout_ms = window_ms);

  // The console for a failure message: stdout, then stderr, each cut to its
  // last `most` bytes.
  std::string describe(size_t most = 6000) const;

  std::string display;  // what DISPLAY is for the program
  std::unique_ptr<Process> proc;

 private:
  LaunchOptions options_;
  std::unique_ptr<Xvfb> server_;
  TempDir dir_;
  Display *display_ = nullptr;
  Window window_ = 0;
  std::string error_;
};

}  // namespace vz_test
