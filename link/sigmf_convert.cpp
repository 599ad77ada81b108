// SPDX-License-Identifier: MIT
// virazodi-link --convert: a capture file (docs/capture.md) read back record
// by record through the link test's path, as if each record had just
// completed, so that the SigMF recording gets the frames and gaps of the
// captured run.
#include "link/link.h"
#include "usb/shown.h"

#include <libusb.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

uint32_t le(const unsigned char *p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

void refuse(const char *path, const char *why) {
  fprintf(stderr, "virazodi-link: %s: %s\n", shown(path).c_str(), why);
}

}  // namespace

bool convert_check(const char *path, double *end_time) {
  FILE *f = fopen(path, "rb");
  struct stat st {};
  if (f == nullptr || fstat(fileno(f), &st) != 0) {
    refuse(path, strerror(errno));
    if (f != nullptr) fclose(f);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    refuse(path, "not a capture file (not a regular file)");
    fclose(f);
    return false;
  }
  unsigned char h[capture_header_size];
  const size_t got = fread(h, 1, sizeof h, f);
  fclose(f);
  char why[128];
  if (st.st_size == 0) {
    refuse(path, "an empty file");
    return false;
  }
  if (got < sizeof h || memcmp(h, capture_magic, sizeof capture_magic) != 0) {
    refuse(path, "not a capture file (it does not begin with VZCAPTUR)");
    return false;
  }
  if (le(h + 8, 2) != capture_version) {
    snprintf(why, sizeof why, "capture version %u, virazodi-link reads version %u", le(h + 8, 2),
             unsigned(capture_version));
    refuse(path, why);
    return false;
  }
  const uint32_t header = le(h + 10, 2);
  if (header < capture_header_size || off_t(header) > st.st_size) {
    snprintf(why, sizeof why, "its header size %u does not fit the file", header);
    refuse(path, why);
    return false;
  }
  *end_time = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
  return true;
}

uint64_t convert_run(const char *path) {
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    refuse(path, strerror(errno));
    return 0;
  }
  unsigned char h[capture_header_size];
  uint64_t records = 0;
  if (fread(h, 1, sizeof h, f) == sizeof h) {
    // A later version may add fields after the ones known here.
    for (uint32_t skip = le(h + 10, 2) - capture_header_size; skip > 0; skip--) (void)fgetc(f);
    static unsigned char record[0xFFFF];
    for (;;) {
      unsigned char len[capture_record_head];
      const size_t head = fread(len, 1, sizeof len, f);
      if (head == 0) break;
      const size_t n = head == sizeof len ? le(len, 2) : 0;
      if (head < sizeof len || fread(record, 1, n, f) != n) {
        fprintf(stderr, "virazodi-link: %s: the last record is cut short; it is left out\n",
                shown(path).c_str());
        break;
      }
      records++;
      link_transfer(LIBUSB_TRANSFER_COMPLETED, record, int(n));
    }
  }
  if (ferror(f)) refuse(path, strerror(errno));
  fclose(f);
  return records;
}
