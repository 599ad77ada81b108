// SPDX-License-Identifier: MIT
// The bench views' computation: the mean power and the hold of every frame,
// their levels in dB, the strongest bin and the marker's texts, and the
// running views over frames (a retune and the key h clear the hold).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "dsp/dsp.h"
#include "dsp/views.h"

namespace {

constexpr int n = 512;

// The level in dB of a power, as the panels compute levels of |X|.
double db_of_power(double p) { return 20.0 * std::log10(1.3 * std::sqrt(p) / 23661400.0); }

struct Bins {
  std::vector<float> re = std::vector<float>(n, 0.0f), im = std::vector<float>(n, 0.0f);
};

view_sums &fresh_sums() {
  static view_sums s;
  view_sums_clear(s);
  return s;
}

// The mean of the frames' powers, bin by bin, whatever the phases; count
// frames in the sum, and the levels are those of the mean power.
TEST(ViewSums, MeanIsThePowerMeanInDecibels) {
  view_sums &s = fresh_sums();
  Bins a, b;
  a.re[3] = 3e6f;   // power 9e12
  b.im[3] = -1e6f;  // power 1e12
  a.re[200] = 2e5f;
  b.re[200] = 2e5f;
  b.im[200] = 0.0f;
  view_add(s, 1, a.re.data(), a.im.data(), n, true, false);
  s.count++;
  view_add(s, 1, b.re.data(), b.im.data(), n, true, false);
  s.count++;
  std::vector<float> db(n);
  view_mean_db(s, 1, db.data(), n);
  EXPECT_NEAR(db[3], db_of_power(5e12), 1e-4);
  EXPECT_NEAR(db[200], db_of_power(4e10), 1e-4);
  EXPECT_EQ(db[4], -300.0f) << "no power: the panels' -300";
  // The other channels summed nothing.
  view_mean_db(s, 0, db.data(), n);
  EXPECT_EQ(db[3], -300.0f);
}

// One frame: the mean is the frame's own level, as the plain panels have it.
TEST(ViewSums, OneFrameGivesThePlainLevels) {
  view_sums &s = fresh_sums();
  Bins a;
  for (int k = 0; k < n; k++) {
    a.re[k] = float(1000.0 * (k % 17) + 1.0);
    a.im[k] = float(-300.0 * (k % 5));
  }
  view_add(s, 2, a.re.data(), a.im.data(), n, true, true);
  s.count = 1;
  s.held = true;
  std::vector<float> mean(n), plain(n), hold(n);
  view_mean_db(s, 2, mean.data(), n);
  level_db(a.re.data(), a.im.data(), plain.data(), n);
  view_hold_db(s, 2, mean.data(), hold.data(), n);
  for (int k = 0; k < n; k++) {
    EXPECT_NEAR(mean[k], plain[k], 2e-4) << k;
    EXPECT_EQ(hold[k], std::max(mean[k], hold[k])) << k;
    EXPECT_NEAR(hold[k], plain[k], 2e-4) << k;
  }
}

// The hold keeps each bin's largest power over the frames, never drops below
// the trace handed to it, shows the trace itself before it holds a frame, and
// clears on view_hold_clear without touching the sums.
TEST(ViewSums, HoldKeepsTheMaximumUntilCleared) {
  view_sums &s = fresh_sums();
  Bins a, b;
  a.re[10] = 1e6f;
  b.re[10] = 5e5f;
  b.re[11] = 7e6f;
  std::vector<float> trace(n, -200.0f), db(n);
  trace[12] = -1.0f;
  view_hold_db(s, 0, trace.data(), db.data(), n);
  EXPECT_EQ(db, trace) << "nothing held yet: the trace";

  view_add(s, 0, a.re.data(), a.im.data(), n, true, true);
  view_add(s, 0, b.re.data(), b.im.data(), n, true, true);
  s.count = 2;
  s.held = true;
  view_hold_db(s, 0, trace.data(), db.data(), n);
  EXPECT_NEAR(db[10], db_of_power(1e12), 1e-4);
  EXPECT_NEAR(db[11], db_of_power(49e12), 1e-4);
  EXPECT_EQ(db[12], -1.0f) << "never below the trace";
  EXPECT_EQ(db[13], -200.0f) << "no power held: the trace";

  view_hold_clear(s);
  EXPECT_FALSE(s.held);
  view_hold_db(s, 0, trace.data(), db.data(), n);
  EXPECT_EQ(db, trace);
  view_mean_db(s, 0, db.data(), n);
  EXPECT_NEAR(db[11], db_of_power(49e12 / 2), 1e-4) << "the sums stay";
}

// The strongest bin in panel order (-256 ... 255): its offset and level; of
// equal levels the lowest frequency; the frequency is centre + offset bins of
// 1953.125 Hz, written to 100 Hz, with the level to 0.1 dB.
TEST(StrongestBin, FindsThePeakAndNamesIt) {
  struct Case {
    const char *name;
    std::vector<std::pair<int, float>> set;  // bin (FFT order), level
    int bin, offset;
    double centre;
    const char *freq, *level;
  } cases[] = {
      {"below the centre", {{512 - 49, -20.4f}, {3, -30.0f}}, 512 - 49, -49, 10e6, "9.9043 MHz", "-20.4 dB"},
      {"above", {{128, -3.25f}}, 128, 128, 10e6, "10.2500 MHz", "-3.2 dB"},
      {"the centre bin", {{0, -50.0f}}, 0, 0, 7.1e6, "7.1000 MHz", "-50.0 dB"},
      {"the lowest bin", {{256, -10.0f}}, 256, -256, 10e6, "9.5000 MHz", "-10.0 dB"},
      {"the highest bin", {{255, -10.0f}}, 255, 255, 32e6, "32.4980 MHz", "-10.0 dB"},
      {"a tie goes left", {{5, -7.0f}, {511, -7.0f}, {300, -7.0f}}, 300, -212, 10e6, "9.5859 MHz", "-7.0 dB"},
      {"all equal: the left edge", {}, 256, -256, 0.0, "-0.5000 MHz", "-300.0 dB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> db(n, -300.0f);
    for (auto [bin, level] : c.set) db[size_t(bin)] = level;
    spectrum_peak p = strongest_bin(db.data(), n);
    EXPECT_EQ(p.bin, c.bin);
    EXPECT_EQ(p.offset, c.offset);
    EXPECT_EQ(p.level, db[size_t(c.bin)]);
    char freq[32], level[32];
    marker_texts(c.centre, p, freq, sizeof freq, level, sizeof level);
    EXPECT_STREQ(freq, c.freq);
    EXPECT_STREQ(level, c.level);
  }
  EXPECT_DOUBLE_EQ(bin_frequency(10e6, -49), 10e6 - 49 * 1953.125);
}

// The running views over frames: with -a each drawing shows the mean of the
// frames since the last one; with -H the hold keeps a frame's burst until h,
// or until a retune (the frames still on their way from the old tuning are
// not held).
class RunningViews : public ::testing::Test {
 protected:
  void SetUp() override {
    fftmojprip_f(uint32_t(nfft), wr, wi, bi);
    pripwin(nfft, wind, 4, 1.0);
    centre_hz = 10e6;
    views = view_settings{true, true, false, false};
    views_start(&centre_hz, 3);
  }
  void TearDown() override { views = view_settings{}; }

  // A frame with a tone of amplitude a in channel 1 at bin `bin` (0: none).
  std::vector<uint16_t> frame(double a, int bin) {
    std::vector<uint16_t> f(frame_words, 0);
    for (int k = 0; k < nfft; k++) {
      const double ph = 2 * 3.141592653589793 * bin * k / nfft;
      f[size_t(4 + 8 * k)] = uint16_t(int16_t(std::lround(a * std::cos(ph))));
      f[size_t(3 + 8 * k)] = uint16_t(int16_t(std::lround(a * std::sin(ph))));
    }
    return f;
  }
  float level(int bin, bool hold) {
    float db[fft_capacity], held[fft_capacity];
    std::vector<uint16_t> f(frame_words, 0);
    views_spectra(f.data(), 0, xr, xi, db, held);
    return hold ? held[bin] : db[bin];
  }

  double centre_hz = 0;
};

TEST_F(RunningViews, MeanOfTheFramesSinceTheLastDrawing) {
  std::vector<uint16_t> loud = frame(8000, 40), quiet = frame(0, 0);
  views_take(loud.data());
  for (int i = 0; i < 3; i++) views_take(quiet.data());
  const float one_in_four = level(40, false);
  views_drawn();
  views_take(loud.data());
  const float alone = level(40, false);
  EXPECT_NEAR(alone - one_in_four, 10.0 * std::log10(4.0), 1e-3);
  views_drawn();
  EXPECT_EQ(level(40, false), -300.0f) << "nothing since the last drawing";
}

// The drawn trace is each drawing's own frame here (no -a): a quiet one.
TEST_F(RunningViews, HoldKeepsABurstUntilHOrARetune) {
  views.average = false;
  std::vector<uint16_t> burst = frame(8000, 100), quiet = frame(0, 0);
  // The first three frames come before the first command took effect.
  for (int i = 0; i < 3; i++) {
    views_take(burst.data());
    EXPECT_EQ(level(100, true), level(100, false)) << "frame " << i << " before the first command";
  }
  views_take(quiet.data());
  views_take(burst.data());
  for (int i = 0; i < 300; i++) views_take(quiet.data());
  const float held = level(100, true);
  EXPECT_GT(held, -20.0f);
  views_drawn();
  EXPECT_EQ(level(100, true), held) << "a drawing keeps the hold";

  views_clear_hold();
  views_take(quiet.data());
  EXPECT_EQ(level(100, true), -300.0f) << "h";

  views_take(burst.data());
  EXPECT_EQ(level(100, true), held);
  centre_hz += 10e3;
  // The next three frames come from the old tuning: not held.
  for (int i = 0; i < 3; i++) {
    views_take(burst.data());
    EXPECT_EQ(level(100, true), level(100, false)) << "frame " << i << " after the retune";
  }
  views_take(quiet.data());
  EXPECT_EQ(level(100, true), -300.0f);
  views_take(burst.data());
  EXPECT_EQ(level(100, true), held) << "the new tuning is held";
}

}  // namespace
