// SPDX-License-Identifier: MIT
// The computation behind the spectrum panels: counter check, decimation,
// windowing and the channels' levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/dsp.h"
#include "support/stream_oracle.h"

namespace {

// Checks the steps from a raw frame to levels in dB. The counter cases run twice, through
// frame_check and through the stream oracle, so the two cannot drift apart in how they count
// losses. frame_check keeps its state in the caller's variables, which must live on from frame to
// frame. The Channels tests fill the shared FFT tables and window first, then place samples in a
// frame by channel_table and read back windowed values or levels.
struct CounterCase {
  const char *name;
  int oldcnt;                   // counter of the frame before (0 at start)
  std::vector<uint16_t> words;  // word 0 of successive frames
  std::vector<int> lost;        // reported count per frame, 0 for none
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const CounterCase &c, std::ostream *os) { *os << c.name; }

class FrameCounter : public ::testing::TestWithParam<CounterCase> {};

TEST_P(FrameCounter, ReportsTheFramesMissing) {
  const CounterCase &c = GetParam();
  int oldcnt = c.oldcnt;
  unsigned int presk = 0;
  for (size_t i = 0; i < c.words.size(); i++) {
    bool analyse;
    EXPECT_EQ(frame_check(c.words[i], oldcnt, presk, analyse), c.lost[i]) << "frame " << i;
    // The counter is stored after each frame, lost or not, and cut to its low 12 bits.
    EXPECT_EQ(oldcnt, c.words[i] & 0xFFF);
  }
}

// The tests' stream oracle, by which the end-to-end tests judge the program's
// lost-frame lines, must count the same: each word here is the first word of
// a one-word frame on the stream, after one that sets the counter before.
TEST_P(FrameCounter, TheStreamOracleCountsTheSame) {
  const CounterCase &c = GetParam();
  vz_test::stream_oracle oracle;
  auto frame = [&oracle](int word) {
    const uint8_t f[] = {0xAA, 0x55, 0x00, 0x01, uint8_t(word >> 8), uint8_t(word)};
    oracle.stream(f, sizeof f);
  };
  frame(c.oldcnt);
  // The priming frame may itself be reported as a loss, so entries up to here are skipped.
  const size_t first = oracle.lost.size();
  for (uint16_t w : c.words) frame(w);
  std::vector<int> lost(c.words.size(), 0);
  // The priming frame comes before the words, hence the minus one: in GapOfTwo the loss at 13 has
  // lost_at 2 and belongs to index 1.
  for (size_t k = first; k < oracle.lost.size(); k++) lost[oracle.lost_at[k] - 1] = int(oracle.lost[k]);
  EXPECT_EQ(lost, c.lost);
}

// The count is (new - old - 1) modulo 4096: 99 after 100 gives -2, so 4094. An unchanged counter
// is the exception and reports 0, not 4095.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameCounter,
    ::testing::Values(CounterCase{"WrapsModulo4096", 4093, {4094, 4095, 0, 1}, {0, 0, 0, 0}},
                      CounterCase{"GapOfTwo", 9, {10, 13}, {0, 2}},
                      CounterCase{"SameCounterTwice", 0, {7, 7}, {6, 0}},
                      CounterCase{"BackwardsIsAlmostAFullTurn", 99, {100, 99}, {0, 4094}},
                      CounterCase{"FirstFrame500", 0, {500}, {499}}, CounterCase{"FirstFrame0", 0, {0}, {0}},
                      CounterCase{"FirstFrame1", 0, {1}, {0}},
                      CounterCase{"TopFourBitsIgnored", 4, {0x1005, 0xF005, 0x0006}, {0, 0, 0}}),
    [](const ::testing::TestParamInfo<CounterCase> &info) { return std::string(info.param.name); });

// The counter rises by 3 per call, so two frames are missing each time, yet every 101st call is
// chosen. The next would be 404, past the end of the loop.
TEST(Decimation, OneFrameIn101WhateverIsLost) {
  int oldcnt = 0;
  unsigned int presk = 0;
  std::vector<int> analysed;
  for (int frame = 1; frame <= 400; frame++) {
    bool analyse;
    // Counters jump by 1 to 4 frames: losses do not move the decimation.
    frame_check(uint16_t(frame * 3 % 4096), oldcnt, presk, analyse);
    if (analyse) analysed.push_back(frame);
  }
  EXPECT_EQ(analysed, (std::vector<int>{101, 202, 303}));
}

class Channels : public ::testing::Test {
 protected:
  // channel_db takes no tables as arguments; it depends on these globals being filled beforehand.
  void SetUp() override {
    fftmojprip_f(uint32_t(nfft), wr, wi, bi);
    pripwin(nfft, wind, 4, 1.0);
    frame.assign(frame_words, 0);
  }
  std::vector<uint16_t> frame;
  float re[512], im[512], db[512];
};

// A zero magnitude has no finite logarithm; the level is exactly -300 instead of minus infinity.
TEST_F(Channels, SilenceGivesMinus300Everywhere) {
  for (int c = 0; c < 4; c++) {
    channel_db(frame.data(), c, re, im, db);
    for (int k = 0; k < 512; k++) ASSERT_EQ(db[k], -300.0f) << "channel " << c << " bin " << k;
  }
}

TEST_F(Channels, HalfScaleRealWordsGiveMinus6_73InBinZero) {
  // 512 * 16384 * 1.3 is about 10905190, or 0.461 of the reference, which is -6.73 dB.
  const float expected = float(20 * std::log10(512.0 * 16384 * 1.3 / 23661400));
  EXPECT_EQ(full_scale_reference(512), 23661400.0f);
  for (int c = 0; c < 4; c++) {
    // Clears the words of the channel tested before, which would otherwise break the silence
    // expected of the others.
    frame.assign(frame_words, 0);
    for (int k = 0; k < 512; k++) frame[size_t(channel_table[c].real_word + 8 * k)] = 0x4000;
    for (int other = 0; other < 4; other++) {
      channel_db(frame.data(), other, re, im, db);
      if (other == c) {
        EXPECT_NEAR(db[0], expected, 1e-4) << "channel " << c;
        EXPECT_NEAR(db[0], -6.73, 0.005);
      } else {
        EXPECT_EQ(db[0], -300.0f) << "channel " << other << " sees words of channel " << c;
      }
    }
  }
}

TEST_F(Channels, SampleWordsAreTwosComplement) {
  const uint16_t words[3] = {0x7FFF, 0x8000, 0xFFFF};
  const float values[3] = {32767.0f, -32768.0f, -1.0f};
  for (int k = 0; k < 512; k++) {
    frame[size_t(channel_table[1].real_word + 8 * k)] = words[k % 3];
    // Shifted by one against the real words, so the two parts differ at every k and an exchange
    // would show.
    frame[size_t(channel_table[1].imag_word + 8 * k)] = words[(k + 1) % 3];
  }
  window_channel(frame.data(), 1, re, im);
  for (int k = 0; k < 512; k++) {
    ASSERT_EQ(re[k], values[k % 3] * wind[k]) << k;
    ASSERT_EQ(im[k], values[(k + 1) % 3] * wind[k]) << k;
  }
}

// Imaginary word first, real second: swapping them draws a signal on the
// other side of the centre.
TEST_F(Channels, SwappingRealAndImaginaryMirrorsTheSpectrum) {
  for (int k = 0; k < 512; k++) {
    // 37.3 turns per frame put the peak nearest bin 37; cosine as real and sine as imaginary part
    // make the frequency positive.
    const double a = 2 * M_PI * 37.3 * k / 512;
    frame[size_t(channel_table[2].real_word + 8 * k)] = uint16_t(int16_t(std::lround(20000 * std::cos(a))));
    frame[size_t(channel_table[2].imag_word + 8 * k)] = uint16_t(int16_t(std::lround(20000 * std::sin(a))));
  }
  float straight[512], mirrored[512];
  channel_db(frame.data(), 2, re, im, straight);
  // Swapping the parts turns z into i * conj(z): same magnitude, opposite frequency.
  for (int k = 0; k < 512; k++) {
    std::swap(frame[size_t(channel_table[2].real_word + 8 * k)],
              frame[size_t(channel_table[2].imag_word + 8 * k)]);
  }
  channel_db(frame.data(), 2, re, im, mirrored);
  EXPECT_GT(straight[37], -10.0f);
  EXPECT_LT(straight[512 - 37], -60.0f);
  for (int k = 0; k < 512; k++) {
    if (straight[k] > -100.0f) {
      // Bin 37 must reappear in bin 475; the modulo keeps bin 0 in place instead of indexing entry
      // 512.
      ASSERT_NEAR(mirrored[(512 - k) % 512], straight[k], 0.01) << k;
    }
  }
}

}  // namespace
