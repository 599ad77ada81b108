// SPDX-License-Identifier: MIT
// The configuration loader without a bridge: the bit-bang stream and the
// console lines of reading a bitstream file.
#include "support/proc.h"
#include "usb/usb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

bytes expand(const bytes &file) {
  bytes stream(16 * file.size() + 1, 0xEE);
  int32_t n = expand_stream(file.data(), static_cast<int32_t>(file.size()), stream.data());
  EXPECT_EQ(n, static_cast<int32_t>(16 * file.size()));
  EXPECT_EQ(stream.back(), 0xEE) << "written past the stream";
  stream.pop_back();
  return stream;
}

void write_file(const std::string &path, const bytes &content) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // An empty vector's data() may be null, which fwrite must never be given.
  if (!content.empty()) {
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
  }
  fclose(f);
}

struct Loaded {
  int result;
  int32_t length;
  std::string out, err;
};

// naredi_stream with its console captured; the length starts at a sentinel.
Loaded run_naredi(unsigned char *stream, const std::string &path) {
  Loaded r{0, -12345, {}, {}};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.result = naredi_stream(stream, &r.length, path.c_str());
  fflush(stdout);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

}  // namespace

TEST(ExpandStream, ByteExamples) {
  struct Case {
    unsigned char byte;
    bytes stream;
  } cases[] = {
      {0xA5,
       {0x08, 0x0C, 0x00, 0x04, 0x08, 0x0C, 0x00, 0x04, 0x00, 0x04, 0x08, 0x0C, 0x00, 0x04, 0x08, 0x0C}},
      {0xFF,
       {0x08, 0x0C, 0x08, 0x0C, 0x08, 0x0C, 0x08, 0x0C, 0x08, 0x0C, 0x08, 0x0C, 0x08, 0x0C, 0x08, 0x0C}},
      {0x00,
       {0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04}},
      {0x80,
       {0x08, 0x0C, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04}},
  };
  for (const Case &c : cases) EXPECT_EQ(expand({c.byte}), c.stream) << "file byte " << int(c.byte);
  EXPECT_TRUE(expand({}).empty());
}

// Every byte value, decoded back the way the FPGA samples it: data on pin 3 at
// the rising edge of pin 2, most significant bit first.
TEST(ExpandStream, EveryByteClocksOutItsBitsOnPinsTwoAndThreeOnly) {
  bytes file(256);
  for (int i = 0; i < 256; i++) file[i] = static_cast<unsigned char>(i);
  bytes stream = expand(file);
  ASSERT_EQ(stream.size(), 16u * 256u);
  bytes decoded(256, 0);
  for (size_t k = 0; k < stream.size(); k += 2) {
    unsigned char low = stream[k], high = stream[k + 1];
    ASSERT_EQ(low & ~0x08, 0) << "first byte of pair " << k / 2 << " may carry only the data pin";
    ASSERT_EQ(high, low | 0x04) << "second byte raises the clock, data unchanged, pair " << k / 2;
    ASSERT_EQ(high & 0xA0, 0) << "pins 5 and 7 stay low in the body";
    decoded[k / 16] = static_cast<unsigned char>(decoded[k / 16] << 1 | (high >> 3 & 1));
  }
  EXPECT_EQ(decoded, file);
}

TEST(NarediStream, ReadsTheFileAndPrintsItsSizes) {
  vz_test::TempDir dir;
  std::mt19937 rng(7);
  std::vector<bytes> files = {{0xA5}, bytes(1000), bytes(config_file_limit)};
  for (unsigned char &b : files[1]) b = static_cast<unsigned char>(rng());
  for (unsigned char &b : files[2]) b = static_cast<unsigned char>(rng());
  std::vector<unsigned char> stream(config_stream_capacity + 16, 0xEE);
  for (const bytes &file : files) {
    std::string path = dir.path() + "/tebo_4c.bin";
    write_file(path, file);
    std::fill(stream.begin(), stream.end(), 0xEE);
    Loaded r = run_naredi(stream.data(), path);
    int n = static_cast<int>(file.size());
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.length, 16 * n);
    EXPECT_EQ(r.out, "Reading file " + path + "\nRead " + std::to_string(n) + " bytes (" +
                         std::to_string(8 * n) + " bits)\nLoaded " + std::to_string(16 * n) + " bytes\n");
    EXPECT_EQ(r.err, "");
    bytes expected = expand(file);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), stream.begin())) << n << "-byte file";
    EXPECT_EQ(stream[16 * n], 0xEE) << "written past the stream of a " << n << "-byte file";
  }
}

TEST(NarediStream, MissingFileLeavesTheLengthUnset) {
  unsigned char stream[16];
  Loaded r = run_naredi(stream, "no/such/tebo_4c.bin");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.length, -12345);
  EXPECT_EQ(r.out, "Reading file no/such/tebo_4c.bin\nFirmware file no/such/tebo_4c.bin not found!\n");
  EXPECT_EQ(r.err, "Firmware: No such file or directory\n");
}

// Longer than 1 MiB would overrun the 16 MiB stream: refused, nothing written.
TEST(NarediStream, FileOverOneMebibyteIsRefused) {
  vz_test::TempDir dir;
  std::string path = dir.path() + "/big.bin";
  write_file(path, bytes(config_file_limit + 1, 0x5A));
  std::vector<unsigned char> stream(config_stream_capacity + 16, 0xEE);
  Loaded r = run_naredi(stream.data(), path);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.length, -12345);
  EXPECT_EQ(r.out, "Reading file " + path + "\nFirmware file " + path +
                       " is too large: 1048577 bytes, at most 1048576 bytes can be loaded\n");
  EXPECT_TRUE(std::all_of(stream.begin(), stream.end(), [](unsigned char b) { return b == 0xEE; }));
}

// A read that fails (here: a directory) would give half an image: refused.
TEST(NarediStream, UnreadableFileIsRefused) {
  vz_test::TempDir dir;
  unsigned char stream[16];
  Loaded r = run_naredi(stream, dir.path());
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.length, -12345);
  EXPECT_EQ(r.out, "Reading file " + dir.path() + "\nFirmware file " + dir.path() + " cannot be read!\n");
  EXPECT_EQ(r.err, "Firmware: Is a directory\n");
}

// Nothing to configure the FPGA with: refused like a missing file, so that
// nothing is sent and the start-up does not go on as if it were loaded.
TEST(NarediStream, EmptyFileIsRefused) {
  vz_test::TempDir dir;
  std::string path = dir.path() + "/tebo_4c.bin";
  write_file(path, {});
  unsigned char stream[16];
  std::fill(std::begin(stream), std::end(stream), 0xEE);
  Loaded r = run_naredi(stream, path);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.length, -12345);
  EXPECT_EQ(r.out, "Reading file " + path + "\nFirmware file " + path + " is empty\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::all_of(std::begin(stream), std::end(stream), [](unsigned char b) { return b == 0xEE; }));
}
