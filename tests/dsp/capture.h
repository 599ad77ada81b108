// SPDX-License-Identifier: MIT
// Captures what the code under test prints on standard output.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    if (pipe(fds_) != 0) return;
    saved_ = dup(STDOUT_FILENO);
    dup2(fds_[1], STDOUT_FILENO);
  }
  ~StdoutCapture() { finish(); }
  // Everything printed since construction (at most a pipe's worth).
  std::string finish() {
    if (saved_ >= 0) {
      fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      close(fds_[1]);
      saved_ = -1;
      char buf[4096];
      ssize_t got;
      while ((got = read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, size_t(got));
      close(fds_[0]);
    }
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};
