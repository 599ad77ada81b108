// SPDX-License-Identifier: MIT
// Test support: a private X server (Xvfb) per test, and the watchdog that
// stops it when the test process ends without its destructor.
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vz_test {

namespace {

// The tail of the server's own log, for error messages.
std::string read_log(int fd) {
  if (fd < 0) return {};
  std::string log;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    log.append(buf, static_cast<size_t>(n));
    off += n;
  }
  if (log.size() > 2000) log = "..." + log.substr(log.size() - 2000);
  return log;
}

// An anonymous file for the server's stdout and stderr: created and unlinked
// at once, so nothing is left behind in the temporary directory.
int anonymous_log() {
  const char *tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vz-xvfb-log-XXXXXX";
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd >= 0) unlink(buf.data());
  return fd;
}

bool wait_exit(pid_t pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Xvfb::Xvfb(XvfbOptions options) : options_(options) {
  int fds[2], watch[2];
  if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(watch, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + strerror(errno);
    return;
  }
  int log = anonymous_log();

  // Everything the children need is prepared before fork: only
  // async-signal-safe calls run between fork and exec.
  std::string fd_arg = std::to_string(fds[1]);
  std::string screen_arg = std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x" +
                           std::to_string(options_.depth);
  const char *argv[] = {"Xvfb",      "-displayfd", fd_arg.c_str(), "-screen", "0", screen_arg.c_str(),
                        "-nolisten", "tcp",        "-noreset",     nullptr};

  // Two processes: a watchdog, our child, and the server, its child. The
  // watchdog holds the read end of `watch`; when this process ends in any
  // way (a crash included) or calls stop(), the pipe reaches end of file and
  // the watchdog stops the server and reaps it before exiting itself.
  pid_t pid = fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + strerror(errno);
    for (int fd : {fds[0], fds[1], watch[0], watch[1], log})
      if (fd >= 0) close(fd);
    return;
  }
  if (pid == 0) {
    // Keep only our three descriptors: a copy of another server's watch pipe
    // (a fork from another thread) would keep that server alive.
    int keep[3] = {watch[0], fds[1], log};
    std::sort(keep, keep + 3);
    unsigned next = 3;
    for (int fd : keep) {
      if (fd < 0) continue;
      if (static_cast<unsigned>(fd) > next) close_range(next, static_cast<unsigned>(fd) - 1, 0);
      next = static_cast<unsigned>(fd) + 1;
    }
    close_range(next, ~0u, 0);
    pid_t server = fork();
    if (server == 0) {
      close(watch[0]);
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      fcntl(fds[1], F_SETFD, 0);  // the one descriptor the server must inherit
      execvp("Xvfb", const_cast<char *const *>(argv));
      const char msg[] = "exec Xvfb failed (is the xvfb package installed?)\n";
      ssize_t ignored = write(2, msg, sizeof msg - 1);
      (void)ignored;
      _exit(127);
    }
    close(fds[1]);  // so the parent sees end of file if the server dies early
    if (server < 0) _exit(127);
    for (;;) {
      pollfd p{watch[0], POLLIN, 0};
      int r = poll(&p, 1, 100);
      if (r > 0) {
        char c;
        if (read(watch[0], &c, 1) <= 0) break;
      }
      if (waitpid(server, nullptr, WNOHANG) == server) _exit(0);
    }
    kill(server, SIGTERM);
    for (int i = 0; i < 500; ++i) {  // 5 s for a clean exit, which removes its lock file
      if (waitpid(server, nullptr, WNOHANG) == server) _exit(0);
      usleep(10000);
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    _exit(0);
  }
  pid_ = pid;
  watch_ = watch[1];
  close(watch[0]);
  close(fds[1]);

  // The server writes its display number and a newline once it listens.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.timeout_ms);
  bool done = false;
  while (!done) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[64];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed the pipe: it has exited
    got.append(buf, static_cast<size_t>(n));
    done = got.find('\n') != std::string::npos;
  }
  close(fds[0]);

  if (done) {
    char *end = nullptr;
    long number = strtol(got.c_str(), &end, 10);
    if (end != got.c_str() && number >= 0) {
      number_ = static_cast<int>(number);
      // Formatted in place: GCC 12 at -O3 takes the string concatenation
      // for an overlapping copy (-Wrestrict) and fails the Release build.
      char text[16];
      snprintf(text, sizeof text, ":%d", number_);
      name_ = text;
    }
  }
  if (number_ < 0) {
    stop();
    error_ = "Xvfb (" + screen_arg + ") did not come up within " + std::to_string(options_.timeout_ms) +
             " ms; its log:\n" + read_log(log);
  }
  if (log >= 0) close(log);
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::export_display() const { setenv("DISPLAY", name_.c_str(), 1); }

void Xvfb::stop() {
  if (pid_ <= 0) return;
  close(watch_);
  watch_ = -1;
  // The watchdog stops the server within 5 s, with SIGKILL at the latest.
  if (!wait_exit(pid_, 8000)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  number_ = -1;
  name_.clear();
}

}  // namespace vz_test
