// SPDX-License-Identifier: MIT
// The capture file of virazodi-link: the raw stream, transfer by transfer,
// through a bounded ring that one writer thread empties into the file. The
// USB path only copies into the ring; it never waits for the disk. A record
// that does not fit is left out whole and counted, so the file stays
// readable, and the count is reported at the end.
#include "link/link.h"
#include "recording/ring_writer.h"
#include "usb/shown.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

static_assert((capture_ring_size & (capture_ring_size - 1)) == 0, "the ring's size is a power of two");

ring_writer ring;
// The file as the messages name it (the path, shown safely).
std::string ring_name;
const char *ring_path = "";
bool created = false;  // the file is this run's

void put_le16(unsigned char *p, uint16_t v) {
  p[0] = uint8_t(v & 0xFF);
  p[1] = uint8_t(v >> 8);
}

// A record is its 2-byte length and that many bytes.
size_t record_size(const unsigned char *head) { return capture_record_head + size_t(head[0] | head[1] << 8); }

}  // namespace

void capture_header(unsigned char header[capture_header_size], uint32_t sample_rate, uint64_t start_ns) {
  memcpy(header, capture_magic, sizeof capture_magic);
  put_le16(header + 8, capture_version);
  put_le16(header + 10, capture_header_size);
  for (int i = 0; i < 4; i++) header[12 + i] = uint8_t(sample_rate >> (8 * i));
  for (int i = 0; i < 8; i++) header[16 + i] = uint8_t(start_ns >> (8 * i));
}

namespace {

// What capture_prepare found.
const char *late_path = nullptr;  // a regular file, made by capture_open
bool late_replace = false;
std::string staged_path;  // where capture_open made it, until capture_publish
bool replaced = false;    // the file replaced waits under replaced_path for the close
std::string replaced_path;

void drop_replaced() {
  if (replaced) unlink(replaced_path.c_str());
  replaced = false;
}
uint32_t late_rate = 0;

uint64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

// The header, then the ring: the file is a capture from here on.
bool start_file(int fd, const char *path) {
  unsigned char header[capture_header_size];
  capture_header(header, late_rate, now_ns());
  if (write(fd, header, sizeof header) != ssize_t(sizeof header)) {
    fprintf(stderr, "Capture %s: %s\n", ring_path, strerror(errno));
  } else if (ring_open(ring, fd, ring_path, capture_ring_size, record_size, capture_record_head)) {
    return true;
  }
  close(fd);
  if (created) unlink(path);
  created = false;
  return false;
}

}  // namespace

bool capture_prepare(const char *path, uint32_t sample_rate, bool replace) {
  ring_name = shown(path);
  ring_path = ring_name.c_str();
  late_path = nullptr;
  late_rate = sample_rate;
  created = false;
  // A reader that goes away (-w - | head) is a failed write that ends the
  // run, not a signal that kills it.
  signal(SIGPIPE, SIG_IGN);
  int fd = -1;
  if (strcmp(path, "-") == 0) {
    // The stream takes standard output; the console lines, printed to
    // stdout as ever, go to standard error from here on.
    fd = dup(STDOUT_FILENO);
    if (fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      perror("Capture to standard output");
      return false;
    }
    ring_path = "standard output";
    return start_file(fd, path);
  }
  struct stat st {};
  if (stat(path, &st) != 0) {
    // Made once the receiver streams: its directory must take it.
    const char *slash = strrchr(path, '/');
    const std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
      fprintf(stderr, "Capture file %s: %s\n", ring_path, strerror(errno));
      return false;
    }
    late_path = path;
    late_replace = replace;
    return true;
  }
  if (S_ISDIR(st.st_mode)) {
    fprintf(stderr, "Capture file %s: %s\n", ring_path, strerror(EISDIR));
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    // A regular file is a recording of its own: replaced only when asked.
    if (!replace) {
      fprintf(stderr, "Capture file %s: the file exists; virazodi-link replaces it only with --replace\n",
              ring_path);
      return false;
    }
    if (access(path, W_OK) != 0) {
      fprintf(stderr, "Capture file %s: %s\n", ring_path, strerror(errno));
      return false;
    }
    late_path = path;
    late_replace = true;
    return true;
  }
  // Anything else (a device, a pipe) is written as it is, from now on.
  fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "Capture file %s: %s\n", ring_path, strerror(errno));
    return false;
  }
  return start_file(fd, path);
}

bool capture_open() {
  if (late_path == nullptr) return true;
  // Made under a hidden name beside its own (one left by a killed run is
  // replaced); capture_publish gives it its name once the stream is there.
  const char *slash = strrchr(late_path, '/');
  const std::string dir = slash == nullptr ? "" : std::string(late_path, slash + 1);
  staged_path = dir + "." + (slash == nullptr ? late_path : slash + 1) + ".new";
  const int fd = open(staged_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC, 0644);
  if (fd < 0) {
    fprintf(stderr, "Capture file %s: %s\n", ring_path, strerror(errno));
    return false;
  }
  created = true;
  return start_file(fd, staged_path.c_str());
}

bool capture_publish() {
  if (late_path == nullptr || !created) return true;
  // A file that is replaced changes places with the new one and is removed
  // at the close: freeing its room on the disk would hold the stream up.
  struct stat st {};
  replaced = late_replace && stat(late_path, &st) == 0 && S_ISREG(st.st_mode);
  int r = renameat2(AT_FDCWD, staged_path.c_str(), AT_FDCWD, late_path,
                    replaced       ? RENAME_EXCHANGE
                    : late_replace ? 0
                                   : RENAME_NOREPLACE);
  if (r == 0 && replaced) replaced_path = staged_path;
  if (r != 0) replaced = false;
  if (r != 0 && errno == EINVAL && !late_replace) {
    // A file system that cannot refuse to replace: a link refuses.
    if ((r = link(staged_path.c_str(), late_path)) == 0) unlink(staged_path.c_str());
  } else if (r != 0 && errno == EINVAL) {
    r = rename(staged_path.c_str(), late_path);
  }
  if (r != 0) {
    if (errno == EEXIST)
      fprintf(stderr, "Capture file %s: the file exists; virazodi-link replaces it only with --replace\n",
              ring_path);
    else
      fprintf(stderr, "Capture file %s: %s\n", ring_path, strerror(errno));
    return false;
  }
  staged_path = late_path;
  created = false;  // the user's file from here on
  // The stream starts now: its time goes into the header.
  unsigned char header[capture_header_size];
  capture_header(header, late_rate, now_ns());
  if (pwrite(ring.fd, header + 16, 8, 16) != 8) {
    fprintf(stderr, "Capture file %s: %s\n", ring_path, strerror(errno));
    return false;
  }
  return true;
}

void capture_discard() {
  if (late_path == nullptr || !created) return;
  close(ring.fd);
  ring.fd = -1;
  unlink(staged_path.c_str());
  created = false;
  drop_replaced();
  if (ring.data != nullptr) munmap(ring.data, ring.size);
  ring.data = nullptr;
}

void capture_start() { ring_start(ring); }

void capture_record(const unsigned char *bytes, int length) {
  if (length <= 0 || length > 0xFFFF) return;
  unsigned char head[capture_record_head];
  put_le16(head, uint16_t(length));
  ring_put(ring, head, sizeof head, bytes, size_t(length));
}

bool capture_failed() { return ring_failed(ring); }

capture_totals capture_close() {
  const ring_totals r = ring_close(ring);
  drop_replaced();
  capture_totals t;
  t.written = capture_header_size + r.written;
  t.unwritten = r.unwritten;
  t.error = r.error;
  t.end = r.end;
  return t;
}
