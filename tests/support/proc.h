// SPDX-License-Identifier: MIT
// Test support: run a program as a child process, watch its console, press
// keys in its window, and collect its exit status.
//
//   vz_test::TempDir dir;                       // mkdtemp, mode 0777, removed with its content
//   vz_test::Process p({.program = VZ_BUILD_DIR "/virazodi-emu",
//                       .env = {"DISPLAY=:5", "RXEMU_LOG=" + dir.path() + "/log"},
//                       .cwd = dir.path()});
//   ASSERT_TRUE(p.started()) << p.error();
//   EXPECT_TRUE(p.wait_output("Submitting transfers\\.\\.\\.", 10000)) << p.out();
//   EXPECT_EQ(p.wait_exit(10000), 0);
//
// The child gets the test's environment plus `env` (NAME=value entries,
// replacing a variable of the same name), runs in `cwd`, and has stdin on
// /dev/null unless `keep_stdin`. Its stdout and stderr go to two pipes that a
// thread of the runner drains into memory, so the child never blocks on a
// full pipe; out() and err() return what arrived so far.
//
// Privileges: when the test runs as root the child drops to uid and gid
// 65534 (nobody/nogroup, no supplementary groups) before exec, so it never
// has the right to lock memory or to use real-time scheduling and a faulty
// program cannot pin a core. The program, its directory and every file it
// must read or write have to be accessible to that user (TempDir is 0777).
// `memlock_limit` sets RLIMIT_MEMLOCK of the child (0: mlockall must fail
// even where the default limit would let a small program lock itself).
//
// Buffering: by default the program runs through `stdbuf -oL`, so that its
// standard output is line buffered as on a terminal and wait_output sees each
// line when it is printed, not when a 4 KiB block fills or the program ends.
//
// Exit: wait_exit returns the exit status (0 ... 255), 128 + the signal number
// if a signal ended the child, or -1 if it was still running at the time-out
// (it is then killed with SIGKILL and reaped). The destructor does the same
// to a child that is still running.
//
// Keys: press_key sends a key press and release through the XTEST extension
// to the window, after giving it the input focus (there is no window manager
// on Xvfb). find_window (support/xvfb.h) and wait_window locate it by name.
#pragma once

// First: it shields gtest from Xlib's macros.
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vz_test {

struct ProcOptions {
  std::string program;            // path of the executable
  std::vector<std::string> args;  // arguments after argv[0]
  std::vector<std::string> env;   // NAME=value, added to the test's environment
  std::string cwd;                // working directory; empty: the test's own
  bool keep_stdin = false;        // false: stdin is /dev/null
  bool unprivileged = true;       // when root: run as uid/gid 65534
  bool line_buffered = true;      // through stdbuf -oL
  long memlock_limit = -1;        // bytes; >= 0: RLIMIT_MEMLOCK of the child
};

class Process {
 public:
  explicit Process(ProcOptions options);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  bool started() const { return pid_ > 0; }
  const std::string &error() const { return error_; }
  pid_t pid() const { return pid_; }

  std::string out() const;
  std::string err() const;

  // Waits until the captured stdout (or stderr) matches the ECMAScript regex
  // somewhere, or the time-out passes, or the child closed its output.
  bool wait_output(const std::string &regex, int timeout_ms, bool on_stderr = false);

  // See the header comment for the result.
  int wait_exit(int timeout_ms);
  bool running();
  void signal(int sig);

 private:
  void drain(int out_fd, int err_fd);

  pid_t pid_ = -1;
  int status_ = -1;  // once reaped
  std::string error_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool closed_ = false;
  std::thread reader_;
};

// A fresh directory from mkdtemp under $TMPDIR or /tmp, mode 0777 so that an
// unprivileged child can work in it; removed recursively by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Copies a file; the copy is readable by everyone. False if either side fails.
bool copy_file(const std::string &from, const std::string &to);
// Whole content of a file, empty if it cannot be read.
std::string read_file(const std::string &path);

// Polls for a window of that WM_NAME; 0 if none appeared within the time-out.
Window wait_window(Display *d, const char *name, int timeout_ms);

// For the small X tools of the tests: a connection to `display` in *d and
// its window named `name` (waited for up to timeout_ms; a null name: the
// root window); or a line on stderr led by `tool` and 0, with no connection.
Window tool_window(const char *tool, const char *display, const char *name, int timeout_ms, Display **d);

// Focus to the window, then an XTEST press and release of the key that
// produces `sym` (no modifiers). False if the server lacks XTEST or no key
// produces the keysym.
bool press_key(Display *d, Window w, KeySym sym);

}  // namespace vz_test
