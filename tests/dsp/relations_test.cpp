// SPDX-License-Identifier: MIT
// The display program's running relations over frames: each drawing's phase,
// ratio and coherence of the frames since the last one, with a calibration
// applied; a retune starts the sums afresh and leaves out the frames still
// on their way; the bearings of a block of 2048 frames, estimated one signal
// a frame; the marker's texts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/dsp.h"
#include "dsp/relations.h"
#include "dsp/views.h"

namespace {

constexpr double pi = 3.141592653589793;

class RunningRelations : public ::testing::Test {
 protected:
  void SetUp() override {
    fftmojprip_f(uint32_t(nfft), wr, wi, bi);
    pripwin(nfft, wind, 4, 1.0);
    centre_hz = 10e6;
    relations = relation_settings{true, true, false};
    start();
  }
  // The start: the first three frames come before the first command took
  // effect, and are not summed.
  void start() {
    relations_start(&centre_hz, 3);
    const std::vector<uint16_t> before(frame_words, 0x0100);
    for (int i = 0; i < 3; i++) relations_take(before.data());
    EXPECT_EQ(relations_compute().frames, 0) << "the frames before the first command";
  }
  void TearDown() override { relations = relation_settings{}; }

  // A frame with one tone at `bin`, on channel c with amplitude a * gain[c]
  // and phase start + phase[c] (radians); noise of `noise` on each channel
  // from a seed of its own.
  std::vector<uint16_t> frame(int bin, double a, double start, const double gain[4], const double phase[4],
                              double noise = 0, unsigned seed = 1) {
    std::vector<uint16_t> f(frame_words, 0);
    for (int k = 0; k < nfft; k++)
      for (int c = 0; c < 4; c++) {
        seed = seed * 1103515245u + 12345u;
        const double n1 = noise * (double((seed >> 8) & 0xFFFF) / 65536.0 - 0.5);
        seed = seed * 1103515245u + 12345u;
        const double n2 = noise * (double((seed >> 8) & 0xFFFF) / 65536.0 - 0.5);
        const double ph = 2 * pi * bin * k / nfft + start + phase[c];
        f[size_t(frame_real_word(c) + 8 * k)] =
            uint16_t(int16_t(std::lround(a * gain[c] * std::cos(ph) + n1)));
        f[size_t(frame_imag_word(c) + 8 * k)] =
            uint16_t(int16_t(std::lround(a * gain[c] * std::sin(ph) + n2)));
      }
    return f;
  }

  double centre_hz = 0;
};

// One signal on all four channels with their own gains and phases: at its
// bin the phases and ratios against channel 1, coherence 1; with the
// receivers' calibration applied the channels read 0 and 0 apart; a bin of
// independent noise is not coherent.
TEST_F(RunningRelations, PhaseRatioAndCoherenceOfTheFramesSinceTheLastDrawing) {
  const double gain[4] = {1, 0.5, 2, 1}, phase[4] = {0, 0.5, -2.5, 3.0};
  for (int i = 0; i < 40; i++)
    relations_take(frame(40, 4000, 0.7 * i, gain, phase, 200, unsigned(i + 1)).data());
  const relation_frame &r = relations_compute();
  EXPECT_EQ(r.frames, 40);
  for (int c = 1; c < 4; c++) {
    EXPECT_NEAR(r.phase_deg[c - 1][40], std::remainder(phase[c] * 180 / pi, 360.0), 0.2) << c;
    EXPECT_NEAR(r.ratio_db[c - 1][40], 20 * std::log10(gain[c]), 0.02) << c;
    EXPECT_GT(r.coherence[c - 1][40], 0.999) << c;
    EXPECT_LT(r.coherence[c - 1][300], 0.5) << "noise alone, bin 300, channel " << c;
  }
  char text[64];
  relation_marker_text(r, 1, 40, text, sizeof text);
  // The phase to a tenth (28.6 or 28.7 with the noise), the ratio, the coherence.
  EXPECT_EQ(std::string(text).rfind("+28.", 0), 0u) << text;
  EXPECT_EQ(std::string(text).substr(5), "\xB0 -6.0 dB coh 1.00") << text;
  relations_drawn();
  EXPECT_EQ(relations_compute().frames, 0) << "the sums start again after a drawing";

  static calibration cal;
  cal.frequency_hz = 10e6;
  for (int c = 0; c < 4; c++) {
    cal.phase_deg[c] = phase[c] * 180 / pi;
    cal.gain_db[c] = 20 * std::log10(gain[c]);
  }
  relations.cal = &cal;
  for (int i = 0; i < 10; i++) relations_take(frame(40, 4000, 0.3 * i, gain, phase).data());
  const relation_frame &k = relations_compute();
  for (int c = 0; c < 3; c++) {
    EXPECT_NEAR(k.phase_deg[c][40], 0.0, 0.05) << c;
    EXPECT_NEAR(k.ratio_db[c][40], 0.0, 0.01) << c;
  }
}

// A retune: what was summed goes, and the next three frames (the old
// tuning's, on their way) are not summed.
TEST_F(RunningRelations, ARetuneStartsAfreshAfterTheFramesOnTheirWay) {
  const double gain[4] = {1, 1, 1, 1}, phase[4] = {0, 1, 2, 3};
  for (int i = 0; i < 5; i++) relations_take(frame(10, 3000, i, gain, phase).data());
  EXPECT_EQ(relations_compute().frames, 5);
  centre_hz += 10e3;
  for (int i = 0; i < 3; i++) relations_take(frame(10, 3000, i, gain, phase).data());
  EXPECT_EQ(relations_compute().frames, 0);
  relations_take(frame(10, 3000, 0, gain, phase).data());
  EXPECT_EQ(relations_compute().frames, 1);
}

// --array: a plane wave from 40 degrees on a 3 m circle at 10 MHz gets its
// bearing once a block of 2048 frames is full and its scan has run on the
// frame after; the block before shows none; the labels and the marker say it.
TEST_F(RunningRelations, BearingsOfABlockComeOneSignalAFrameAfterIt) {
  relations = relation_settings{true, true, true, array_geometry{3.0, 0.0}, nullptr};
  start();
  const int bin = 25;
  const double hz = centre_hz + bin * 1953.125, k = 2 * pi * 3.0 / (299792458.0 / hz), b = 40 * pi / 180;
  double gain[4] = {1, 1, 1, 1}, phase[4];
  for (int c = 0; c < 4; c++) phase[c] = k * std::cos(b - c * pi / 2);
  for (int i = 0; i < 2048; i++) {
    relations_take(frame(bin, 3000, 0.37 * i, gain, phase, 100, unsigned(i + 7)).data());
    if (i % 101 == 100) {
      EXPECT_EQ(relations_compute().nbearings, 0) << "frame " << i;
    }
  }
  // The block is full: its signals are found now, their scans one a frame.
  EXPECT_EQ(relations_compute().nbearings, 0);
  relations_take(frame(bin, 3000, 0, gain, phase, 100, 3).data());
  const relation_frame &r = relations_compute();
  ASSERT_EQ(r.nbearings, 1);
  EXPECT_EQ(r.bearing[0].offset, bin);
  EXPECT_NEAR(r.bearing[0].bearing_deg, 40.0, 1.0);
  EXPECT_GT(r.bearing[0].coherence, 0.99f);
  char text[64];
  bearing_label_text(r.bearing[0], text, sizeof text);
  EXPECT_STREQ(text, "40\xB0");
  bearing_marker_text(r, bin + 1, text, sizeof text);
  EXPECT_EQ(std::string(text).rfind("brg 40\xB0 beam ", 0), 0u) << text;
  bearing_marker_text(r, bin + 40, text, sizeof text);
  EXPECT_STREQ(text, "no clear bearing");
}

TEST(Relations, WholeDegreesOfACompass) {
  struct {
    float deg;
    int whole;
  } cases[] = {{0.0f, 0},    {0.4f, 0},   {359.6f, 0}, {359.4f, 359}, {-0.4f, 0},
               {-1.0f, 359}, {360.0f, 0}, {29.5f, 30}, {140.2f, 140}};
  for (const auto &c : cases) EXPECT_EQ(whole_degrees(c.deg), c.whole) << c.deg;
}

}  // namespace
