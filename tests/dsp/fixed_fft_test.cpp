// SPDX-License-Identifier: MIT
// The fixed-point FFT and its tables.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "dsp/dsp.h"

namespace {

// Pins the integer FFT to exact small cases, then compares it with a double-precision DFT for
// lengths 2 to 512. Tables sizes and fills the cosine, sine and bit-reversal tables for one
// length, and its run transforms a signal in place with them, so a test that needs the input
// afterwards copies it first. The expected values fix the arithmetic itself: truncation toward
// zero and a halving per stage, which together divide the spectrum by n.
struct Tables {
  explicit Tables(int n) : n(n), c(size_t(n)), s(size_t(n)), rev(size_t(n)) {
    fftmojprip(n, c.data(), s.data(), rev.data());
  }
  void run(std::vector<int32_t> &re, std::vector<int32_t> &im) const {
    fft(n, re.data(), im.data(), c.data(), s.data(), rev.data());
  }
  int n;
  std::vector<int32_t> c, s, rev;
};

TEST(FixedFft, TablesOf8Truncate) {
  const Tables t(8);
  EXPECT_EQ(t.rev, (std::vector<int32_t>{0, 4, 2, 6, 1, 5, 3, 7}));
  // 32767 * cos(45 degrees) is 23169.8, cut to 23169. The sine table below has the sign of exp(-i
  // * angle).
  EXPECT_EQ(t.c, (std::vector<int32_t>{32767, 23169, 0, -23169, -32767, -23169, 0, 23169}));
  EXPECT_EQ(t.s, (std::vector<int32_t>{0, -23169, -32767, -23169, 0, 23169, 32767, 23169}));
}

TEST(FixedFft, TablesOf512) {
  const Tables t(512);
  EXPECT_EQ(t.c[1], 32764);
  EXPECT_EQ(t.s[1], -402);
  EXPECT_EQ(t.c[128], 0);
  EXPECT_EQ(t.s[128], -32767);
  EXPECT_EQ(t.c[256], -32767);
  EXPECT_EQ(t.rev[1], 256);
  EXPECT_EQ(t.rev[511], 511);
}

TEST(FixedFft, ImpulseIsHalvedExactlyEachStage) {
  const Tables t(8);
  std::vector<int32_t> re{8000, 0, 0, 0, 0, 0, 0, 0}, im(8, 0);
  t.run(re, im);
  EXPECT_EQ(re, std::vector<int32_t>(8, 1000));
  EXPECT_EQ(im, std::vector<int32_t>(8, 0));
}

TEST(FixedFft, ConstantLosesALittleEachStage) {
  const Tables t(8);
  std::vector<int32_t> re(8, 1000), im(8, 0);
  t.run(re, im);
  // Exact arithmetic would leave 1000 in bin 0 alone. The factor for 1.0 is 32767/32768, so 1000
  // truncates to 999; three stages end at 997, with a residue of 1 in bin 4.
  EXPECT_EQ(re, (std::vector<int32_t>{997, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(im, std::vector<int32_t>(8, 0));
}

TEST(FixedFft, HalvingRoundsTowardZero) {
  const Tables t(2);
  // -7 / 2 gives -3, where an arithmetic right shift would give -4.
  std::vector<int32_t> re{-7, 0}, im{7, 0};
  t.run(re, im);
  EXPECT_EQ(re, (std::vector<int32_t>{-3, -3}));
  EXPECT_EQ(im, (std::vector<int32_t>{3, 3}));
}

// The result is the spectrum divided by n, up to the truncations.
TEST(FixedFft, MatchesTheScaledDft) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int32_t> u(-(1 << 20), 1 << 20);
  for (int n = 2; n <= 512; n *= 2) {
    const Tables t(n);
    std::vector<int32_t> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
    for (int m = 0; m < n; m++) re[size_t(m)] = u(rng), im[size_t(m)] = u(rng);
    std::vector<std::complex<double>> x(static_cast<size_t>(n));
    for (int m = 0; m < n; m++) x[size_t(m)] = {double(re[size_t(m)]), double(im[size_t(m)])};
    t.run(re, im);
    for (int k = 0; k < n; k++) {
      std::complex<double> sum = 0;
      // Reducing k * m modulo n keeps the angle within one turn.
      for (int m = 0; m < n; m++) sum += x[size_t(m)] * std::polar(1.0, -2 * M_PI * double((k * m) % n) / n);
      sum /= n;
      // 32767 for 1.0 costs 1/32768 per stage, each truncation up to one unit.
      const double tol = 4e-4 * (1 << 20) + 2 * std::log2(n);
      ASSERT_NEAR(re[size_t(k)], sum.real(), tol) << "n " << n << " bin " << k;
      ASSERT_NEAR(im[size_t(k)], sum.imag(), tol) << "n " << n << " bin " << k;
    }
  }
}

}  // namespace
