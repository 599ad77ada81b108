// SPDX-License-Identifier: MIT
// Replay of a capture file: the file, mapped and checked once, read record
// by record into the requests of channel A, paced at the receiver's rate.
#include "replay.h"

#include "xlog.h"

#include "usb/shown.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace rxemu {

namespace {

// The capture format's constants, as docs/capture.md gives them.
constexpr unsigned char magic[8] = {'V', 'Z', 'C', 'A', 'P', 'T', 'U', 'R'};
// Version 2 adds the stream's start time after the sample rate.
constexpr unsigned known_version = 2;
constexpr size_t min_header = 16;
constexpr size_t min_header_v2 = 24;
constexpr size_t record_head = 2;
constexpr int status_head = 2;  // the bridge's status bytes lead every record

struct replay_state {
  const unsigned char *data = nullptr;  // the mapped file
  size_t size = 0;
  size_t first = 0;  // offset of the first record
  size_t end = 0;    // end of the last whole record
  uint64_t records = 0;
  bool loop = false;
  std::string path;

  size_t at = 0;              // the next record
  double start = 0;           // the receiver started here
  double byte_rate = 1;       // stream bytes per second
  double sent = 0;            // stream bytes of the records sent since the start
  uint64_t sent_records = 0;  // since the start, over every pass
  bool through = false;
};

replay_state R;

uint32_t le(const unsigned char *p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

int data_bytes(size_t record_length) { return std::max(0, int(record_length) - status_head); }

// The checks, on a mapped file; fills the offsets.
bool check(replay_state &r, std::string *error, std::string *warning) {
  if (r.size < min_header || memcmp(r.data, magic, sizeof magic) != 0) {
    *error = "not a capture file (it does not begin with VZCAPTUR)";
    return false;
  }
  const unsigned version = le(r.data + 8, 2);
  const size_t header = le(r.data + 10, 2);
  if (version < 1 || version > known_version) {
    *error = "capture version " + std::to_string(version) + ", this emulator reads versions 1 and 2";
    return false;
  }
  if (header < min_header || (version >= 2 && header < min_header_v2)) {
    *error = "its header size " + std::to_string(header) + " is less than the " +
             std::to_string(version >= 2 ? min_header_v2 : min_header) + " bytes of version " +
             std::to_string(version);
    return false;
  }
  if (header > r.size) {
    *error = "its header size " + std::to_string(header) + " does not fit the file";
    return false;
  }
  r.first = header;
  size_t at = header;
  r.records = 0;
  while (at < r.size) {
    if (r.size - at < record_head || r.size - at - record_head < le(r.data + at, 2)) {
      *warning = "the last record is cut short (" + std::to_string(r.size - at) +
                 " bytes at the end of the file); it is left out";
      break;
    }
    // A transfer that brought nothing leaves no record: a length of 0 is
    // no capture's.
    if (le(r.data + at, 2) == 0) {
      *error = "record " + std::to_string(r.records + 1) + " (at byte " + std::to_string(at) +
               ") has length 0; a record holds 1 to 65535 bytes";
      return false;
    }
    at += record_head + le(r.data + at, 2);
    r.records++;
  }
  r.end = at;
  if (r.records == 0) {
    // Nothing to replay: a run that stopped before its stream.
    *error = warning->empty() ? "no record after its header"
                              : "no whole record after its header (" + std::to_string(r.size - at) +
                                    " bytes of one cut short)";
    warning->clear();
    return false;
  }
  return true;
}

void unmap(replay_state &r) {
  if (r.data != nullptr) munmap(const_cast<unsigned char *>(r.data), r.size);
  r = replay_state{};
}

bool map_file(const std::string &path, replay_state &r, std::string *error) {
  // Looked at before it is opened: a FIFO would block the open.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = "a directory, not a capture file";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file (a capture is replayed from a file)";
    return false;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  r.size = size_t(st.st_size);
  if (r.size > 0) {
    void *p = mmap(nullptr, r.size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      *error = strerror(errno);
      close(fd);
      return false;
    }
    r.data = static_cast<const unsigned char *>(p);
  }
  close(fd);
  return true;
}

// Mapped and checked; unmapped again when it is no capture.
bool load(const std::string &path, replay_state &r, std::string *error, std::string *warning) {
  if (!map_file(path, r, error)) return false;
  if (r.data == nullptr) {
    *error = "an empty file";
    return false;
  }
  if (!check(r, error, warning)) {
    unmap(r);
    return false;
  }
  return true;
}

// A file that is not a capture is refused before the program so much as
// prints its first line: checked when the process starts. (Its warning, if
// any, comes when the model starts.)
__attribute__((constructor)) void refuse_bad_file_at_start() {
  const char *path = getenv("RXEMU_REPLAY");
  if (path == nullptr || *path == '\0') return;
  replay_state r;
  std::string error, warning;
  const bool ok = load(path, r, &error, &warning);
  unmap(r);
  if (!ok) {
    fprintf(stderr, "rxemu: RXEMU_REPLAY: %s: %s\n", shown(path).c_str(), error.c_str());
    exit(2);
  }
}

}  // namespace

bool replay_load(const std::string &path, bool loop, std::string *error, std::string *warning) {
  unmap(R);
  replay_state r;
  if (!load(path, r, error, warning)) return false;
  r.loop = loop;
  r.path = path;
  r.at = r.first;
  R = r;
  return true;
}

void replay_unload() { unmap(R); }

bool replay_on() { return R.data != nullptr; }

bool replay_sending() { return R.data != nullptr && !R.through; }

void replay_begin(double t, double byte_rate) {
  R.at = R.first;
  R.start = t;
  R.byte_rate = byte_rate;
  R.sent = 0;
  R.sent_records = 0;
  R.through = false;  // a file of no record is refused
  log_line("\"ev\":\"replay\",\"state\":\"start\",\"file\":%s,\"records\":%llu,\"loop\":%s",
           json_string(R.path).c_str(), (unsigned long long)R.records, R.loop ? "true" : "false");
}

double replay_due() {
  if (R.through) return std::numeric_limits<double>::infinity();
  return R.start + (R.sent + data_bytes(le(R.data + R.at, 2))) / R.byte_rate;
}

int replay_length() { return R.through ? 0 : int(le(R.data + R.at, 2)); }

void replay_take(unsigned char *dst) {
  if (R.through) return;
  const size_t n = le(R.data + R.at, 2);
  if (dst != nullptr) memcpy(dst, R.data + R.at + record_head, n);
  R.sent += data_bytes(n);
  R.sent_records++;
  R.at += record_head + n;
  if (R.at < R.end) return;
  if (R.loop) {
    R.at = R.first;
    log_line("\"ev\":\"replay\",\"state\":\"loop\",\"sent\":%llu", (unsigned long long)R.sent_records);
    return;
  }
  R.through = true;
  log_line("\"ev\":\"replay\",\"state\":\"end\",\"sent\":%llu", (unsigned long long)R.sent_records);
  // Told once: from now on the receiver is silent, and what the program
  // shows (no samples, or time-outs without the latency timer) is the end of
  // the file, not a fault of the receiver.
  fprintf(stderr, "rxemu: replay: end of %s after %llu records\n", shown(R.path).c_str(),
          (unsigned long long)R.sent_records);
}

}  // namespace rxemu
