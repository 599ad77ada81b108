// SPDX-License-Identifier: MIT
// The calibration file on disk: read whole and checked for being a small
// text, written whole through a temporary file, and the lines said once
// about its use.
#include "session/calibration_file.h"

#include "usb/shown.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

// Moves calibration text between disk and the caller's buffers and builds the one-line messages
// that go with it. Reading takes the whole file or refuses it, and the parser's later refusal gets
// its wording from a separate function here. Writing is split in two: a check that creates
// nothing, meant to come before the run, and the write itself, which goes through a ".part" file
// and a rename. The check holds only for the moment it is made, so the write reports its own
// failures too. No state is kept between calls, and messages are cut at the size the caller gives.
bool calibration_file_read(const char *program, const char *path, char *text, size_t size, char *message,
                           size_t message_size) {
  // Not blocking on a FIFO; only a regular file is a calibration.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    snprintf(message, message_size, "%s: --calibration %s: %s", program, shown(path).c_str(),
             strerror(errno));
    return false;
  }
  struct stat st {};
  size_t have = 0;
  const char *trouble = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    trouble = "not a calibration file (not a regular file)";
  } else {
    for (;;) {
      const ssize_t n = read(fd, text + have, size - 1 - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        trouble = strerror(errno);
        break;
      }
      if (n == 0) break;
      have += size_t(n);
      // With size 8, seven bytes fill the buffer. Leaving the loop here matters: another pass
      // would ask read for 0 bytes, get 0 and take a longer file for a complete one. A file of
      // exactly seven bytes passes, as the extra read finds its end.
      if (have == size - 1) {
        // One byte more says whether the file is longer.
        char more;
        if (read(fd, &more, 1) > 0) trouble = "not a calibration file (too long)";
        break;
      }
    }
  }
  close(fd);
  // A NUL would end the C string early, and whatever follows it would be dropped unnoticed.
  if (trouble == nullptr && memchr(text, '\0', have) != nullptr)
    trouble = "not a calibration file (it holds a NUL byte)";
  if (trouble != nullptr) {
    snprintf(message, message_size, "%s: --calibration %s: %s", program, shown(path).c_str(), trouble);
    return false;
  }
  text[have] = '\0';
  return true;
}

void calibration_file_refused(const char *program, const char *path, const char *why, char *message,
                              size_t message_size) {
  // `why` may quote the file's own words.
  snprintf(message, message_size, "%s: --calibration %s: %s", program, shown(path).c_str(),
           shown(why).c_str());
}

bool calibration_file_check(const char *program, const char *path, bool replace, char *message,
                            size_t message_size) {
  struct stat st {};
  const char *trouble = nullptr;
  // lstat does not follow links, so a symbolic link is refused even when it points to a regular
  // file; the rename would replace the link, not its target. ENOENT is the normal case of a new
  // file.
  if (lstat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode))
      trouble = "not a regular file: no calibration is written over it";
    else if (!replace)
      trouble = "the file exists: --replace replaces it";
  } else if (errno != ENOENT) {
    trouble = strerror(errno);
  }
  if (trouble == nullptr) {
    // The directory takes the temporary file and the rename.
    char folder[4096];
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
      snprintf(folder, sizeof folder, ".");
    else
      snprintf(folder, sizeof folder, "%.*s", int(slash == path ? 1 : slash - path), path);
    if (access(folder, W_OK | X_OK) != 0) trouble = strerror(errno);
  }
  if (trouble == nullptr) return true;
  snprintf(message, message_size, "%s: --calibrate %s: %s", program, shown(path).c_str(), trouble);
  return false;
}

bool calibration_file_write(const char *program, const char *path, const char *text, char *message,
                            size_t message_size) {
  char temporary[4096];
  // snprintf returns the length it needed: a path of 4090 characters plus ".part" just fits with
  // its NUL, one of 4091 is refused rather than cut to another name.
  if (snprintf(temporary, sizeof temporary, "%s.part", path) >= int(sizeof temporary)) {
    snprintf(message, message_size, "%s: --calibrate %s: the name is too long", program, shown(path).c_str());
    return false;
  }
  const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    snprintf(message, message_size, "%s: --calibrate %s: %s", program, shown(temporary).c_str(),
             strerror(errno));
    return false;
  }
  const size_t n = strlen(text);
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
  // The data is flushed before the rename, so that the final name does not come to stand for text
  // still unwritten after a crash. The descriptor is closed even after a failure, and the first
  // error is the one reported.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary, path) != 0) error = errno;
  if (error != 0) {
    unlink(temporary);
    snprintf(message, message_size, "%s: --calibrate %s: %s", program, shown(path).c_str(), strerror(error));
    return false;
  }
  return true;
}

bool calibration_far_line(const char *program, double measured_hz, double centre_hz, double far_hz,
                          char *line, size_t size) {
  const double apart = std::fabs(centre_hz - measured_hz);
  // Exactly far_hz apart gives no line, nor does a NaN, and `line` is then left untouched.
  // Measured at 100 MHz, tuned to 103 MHz with far_hz 2e6, the line says 3.000 MHz.
  if (!(apart > far_hz)) return false;
  snprintf(line, size,
           "%s: the calibration was measured at %.6f MHz, %.3f MHz from the centre frequency %.6f MHz: the "
           "receivers' phases may differ there",
           program, measured_hz / 1e6, apart / 1e6, centre_hz / 1e6);
  return true;
}

void array_uncorrected_line(const char *program, char *line, size_t size) {
  snprintf(line, size,
           "%s: --array without --calibration: the bearings are uncorrected for the receivers' own phases",
           program);
}
