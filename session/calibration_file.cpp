// SPDX-License-Identifier: MIT
// The calibration file on disk: read and checked, written whole through a
// temporary file, and the lines said once about its use.
#include "session/calibration_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

bool calibration_load(const char *program, const char *path, calibration &out, char *message, size_t size) {
  // Not blocking on a FIFO; only a regular file is a calibration.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    snprintf(message, size, "%s: --calibration %s: %s", program, path, strerror(errno));
    return false;
  }
  struct stat st {};
  char text[calibration_file_max + 2];
  size_t have = 0;
  const char *trouble = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    trouble = "not a calibration file (not a regular file)";
  } else {
    for (;;) {
      const ssize_t n = read(fd, text + have, sizeof text - 1 - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        trouble = strerror(errno);
        break;
      }
      if (n == 0 || (have += size_t(n)) == sizeof text - 1) break;
    }
  }
  close(fd);
  if (trouble != nullptr) {
    snprintf(message, size, "%s: --calibration %s: %s", program, path, trouble);
    return false;
  }
  text[have] = '\0';
  char why[200];
  if (memchr(text, '\0', have) != nullptr) {
    snprintf(message, size, "%s: --calibration %s: not a calibration file (it holds a NUL byte)", program,
             path);
    return false;
  }
  if (!calibration_parse(text, out, why, sizeof why)) {
    snprintf(message, size, "%s: --calibration %s: %s", program, path, why);
    return false;
  }
  return true;
}

bool calibration_save(const char *program, const char *path, const calibration &cal, char *message,
                      size_t size) {
  char text[calibration_file_max];
  const size_t n = calibration_format(cal, text, sizeof text);
  char temporary[4096];
  if (n == 0 || snprintf(temporary, sizeof temporary, "%s.part", path) >= int(sizeof temporary)) {
    snprintf(message, size, "%s: --calibrate %s: the name is too long", program, path);
    return false;
  }
  const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    snprintf(message, size, "%s: --calibrate %s: %s", program, temporary, strerror(errno));
    return false;
  }
  size_t done = 0;
  int error = 0;
  while (done < n) {
    const ssize_t k = write(fd, text + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      error = errno;
      break;
    }
    done += size_t(k);
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary, path) != 0) error = errno;
  if (error != 0) {
    unlink(temporary);
    snprintf(message, size, "%s: --calibrate %s: %s", program, path, strerror(error));
    return false;
  }
  return true;
}

bool calibration_far_line(const char *program, const calibration &cal, double centre_hz, char *line,
                          size_t size) {
  const double apart = std::fabs(centre_hz - cal.frequency_hz);
  if (!(apart > calibration_far_hz)) return false;
  snprintf(line, size,
           "%s: the calibration was measured at %.6f MHz, %.3f MHz from the centre frequency %.6f MHz: the "
           "receivers' phases may differ there",
           program, cal.frequency_hz / 1e6, apart / 1e6, centre_hz / 1e6);
  return true;
}

void array_uncorrected_line(const char *program, char *line, size_t size) {
  snprintf(line, size,
           "%s: --array without --calibration: the bearings are uncorrected for the receivers' own phases",
           program);
}
