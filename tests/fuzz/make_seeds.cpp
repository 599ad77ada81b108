// SPDX-License-Identifier: MIT
// Writes the seed corpus of the fuzz targets: real frames as the receiver
// sends them, cut into transfers the way the bridge delivers them, the
// framing's edge cases, bitstream files around the loader's size limit, and
// capture files as virazodi-link writes them, with the edges of the format.
//
//   fuzz_make_seeds DIR   writes DIR/unpack/*, DIR/config/* and DIR/replay/*
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace {

using bytes = std::vector<uint8_t>;

void append_frame(bytes &s, const std::vector<uint16_t> &w) {
  s.insert(s.end(), {0xAA, 0x55, uint8_t(w.size() >> 8), uint8_t(w.size())});
  for (uint16_t x : w) s.insert(s.end(), {uint8_t(x >> 8), uint8_t(x)});
}

// Frames of 4099 words: the 12-bit counter in word 0, two header words, and
// four channels of small noisy samples.
bytes receiver_stream(int frames, uint32_t first_counter) {
  std::mt19937 rng(first_counter);
  bytes s;
  for (int f = 0; f < frames; f++) {
    std::vector<uint16_t> w(4099);
    w[0] = uint16_t(0x1000 | ((first_counter + uint32_t(f)) & 0xFFF));
    w[1] = 0x0102;
    w[2] = 0x0304;
    for (size_t i = 3; i < w.size(); i++) w[i] = uint16_t(int16_t(int(rng() % 2001) - 1000));
    append_frame(s, w);
  }
  return s;
}

// The stream in one-packet transfers of the given lengths (cycled), each
// with its two status bytes.
bytes as_transfers(const bytes &stream, const std::vector<int> &lengths) {
  bytes out;
  fuzz_input::put_transfer_size(out, fuzz_input::packet);
  size_t at = 0;
  for (size_t k = 0; at < stream.size(); k++) {
    const int len = lengths[k % lengths.size()];
    bytes t{0x31, 0x60};
    for (int i = 2; i < len && at < stream.size(); i++) t.push_back(stream[at++]);
    if (len < 2) t.resize(size_t(len));
    fuzz_input::put_transfer(out, t.data(), int(t.size()), fuzz_input::packet);
  }
  return out;
}

// The stream in packets of the given lengths (cycled, status bytes included)
// gathered into transfers of `depth` packets, as the bus fills them: a short
// packet ends its transfer, and so does a 0 in `ends` (a time-out after the
// packets so far), taken in turn for each transfer.
bytes as_deep_transfers(const bytes &stream, const std::vector<int> &lengths, int depth,
                        const std::vector<int> &ends) {
  const int size = depth * fuzz_input::packet;
  bytes out;
  fuzz_input::put_transfer_size(out, size);
  bytes t;
  int packets = 0;
  size_t transfers = 0;
  size_t at = 0;
  for (size_t k = 0; at < stream.size(); k++) {
    const int len = lengths[k % lengths.size()];
    t.insert(t.end(), {0x31, 0x60});
    for (int i = 2; i < len && at < stream.size(); i++) t.push_back(stream[at++]);
    packets++;
    const int limit = ends.empty() ? depth : ends[transfers % ends.size()];
    if (len < fuzz_input::packet || packets == depth || packets == limit || at == stream.size()) {
      fuzz_input::put_transfer(out, t.data(), int(t.size()), size);
      t.clear();
      packets = 0;
      transfers++;
    }
  }
  return out;
}

bool write(const std::string &path, const bytes &b) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

bytes sized_file(uint32_t n, const bytes &pattern) {
  bytes b{0x01};
  fuzz_input::put_file_size(b, n);
  b.insert(b.end(), pattern.begin(), pattern.end());
  return b;
}

// A capture file: the header (version, header size, sample rate, then the
// fields of a later version), then the records.
bytes capture(const std::vector<bytes> &records, unsigned version = 1, unsigned header = 16,
              uint32_t rate = 0) {
  bytes f = {'V',
             'Z',
             'C',
             'A',
             'P',
             'T',
             'U',
             'R',
             uint8_t(version),
             uint8_t(version >> 8),
             uint8_t(header),
             uint8_t(header >> 8),
             uint8_t(rate),
             uint8_t(rate >> 8),
             uint8_t(rate >> 16),
             uint8_t(rate >> 24)};
  f.resize(header, 0x77);
  for (const bytes &r : records) {
    f.insert(f.end(), {uint8_t(r.size()), uint8_t(r.size() >> 8)});
    f.insert(f.end(), r.begin(), r.end());
  }
  return f;
}

// The receiver's stream in records of 512 bytes and less, as the link
// captures it.
std::vector<bytes> stream_records(const bytes &stream, const std::vector<int> &lengths) {
  std::vector<bytes> out;
  size_t at = 0;
  for (size_t k = 0; at < stream.size(); k++) {
    bytes t{0x31, 0x60};
    for (int i = 2; i < lengths[k % lengths.size()] && at < stream.size(); i++) t.push_back(stream[at++]);
    out.push_back(t);
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string u = std::string(argv[1]) + "/unpack/";
  const std::string c = std::string(argv[1]) + "/config/";
  bool ok = true;

  ok &= write(u + "frames_in_full_packets", as_transfers(receiver_stream(2, 4094), {512}));
  ok &= write(u + "frames_in_short_and_empty_transfers",
              as_transfers(receiver_stream(2, 17), {512, 0, 3, 511, 1, 2, 512, 4, 257}));
  {
    bytes s = {0x13, 0xAA, 0xAA, 0x55, 0x00, 0x01, 0x12, 0x34};  // second AA is no sync
    append_frame(s, {0xAA55, 0x0001, 0xAA55});                   // sync pair as data
    s.insert(s.end(), {0xAA, 0x55, 0x00, 0x00, 0xFF});           // count 0
    append_frame(s, {0x0A0B, 0x0C0D, 0x0E0F, 0x1011});
    append_frame(s, {0xFEDC});  // count 1 after a longer frame
    ok &= write(u + "edge_cases_in_one_transfer", as_transfers(s, {512}));
    ok &= write(u + "edge_cases_byte_by_byte", as_transfers(s, {3}));
  }
  {
    bytes s;
    append_frame(s, std::vector<uint16_t>(300, 0x5AA5));
    ok &= write(u + "frame_in_odd_pieces", as_transfers(s, {7, 2, 64, 1, 129}));
  }

  ok &= write(u + "frames_in_deep_transfers", as_deep_transfers(receiver_stream(2, 4090), {512}, 32, {}));
  ok &= write(
      u + "frames_in_deep_transfers_ended_early",
      as_deep_transfers(receiver_stream(2, 300), {512, 512, 512, 512, 512, 300, 512, 2}, 32, {32, 3, 1}));
  ok &=
      write(u + "frames_in_the_deepest_transfers", as_deep_transfers(receiver_stream(2, 9), {512}, 128, {}));

  ok &= write(c + "empty_file", {0x00});
  ok &= write(c + "small_file", {0x00, 0xA5, 0xFF, 0x00, 0x80, 0x01});
  for (uint32_t n : {1048575u, 1048576u, 1048577u, 2097152u, 2097153u, 3145728u})
    ok &= write(c + "file_of_" + std::to_string(n) + "_bytes", sized_file(n, {0xA5, 0x3C, 0x00, 0xFF}));

  const std::string r = std::string(argv[1]) + "/replay/";
  const std::vector<bytes> records = stream_records(receiver_stream(1, 100), {512, 512, 2, 300, 512});
  ok &= write(r + "a_frame_in_records", capture(records));
  ok &= write(r + "status_bytes_alone", capture({{0x31, 0x60}, {0x31, 0x60}, {0x31}}));
  ok &= write(r + "a_later_header_and_a_rate", capture({records[0], records[3]}, 1, 24, 1000000));
  {
    bytes cut = capture({records[0], records[1]});
    cut.resize(cut.size() - 100);
    ok &= write(r + "the_last_record_cut_short", cut);
  }
  ok &= write(r + "a_long_record", capture({bytes(65535, 0x5A)}));
  ok &= write(r + "a_header_alone", capture({}));
  ok &= write(r + "a_record_of_length_0", capture({records[0], {}, records[1]}));
  ok &= write(r + "version_0", capture({records[0]}, 0));
  ok &= write(r + "version_2", capture({records[0]}, 2));
  {
    bytes past = capture({records[0]});
    past[10] = 0x00;
    past[11] = 0x10;  // 4096 bytes of header in a shorter file
    ok &= write(r + "a_header_past_the_end", past);
  }
  return ok ? 0 : 1;
}
