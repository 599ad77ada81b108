// SPDX-License-Identifier: MIT
// The tuning word and its command bytes.
#include "app/virazodi.h"
#include "support/xvfb.h"
#include "usb/usb.h"

#include <array>

TEST(TuningCommand, WordsAndBytes) {
  struct Case {
    double freq;
    int32_t word;
    std::array<unsigned char, 4> cmd;
  } cases[] = {
      {10000000.0, 0x280000, {0x01, 0x28, 0x00, 0x00}},  // start-up
      {32000000.0, 0x800000, {0x01, 0x80, 0x00, 0x00}},  // upper limit: 2^23
      {0.0, 0, {0x01, 0x00, 0x00, 0x00}},
      {14200000.0, 3722444, {0x01, 0x38, 0xCC, 0xCC}},  // 3722444.8 truncated
      {10000.0, 2621, {0x01, 0x00, 0x0A, 0x3D}},        // 2621.44 truncated
      {3.814697265625, 1, {0x01, 0x00, 0x00, 0x01}},    // one step of the word
      {3.8146972656, 0, {0x01, 0x00, 0x00, 0x00}},      // just below it
  };
  for (const Case &c : cases) {
    int32_t word = tuning_word(c.freq, 64000000.0, 24);
    EXPECT_EQ(word, c.word) << c.freq << " Hz";
    std::array<unsigned char, 4> cmd{};
    tuning_command(word, cmd.data());
    EXPECT_EQ(cmd, c.cmd) << c.freq << " Hz";
  }
}
