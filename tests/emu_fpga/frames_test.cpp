// SPDX-License-Identifier: MIT
// The sample frames of the emulated FPGA: wire layout, header words, and the
// scene they carry, measured the way the display measures it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "bitbang.h"
#include "fpga.h"

namespace {

constexpr int n_bins = 512;
constexpr double pi = 3.141592653589793;
using cplx = std::complex<double>;
using spectrum = std::array<double, n_bins>;  // dB, FFT order (bin 0 = centre)

uint16_t word_at(const uint8_t *frame, int i) {
  return uint16_t(frame[4 + 2 * i] << 8 | frame[4 + 2 * i + 1]);
}

void tune(uint32_t word) {
  const uint8_t cmd[4] = {0x01, uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
  rxemu::fpga_command(cmd, 4);
}

// The tuning word the program sends for a centre frequency.
uint32_t word_for(double hz) { return uint32_t(int32_t(hz / 64e6 * std::pow(2.0, 24))); }

// A small local FFT (radix 2, double precision), independent of dsp/.
void fft(std::array<cplx, n_bins> &x) {
  for (int i = 1, j = 0; i < n_bins; ++i) {
    int bit = n_bins >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (int len = 2; len <= n_bins; len <<= 1) {
    cplx w = std::polar(1.0, -2 * pi / len);
    for (int i = 0; i < n_bins; i += len) {
      cplx t = 1;
      for (int k = 0; k < len / 2; ++k, t *= w) {
        cplx a = x[i + k], b = x[i + k + len / 2] * t;
        x[i + k] = a + b;
        x[i + k + len / 2] = a - b;
      }
    }
  }
}

// The display's level of each bin: a 4-term Blackman-Harris window scaled to
// a mean of 1, magnitude x 1.3, against the full scale 23661400.
std::array<cplx, n_bins> transform(const uint8_t *frame, int channel) {
  std::array<cplx, n_bins> x;
  for (int k = 0; k < n_bins; ++k) {
    double t = double(k) / n_bins;
    double w = (0.35875 - 0.48829 * std::cos(2 * pi * t) + 0.14128 * std::cos(4 * pi * t) -
                0.01168 * std::cos(6 * pi * t)) /
               0.35875;
    double im = int16_t(word_at(frame, 3 + 8 * k + 2 * channel));
    double re = int16_t(word_at(frame, 4 + 8 * k + 2 * channel));
    x[k] = cplx(re, im) * w;
  }
  fft(x);
  return x;
}

spectrum levels(const uint8_t *frame, int channel) {
  auto x = transform(frame, channel);
  spectrum db;
  for (int k = 0; k < n_bins; ++k) db[k] = 20 * std::log10(std::abs(x[k]) * 1.3 / 23661400.0);
  return db;
}

double db_at(const spectrum &s, int bin) { return s[size_t((bin % n_bins + n_bins) % n_bins)]; }

struct peak {
  double bin;  // signed, interpolated
  double db;
};

// The highest bin within +-4 of `near`, with its position refined by a
// parabola through the dB values (close for this window's main lobe).
peak find_peak(const spectrum &s, double near) {
  int best = int(std::lround(near));
  for (int b = int(std::lround(near)) - 4; b <= int(std::lround(near)) + 4; ++b)
    if (db_at(s, b) > db_at(s, best)) best = b;
  double a = db_at(s, best - 1), m = db_at(s, best), c = db_at(s, best + 1);
  double d = 0.5 * (a - c) / (a - 2 * m + c);
  return {best + d, m};
}

double bin_of(double offset_hz, double rate = 1e6) { return offset_hz / rate * n_bins; }

// Frames 0..31 (one ring) of the current tuning, copied out.
std::vector<std::vector<uint8_t>> ring_frames() {
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t c = 0; c < 32; ++c) {
    const uint8_t *f = rxemu::fpga_frame(c, false);
    out.emplace_back(f, f + rxemu::frame_bytes);
  }
  return out;
}

class FpgaFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    rxemu::fpga_reset();
    rxemu::fpga_set_sample_rate(1e6);
    emu_fpga_test::load(rxemu::fpga_make_image(64));
    ASSERT_TRUE(rxemu::fpga_configured());
  }
  void TearDown() override { rxemu::fpga_set_sample_rate(1e6); }
};

TEST_F(FpgaFrames, WireLayoutAndHeaderWords) {
  const uint8_t *f = rxemu::fpga_frame(0, false);
  EXPECT_EQ(f[0], 0xAA);
  EXPECT_EQ(f[1], 0x55);
  EXPECT_EQ(f[2] << 8 | f[3], 4099);
  EXPECT_EQ(rxemu::frame_bytes, 4 + 2 * 4099);
  // Power on: tuned to word 0, no command taken.
  EXPECT_EQ(word_at(f, 1), 0x0000);
  EXPECT_EQ(word_at(f, 2), 0x0000);

  struct counter_case {
    uint32_t counter;
    bool overflow;
    uint16_t word0;
  };
  const counter_case cases[] = {
      {0, false, 0x0000},       {1, false, 0x0001}, {4095, false, 0x0FFF}, {4096, false, 0x0000},
      {0x12345, false, 0x0345}, {7, true, 0x8007},  {4095, true, 0x8FFF},
  };
  for (const auto &c : cases) {
    f = rxemu::fpga_frame(c.counter, c.overflow);
    EXPECT_EQ(word_at(f, 0), c.word0) << c.counter;
  }
  // The overflow flag belongs to the one frame it was asked for.
  EXPECT_EQ(word_at(rxemu::fpga_frame(8, false), 0), 0x0008);

  // Words 1 and 2 echo the tuning word in force (24 bits from the low byte
  // of word 1) and count the tuning commands taken in word 1's high byte.
  tune(0x280000);
  f = rxemu::fpga_frame(9, false);
  EXPECT_EQ(word_at(f, 1), 0x0128);
  EXPECT_EQ(word_at(f, 2), 0x0000);
  tune(word_for(14.2e6));  // 0x38CCCC
  f = rxemu::fpga_frame(10, false);
  EXPECT_EQ(word_at(f, 1), 0x0238);
  EXPECT_EQ(word_at(f, 2), 0xCCCC);
  tune(word_for(14.2e6));  // the same word again still counts
  EXPECT_EQ(word_at(rxemu::fpga_frame(11, false), 1), 0x0338);
}

TEST_F(FpgaFrames, OnlyARunningDesignTakesCommands) {
  tune(0x280000);
  EXPECT_EQ(word_at(rxemu::fpga_frame(0, false), 1), 0x0128);
  // A program pulse erases the design and its tuning; until a new design
  // runs, commands are lost.
  for (uint8_t b : {0x00, 0x80, 0x00}) rxemu::fpga_portb_write(&b, 1, emu_fpga_test::loader_mask);
  tune(0x123456);
  emu_fpga_test::bytes body = emu_fpga_test::expand(rxemu::fpga_make_image(64));
  rxemu::fpga_portb_write(body.data(), body.size(), emu_fpga_test::loader_mask);
  rxemu::fpga_config_end();
  ASSERT_TRUE(rxemu::fpga_configured());
  const uint8_t *f = rxemu::fpga_frame(1, false);
  EXPECT_EQ(word_at(f, 1), 0x0000);
  EXPECT_EQ(word_at(f, 2), 0x0000);
  tune(0x280000);
  EXPECT_EQ(word_at(rxemu::fpga_frame(2, false), 1), 0x0128);
}

TEST_F(FpgaFrames, CommandsArriveAsAByteStream) {
  // Split over transfers, with bytes that are no known opcode in between.
  const uint8_t part1[] = {0x00, 0x7E, 0x01, 0x12};
  const uint8_t part2[] = {0x34};
  const uint8_t part3[] = {0x56, 0xFF, 0x01, 0x00, 0x0A, 0x3D};
  rxemu::fpga_command(part1, sizeof part1);
  rxemu::fpga_command(part2, sizeof part2);
  EXPECT_EQ(word_at(rxemu::fpga_frame(0, false), 2), 0x0000);  // not complete yet
  rxemu::fpga_command(part3, 1);
  const uint8_t *f = rxemu::fpga_frame(1, false);
  EXPECT_EQ(word_at(f, 1), 0x0112);
  EXPECT_EQ(word_at(f, 2), 0x3456);
  rxemu::fpga_command(part3 + 1, sizeof part3 - 1);
  f = rxemu::fpga_frame(2, false);
  EXPECT_EQ(word_at(f, 1), 0x0200);
  EXPECT_EQ(word_at(f, 2), 0x0A3D);
}

TEST_F(FpgaFrames, SamplesComeFromARingOf32Frames) {
  tune(word_for(10e6));
  auto ring = ring_frames();
  // Frames of the same ring slot carry the same samples; neighbours differ.
  const uint8_t *again = rxemu::fpga_frame(32 + 5, true);
  EXPECT_EQ(std::memcmp(again + 10, ring[5].data() + 10, rxemu::frame_bytes - 10), 0);
  EXPECT_NE(std::memcmp(ring[5].data() + 10, ring[6].data() + 10, rxemu::frame_bytes - 10), 0);
}

// The scene around 10 MHz: CW at 9.905 MHz (-20 dB), AM at 10.120 MHz
// (-45 dB), CW at 10.312 MHz (-70 dB), FM at 9.700 MHz (-35 dB, +-10 kHz).
constexpr double cw_strong = 9'905'000, am = 10'120'000, cw_weak = 10'312'000, fm = 9'700'000;

TEST_F(FpgaFrames, CarriersSitAtTheirBinsWithTheirLevels) {
  const double centre = word_for(10e6) * 64e6 / 16777216.0;
  tune(word_for(10e6));
  auto ring = ring_frames();
  double strong = 0, weak_lin = 0, am_lin = 0, am_min = 0, am_max = -300, fm_lo = 1e9, fm_hi = -1e9;
  for (const auto &f : ring) {
    spectrum s = levels(f.data(), 0);
    peak p = find_peak(s, bin_of(cw_strong - centre));
    EXPECT_NEAR(p.bin, bin_of(cw_strong - centre), 0.3);
    EXPECT_NEAR(p.db, -20.0, 1.0);  // scalloping of the window stays under 1 dB
    strong += p.db / 32;
    peak w = find_peak(s, bin_of(cw_weak - centre));
    EXPECT_NEAR(w.bin, bin_of(cw_weak - centre), 0.5);
    weak_lin += std::pow(10, w.db / 20) / 32;
    peak a = find_peak(s, bin_of(am - centre));
    EXPECT_NEAR(a.bin, bin_of(am - centre), 0.5);
    am_lin += std::pow(10, a.db / 20) / 32;
    am_min = std::min(am_min, a.db);
    am_max = std::max(am_max, a.db);
    peak m = find_peak(s, bin_of(fm - centre));
    fm_lo = std::min(fm_lo, m.bin);
    fm_hi = std::max(fm_hi, m.bin);
  }
  EXPECT_NEAR(strong, -20.0, 1.0);
  EXPECT_NEAR(20 * std::log10(weak_lin), -70.0, 1.5);
  EXPECT_NEAR(20 * std::log10(am_lin), -45.0, 1.5);  // the carrier's mean level
  // The modulation shows from frame to frame: the AM carrier's level swings
  // by more than 10 dB, the FM carrier wanders over several bins.
  EXPECT_GT(am_max - am_min, 10.0);
  EXPECT_GT(fm_hi - fm_lo, 6.0);
  EXPECT_LT(fm_hi - fm_lo, 12.0);
  EXPECT_NEAR((fm_hi + fm_lo) / 2, bin_of(fm - centre), 1.0);
}

TEST_F(FpgaFrames, NoiseFloorOfEachChannel) {
  tune(word_for(10e6));
  auto ring = ring_frames();
  const double centre = word_for(10e6) * 64e6 / 16777216.0;
  const double expected[4] = {-95.0, -94.0, -96.0, -93.5};
  for (int ch = 0; ch < 4; ++ch) {
    double sum = 0;
    int n = 0;
    for (const auto &f : ring) {
      spectrum s = levels(f.data(), ch);
      for (int b = -200; b < 200; ++b) {
        bool clear = true;
        for (double hz : {cw_strong, am, cw_weak, fm})
          clear = clear && std::fabs(b - bin_of(hz - centre)) > 12;
        if (!clear) continue;
        sum += db_at(s, b);
        ++n;
      }
    }
    EXPECT_NEAR(sum / n, expected[ch], 0.7) << "channel " << ch + 1;
  }
}

TEST_F(FpgaFrames, RetuningMovesEveryCarrierAcrossThePanel) {
  // Right arrow: +10 kHz, so every signal moves left by about 5.12 bins.
  tune(word_for(10e6));
  spectrum before = levels(rxemu::fpga_frame(3, false), 0);
  tune(word_for(10.01e6));
  spectrum after = levels(rxemu::fpga_frame(3, false), 0);
  EXPECT_EQ(word_at(rxemu::fpga_frame(3, false), 2), word_for(10.01e6) & 0xFFFF);
  for (double hz : {cw_strong, am, cw_weak}) {
    double b0 = find_peak(before, bin_of(hz - 10e6)).bin;
    double b1 = find_peak(after, bin_of(hz - 10.01e6)).bin;
    EXPECT_NEAR(b0 - b1, bin_of(10e3), 0.3) << hz;
  }
  // Tuned onto the 14.2 MHz carrier it sits in the middle of the panel...
  tune(word_for(14.2e6));
  spectrum s = levels(rxemu::fpga_frame(0, false), 0);
  EXPECT_NEAR(find_peak(s, 0).bin, bin_of(14.2e6 - word_for(14.2e6) * 64e6 / 16777216.0), 0.3);
  EXPECT_NEAR(find_peak(s, 0).db, -40.0, 1.0);
  // ...and nothing else is: the signals around 10 MHz are out of the band.
  for (int b = -255; b < 256; ++b)
    if (std::abs(b) > 6) {
      EXPECT_LT(db_at(s, b), -80.0) << b;
    }
}

TEST_F(FpgaFrames, NearZeroHertzARealSignalShowsOnBothSides) {
  // Word 0 (power on): the 225 kHz carrier and its mirror at -225 kHz.
  spectrum s = levels(rxemu::fpga_frame(0, false), 0);
  peak up = find_peak(s, bin_of(225e3)), down = find_peak(s, bin_of(-225e3));
  EXPECT_NEAR(up.bin, bin_of(225e3), 0.5);
  EXPECT_NEAR(down.bin, bin_of(-225e3), 0.5);
  EXPECT_NEAR(up.db, down.db, 0.5);
  EXPECT_GT(up.db, -45.0);
}

TEST_F(FpgaFrames, ChannelsSeeOneSourceWithDifferentGainAndPhase) {
  tune(word_for(10e6));
  const uint8_t *f = rxemu::fpga_frame(0, false);
  std::array<std::array<cplx, n_bins>, 4> x;
  for (int ch = 0; ch < 4; ++ch) x[ch] = transform(f, ch);
  auto at = [](const std::array<cplx, n_bins> &v, double bin) {
    return v[size_t((int(std::lround(bin)) + n_bins) % n_bins)];
  };
  // Level and phase of each source relative to channel 1.
  std::array<std::array<double, 4>, 2> gain_db, phase;
  int row = 0;
  for (double hz : {cw_strong, am}) {
    double bin = find_peak(levels(f, 0), bin_of(hz - 10e6)).bin;
    for (int ch = 0; ch < 4; ++ch) {
      cplx r = at(x[ch], bin) / at(x[0], bin);
      gain_db[row][ch] = 20 * std::log10(std::abs(r));
      phase[row][ch] = std::arg(r);
    }
    ++row;
  }
  for (int r = 0; r < 2; ++r) {
    double lo = *std::min_element(gain_db[r].begin(), gain_db[r].end());
    double hi = *std::max_element(gain_db[r].begin(), gain_db[r].end());
    EXPECT_GT(hi - lo, 3.0) << "source " << r;
    for (int ch = 1; ch < 4; ++ch) EXPECT_GT(std::fabs(phase[r][ch]), 0.05) << r << " " << ch;
  }
  // Sources from different directions give different patterns across the
  // antennas: the channel-to-channel differences are not just the receivers'.
  double differ = 0;
  for (int ch = 1; ch < 4; ++ch) differ += std::fabs(gain_db[0][ch] - gain_db[1][ch]);
  EXPECT_GT(differ, 3.0);
}

TEST_F(FpgaFrames, SceneFollowsTheSampleRate) {
  tune(word_for(10e6));
  rxemu::fpga_set_sample_rate(2e6);
  spectrum s = levels(rxemu::fpga_frame(0, false), 0);
  peak p = find_peak(s, bin_of(cw_strong - 10e6, 2e6));
  EXPECT_NEAR(p.bin, bin_of(cw_strong - 10e6, 2e6), 0.3);
  EXPECT_NEAR(p.db, -20.0, 1.0);
  // At 2 MS/s the FM carrier 300 kHz away still shows; at 500 kS/s it lies
  // beyond the band edge and the receiver's filter keeps it out (no alias).
  EXPECT_GT(find_peak(s, bin_of(fm - 10e6, 2e6)).db, -50.0);
  rxemu::fpga_set_sample_rate(0.5e6);
  s = levels(rxemu::fpga_frame(0, false), 0);
  EXPECT_NEAR(find_peak(s, bin_of(cw_strong - 10e6, 0.5e6)).db, -20.0, 1.0);
  double alias = bin_of(fm - 10e6 + 0.5e6, 0.5e6);  // where -300 kHz would fold to
  EXPECT_LT(find_peak(s, alias).db, -75.0);         // it would show at -35 dB
}

}  // namespace

// The burst scene: the first frame sent with a counter of 6000 or more, and
// no other, carries a carrier at 10.250 MHz, -30 dB on channel 1, in a copy
// of its frame: the ring's frame stays as it was. A frame lost before it
// passes the burst on to the next one sent; off again after fpga_reset.
TEST_F(FpgaFrames, BurstSceneSendsOneFrameOnce) {
  tune(word_for(10e6));
  const double centre = word_for(10e6) * 64e6 / 16777216.0;
  const double bin = bin_of(10.25e6 - centre);
  auto ring = ring_frames();
  rxemu::fpga_set_burst(true);
  for (uint32_t c : {5990u, 5999u}) {
    rxemu::fpga_frame(c, false);
    EXPECT_FALSE(rxemu::fpga_last_frame_burst()) << c;
  }
  // 6000 and 6001 were lost: 6002 carries it.
  const uint8_t *f = rxemu::fpga_frame(6002, true);
  ASSERT_TRUE(rxemu::fpga_last_frame_burst());
  EXPECT_EQ(word_at(f, 0), 0x8000 | (6002 & 0xFFF)) << "the header words as in any frame";
  const peak p = find_peak(levels(f, 0), bin);
  EXPECT_NEAR(p.bin, bin, 0.5);
  EXPECT_NEAR(p.db, -30.0, 1.0);
  EXPECT_LT(db_at(levels(ring[6002 % 32].data(), 0), int(std::lround(bin))), -80.0) << "not in the scene";
  // Once: the same ring slot again, and every later frame, without it.
  for (uint32_t c : {6002u + 32, 6003u, 7000u, 100000u}) {
    const uint8_t *g = rxemu::fpga_frame(c, false);
    EXPECT_FALSE(rxemu::fpga_last_frame_burst()) << c;
    EXPECT_EQ(std::memcmp(g + 10, ring[c % 32].data() + 10, rxemu::frame_bytes - 10), 0) << c;
  }
  rxemu::fpga_set_burst(true);
  rxemu::fpga_reset();
  emu_fpga_test::load(rxemu::fpga_make_image(64));
  tune(word_for(10e6));
  rxemu::fpga_frame(6000, false);
  EXPECT_FALSE(rxemu::fpga_last_frame_burst()) << "the plain scene after a reset";
}
