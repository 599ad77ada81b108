// SPDX-License-Identifier: MIT
// The window tables.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/dsp.h"
#include "tests/dsp/capture.h"

namespace {

struct WindowCase {
  unsigned int type;
  double entry0, entry256;
  double tol0;  // relative
};

class WindowEntries : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowEntries, EntriesZeroAndHalfAndMeanOne) {
  const WindowCase c = GetParam();
  std::vector<float> w(512);
  pripwin(512, w.data(), c.type, 1.0f);
  if (c.entry0 == 0) {
    EXPECT_NEAR(w[0], 0.0, 1e-7);
  } else {
    EXPECT_NEAR(w[0], c.entry0, std::abs(c.entry0) * c.tol0);
  }
  EXPECT_NEAR(w[256], c.entry256, c.entry256 * 1e-6);
  double sum = 0;
  for (float v : w) sum += v;
  EXPECT_NEAR(sum, 512.0, 512 * 1e-6);
  // Periodic: entry n-i equals entry i apart from rounding; the peak is at n/2.
  for (int i = 1; i < 256; i++) {
    ASSERT_NEAR(w[512 - i], w[i], 1e-6 * c.entry256) << i;
    ASSERT_LE(w[i], w[256]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, WindowEntries,
    ::testing::Values(WindowCase{0, 1.0, 1.0, 0}, WindowCase{1, 0.08 / 0.54, 1 / 0.54, 1e-6},
                      WindowCase{2, 0.0, 2.0, 0},
                      // The term-by-term single-precision rule loses digits to
                      // cancellation in entry 0 of the Blackman-Harris windows.
                      WindowCase{3, (0.42323 - 0.49755 + 0.07922) / 0.42323, 1 / 0.42323, 1e-4},
                      WindowCase{4, (0.35875 - 0.48829 + 0.14128 - 0.01168) / 0.35875, 1 / 0.35875, 1e-4}));

TEST(Window, StartupWindowFollowsTheTermByTermRule) {
  pripwin(nfft, wind, 4, 1.0);
  // What single-precision partial sums give, not the exact 0.000167247388.
  EXPECT_NEAR(wind[0], 0.000167257735, 1e-12);
  double sum = 0;
  for (int i = 0; i < 512; i++) sum += wind[i];
  EXPECT_NEAR(sum, 512.0, 1e-3);
}

TEST(Window, RectangularGivesTheAmplitude) {
  std::vector<float> w(64);
  pripwin(64, w.data(), 0, 0.75f);
  for (float v : w) ASSERT_EQ(v, 0.75f);
}

TEST(Window, UnknownTypeIsReportedAndLeavesTheTable) {
  struct Case {
    unsigned int type;
    const char *text;
  };
  for (Case c : {Case{5, "Neznano okno 5"}, Case{~0u, "Neznano okno -1"}}) {
    std::vector<float> w(512, 3.0f);
    StdoutCapture out;
    pripwin(512, w.data(), c.type, 1.0f);
    EXPECT_EQ(out.finish(), c.text);
    for (float v : w) ASSERT_EQ(v, 3.0f);
  }
}

}  // namespace
