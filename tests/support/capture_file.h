// SPDX-License-Identifier: MIT
// A reader and a writer of virazodi-link's capture files, written from
// docs/capture.md alone: the header's fields, the records, and whether the
// file ends inside a record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vz_test {

struct capture_file {
  bool ok = false;  // the magic and a header that fits
  unsigned version = 0;
  unsigned header_size = 0;
  uint32_t sample_rate = 0;
  uint64_t start_ns = 0;  // version 2: when the stream began, ns since the epoch; 0: not known
  std::vector<std::vector<uint8_t>> records;
  bool truncated = false;  // the file ends inside a record

  // The sample stream the records carry: each record without its two
  // status bytes, as the frame parser takes it.
  std::vector<uint8_t> stream() const {
    std::vector<uint8_t> s;
    for (const auto &r : records)
      if (r.size() > 2) s.insert(s.end(), r.begin() + 2, r.end());
    return s;
  }
  size_t bytes() const {
    size_t n = 0;
    for (const auto &r : records) n += r.size();
    return n;
  }
};

inline capture_file parse_capture(const std::string &data) {
  capture_file c;
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | uint8_t(data[at + size_t(i)]);
    return v;
  };
  if (data.size() < 16 || data.compare(0, 8, "VZCAPTUR") != 0) return c;
  c.version = le(8, 2);
  c.header_size = le(10, 2);
  c.sample_rate = le(12, 4);
  if (c.header_size < 16 || c.header_size > data.size()) return c;
  if (c.version >= 2) {
    if (c.header_size < 24) return c;
    c.start_ns = uint64_t(le(16, 4)) | uint64_t(le(20, 4)) << 32;
  }
  c.ok = true;
  size_t at = c.header_size;
  while (at < data.size()) {
    if (data.size() - at < 2) {
      c.truncated = true;
      break;
    }
    size_t n = le(at, 2);
    if (data.size() - at - 2 < n) {
      c.truncated = true;
      break;
    }
    c.records.emplace_back(data.begin() + long(at + 2), data.begin() + long(at + 2 + n));
    at += 2 + n;
  }
  return c;
}

// A capture of the sample stream `stream` as virazodi-link writes one: the
// header of version 1 (16 bytes) or 2 (24 bytes, with `start_ns`), the
// sample rate not known, then records of the bridge's two status bytes and
// up to 510 bytes of the stream each.
inline std::string capture_of_stream(const std::string &stream, unsigned version, uint64_t start_ns = 0) {
  std::string f = "VZCAPTUR";
  const unsigned header = version >= 2 ? 24 : 16;
  f += char(version & 0xFF), f += char(version >> 8);
  f += char(header & 0xFF), f += char(header >> 8);
  f += std::string(4, '\0');
  if (version >= 2)
    for (int i = 0; i < 8; i++) f += char(uint8_t(start_ns >> (8 * i)));
  for (size_t at = 0; at < stream.size(); at += 510) {
    const size_t n = std::min<size_t>(510, stream.size() - at);
    f += char((n + 2) & 0xFF), f += char((n + 2) >> 8);
    f += "\x31\x60" + stream.substr(at, n);
  }
  return f;
}

}  // namespace vz_test
