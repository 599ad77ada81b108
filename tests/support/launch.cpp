// SPDX-License-Identifier: MIT
// The run of a program against the emulated receiver on a private X server
// (support/launch.h).
#include "support/launch.h"

#include "support/console.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vz_test {

// Prepares a temporary directory with a copy of the program, starts that copy with DISPLAY and
// RXEMU_LOG set for this run, and drives its window over a separate X connection. The constructor
// stops at the first failure and leaves its text in error_, which ready() tests. start() and
// start_server() both drop the connection and the cached window, and window() opens and finds them
// again on demand.
Launch::Launch(LaunchOptions options) : options_(std::move(options)) {
  if (dir_.path().empty()) {
    error_ = "no temporary directory";
    return;
  }
  if (access(options_.program.c_str(), X_OK) != 0) {
    error_ = options_.program + " is not built";
    return;
  }
  // copy_file() leaves the copy at mode 0644, so the execute bits have to be set after it.
  if (!copy_file(options_.program, binary()) || chmod(binary().c_str(), 0755) != 0) {
    error_ = "cannot copy " + options_.program + " to " + binary();
    return;
  }
  if (options_.server) start_server(options_.x);
}

Launch::~Launch() {
  // Members go in reverse order of declaration, which would remove the directory and the server
  // before proc; the reset ends the program while both still exist.
  proc.reset();
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool Launch::start_server(XvfbOptions x) {
  if (display_ != nullptr) XCloseDisplay(display_);
  display_ = nullptr;
  window_ = 0;
  server_ = std::make_unique<Xvfb>(x);
  if (!server_->ok()) {
    error_ = server_->error();
    return false;
  }
  display = server_->name();
  error_.clear();
  return true;
}

std::string Launch::binary() const {
  // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  return dir() + "/" + options_.program.substr(options_.program.rfind('/') + 1);
}

std::string Launch::log() const { return read_file(log_path()); }

std::vector<std::string> Launch::log_events(const std::string &ev) const { return events_of(log(), ev); }

bool Launch::put_image(const std::string &from) { return copy_file(from, dir() + "/tebo_4c.bin"); }

bool Launch::start(RunOptions run) {
  proc.reset();
  if (display_ != nullptr) XCloseDisplay(display_);
  display_ = nullptr;
  window_ = 0;
  ProcOptions o;
  o.program = run.program.empty() ? binary() : run.program;
  o.args = std::move(run.args);
  o.cwd = dir();
  // Later entries replace earlier ones of the same name.
  for (const std::string &e : std::vector<std::string>{"DISPLAY=" + display, "RXEMU_LOG=" + log_path()}) {
    // child_environment() removes only inherited entries, so a default that run.env also names is
    // left out here. The '=' stays in the name so that "DISPLAY=" does not match "DISPLAY_X=1".
    const std::string name = e.substr(0, e.find('=') + 1);
    bool given = false;
    for (const std::string &x : run.env) given = given || x.compare(0, name.size(), name) == 0;
    if (!given) o.env.push_back(e);
  }
  o.env.insert(o.env.end(), run.env.begin(), run.env.end());
  o.unprivileged = !run.privileged;
  o.line_buffered = run.line_buffered;
  o.memlock_limit = run.memlock_limit;
  proc = std::make_unique<Process>(o);
  if (!proc->started()) {
    error_ = proc->error();
    return false;
  }
  return true;
}

bool Launch::wait_streaming(int timeout_ms) {
  return proc && proc->wait_output("(^|\n)Submitting transfers\\.\\.\\.\n", timeout_ms);
}

Window Launch::window(int timeout_ms) {
  if (window_ != 0) return window_;
  if (display_ == nullptr) display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr) return 0;
  // A search that timed out leaves 0 here, so the next call searches again.
  window_ = wait_window(display_, window_name, timeout_ms);
  return window_;
}

bool Launch::press(KeySym sym, int timeout_ms) {
  Window w = window(timeout_ms);
  return w != 0 && press_key(display_, w, sym);
}

std::string Launch::describe(size_t most) const {
  if (!proc) return "\n(no program started)";
  auto tail = [most](const std::string &s) {
    return s.size() > most ? "..." + s.substr(s.size() - most) : s;
  };
  return "\n--- stdout:\n" + tail(proc->out()) + "\n--- stderr:\n" + tail(proc->err());
}

}  // namespace vz_test
