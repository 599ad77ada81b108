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

bool convert_check(const char *path, capture_info *info) {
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
  if (got < capture_header_size_v1 || memcmp(h, capture_magic, sizeof capture_magic) != 0) {
    refuse(path, "not a capture file (it does not begin with VZCAPTUR)");
    return false;
  }
  const unsigned version = le(h + 8, 2);
  if (version < 1 || version > capture_version) {
    snprintf(why, sizeof why, "capture version %u, virazodi-link reads versions 1 and %u", version,
             unsigned(capture_version));
    refuse(path, why);
    return false;
  }
  const uint32_t header = le(h + 10, 2);
  const uint32_t least = version == 1 ? capture_header_size_v1 : capture_header_size;
  if (header < least || off_t(header) > st.st_size) {
    snprintf(why, sizeof why, "its header size %u does not fit the file", header);
    refuse(path, why);
    return false;
  }
  info->version = version;
  info->header_size = header;
  info->sample_rate = le(h + 12, 4);
  info->start_time = -1;
  if (version >= 2) {
    uint64_t ns = 0;
    for (int i = 7; i >= 0; i--) ns = ns << 8 | h[16 + i];
    const uint64_t whole_s = ns / 1000000000u;
    if (ns > 0) info->start_time = double(whole_s) + double(ns % 1000000000u) * 1e-9;
  }
  info->end_time = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
  return true;
}

convert_result convert_run(const char *path) {
  convert_result r;
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    refuse(path, strerror(errno));
    return r;
  }
  // Records are some 514 bytes: the file is read in large blocks, not in the
  // C library's default 4 KiB.
  static char blocks[1 << 20];
  setvbuf(f, blocks, _IOFBF, sizeof blocks);
  unsigned char h[capture_header_size_v1];
  if (fread(h, 1, sizeof h, f) == sizeof h) {
    // A later version may add fields after the ones known here.
    for (uint32_t skip = le(h + 10, 2) - capture_header_size_v1; skip > 0; skip--) (void)fgetc(f);
    uint64_t at = le(h + 10, 2);
    static unsigned char record[0xFFFF];
    for (;;) {
      unsigned char len[capture_record_head];
      const size_t head = fread(len, 1, sizeof len, f);
      if (head == 0) break;
      const size_t n = head == sizeof len ? le(len, 2) : 0;
      if (head == sizeof len && (n == 0 || n > size_t(capture_record_max))) {
        // No bridge gives such a record: the file is damaged here, and
        // nothing after it can be placed.
        r.damaged = true;
        r.damage_at = at;
        fprintf(
            stderr,
            "virazodi-link: %s: damaged at byte %llu (record %llu): a record of %zu bytes, which no bridge "
            "sends (1 to %d); the rest of the file is left out\n",
            shown(path).c_str(), static_cast<unsigned long long>(at),
            static_cast<unsigned long long>(r.records) + 1, n, capture_record_max);
        break;
      }
      if (head < sizeof len || fread(record, 1, n, f) != n) {
        fprintf(stderr, "virazodi-link: %s: the last record is cut short; it is left out\n",
                shown(path).c_str());
        break;
      }
      r.records++;
      at += sizeof len + n;
      link_transfer(LIBUSB_TRANSFER_COMPLETED, record, int(n));
    }
  }
  if (ferror(f)) refuse(path, strerror(errno));
  fclose(f);
  link_end();
  return r;
}
