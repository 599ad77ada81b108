// SPDX-License-Identifier: MIT
// The single-precision FFT and its tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/compare.h"
#include "dsp/dsp.h"
#include "tests/dsp/capture.h"

namespace {

class FftTables : public ::testing::Test {
 protected:
  void SetUp() override { fftmojprip_f(uint32_t(nfft), wr, wi, bi); }
};

TEST_F(FftTables, BitReversalOf512) {
  EXPECT_EQ(bi[0], 0u);
  EXPECT_EQ(bi[1], 256u);
  EXPECT_EQ(bi[2], 128u);
  EXPECT_EQ(bi[3], 384u);
  EXPECT_EQ(bi[256], 1u);
  EXPECT_EQ(bi[511], 511u);
  for (uint32_t k = 0; k < 512; k++) ASSERT_EQ(bi[bi[k]], k) << k;
}

TEST_F(FftTables, TwiddlesOf512) {
  EXPECT_EQ(wr[0], 1.0f);
  EXPECT_EQ(wi[0], 0.0f);
  EXPECT_TRUE(std::signbit(wi[0])) << "wi[0] must be -0";
  EXPECT_EQ(wi[128], -1.0f);
  // cos(pi/2) of the double angle, rounded to single: small, not zero.
  EXPECT_EQ(wr[128], float(std::cos(3.141592653589793 / 2)));
  EXPECT_NE(wr[128], 0.0f);
  EXPECT_NEAR(wr[128], 6.1e-17, 0.1e-17);
  EXPECT_EQ(wr[256], -1.0f);
  for (int k = 0; k < 512; k++) {
    ASSERT_NEAR(wr[k], std::cos(2 * M_PI * k / 512), 1e-7) << k;
    ASSERT_NEAR(wi[k], -std::sin(2 * M_PI * k / 512), 1e-7) << k;
  }
}

TEST_F(FftTables, ImpulseGivesOneInEveryBin) {
  std::vector<float> re(512, 0.0f), im(512, 0.0f);
  re[0] = 1.0f;
  fft_f(512, re.data(), im.data(), wr, wi, bi);
  for (int k = 0; k < 512; k++) {
    ASSERT_EQ(re[k], 1.0f) << k;
    ASSERT_EQ(im[k], 0.0f) << k;
  }
}

TEST_F(FftTables, ConstantGoesToBinZeroUnscaled) {
  std::vector<float> re(512, 2.5f), im(512, 0.0f);
  fft_f(512, re.data(), im.data(), wr, wi, bi);
  EXPECT_EQ(re[0], 512 * 2.5f);
  EXPECT_EQ(im[0], 0.0f);
  for (int k = 1; k < 512; k++) {
    ASSERT_EQ(re[k], 0.0f) << k;
    ASSERT_EQ(im[k], 0.0f) << k;
  }
}

TEST_F(FftTables, PositiveFrequencyLandsInItsBin) {
  std::vector<float> re(512), im(512);
  for (int m = 0; m < 512; m++) {
    re[m] = float(std::cos(2 * M_PI * 3 * m / 512));
    im[m] = float(std::sin(2 * M_PI * 3 * m / 512));
  }
  fft_f(512, re.data(), im.data(), wr, wi, bi);
  EXPECT_NEAR(re[3], 512, 1e-3);
  EXPECT_NEAR(im[3], 0, 1e-3);
  for (int k = 0; k < 512; k++) {
    if (k == 3) continue;
    ASSERT_NEAR(re[k], 0, 1e-3) << k;
    ASSERT_NEAR(im[k], 0, 1e-3) << k;
  }
  EXPECT_LT(std::hypot(re[512 - 3], im[512 - 3]), 1e-3) << "the kernel is e^(-j...)";
}

TEST(Fft, TwoPoints) {
  float w_r[2], w_i[2];
  uint32_t b[2];
  fftmojprip_f(2, w_r, w_i, b);
  EXPECT_EQ(b[0], 0u);
  EXPECT_EQ(b[1], 1u);
  float re[2] = {3.0f, -1.25f}, im[2] = {0.5f, 2.0f};
  fft_f(2, re, im, w_r, w_i, b);
  EXPECT_EQ(re[0], 1.75f);
  EXPECT_EQ(im[0], 2.5f);
  EXPECT_EQ(re[1], 4.25f);
  EXPECT_EQ(im[1], -1.5f);
}

// Random inputs of three kinds: zeros of both signs only, mostly zeros, and
// a general mix with exact integers and huge values. Signed zeros come
// through a transform only where few values are nonzero; they show any
// trivial multiplication that was skipped or reordered.
void random_input(std::mt19937 &rng, int trial, uint32_t n, float *re, float *im) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> kind(0, 9);
  for (uint32_t m = 0; m < n; m++) {
    for (float *v : {re + m, im + m}) {
      int k = kind(rng);
      if (trial % 3 == 0) k %= 2;
      if (trial % 3 == 1 && k > 1) k = kind(rng) < 8 ? k % 2 : 2;
      switch (k) {
        case 0:
          *v = 0.0f;
          break;
        case 1:
          *v = -0.0f;
          break;
        case 2:
          *v = float(int(u(rng) * 32768));
          break;
        case 3:
          *v = u(rng) * 1e30f;
          break;
        default:
          *v = u(rng);
          break;
      }
    }
  }
}

// Every path the processor offers, for every length, against the literal
// code, to the bit.
TEST(Fft, EveryPathIsBitIdenticalToTheLiteralCode) {
  std::mt19937 rng(12345);
  for (dsp_path path : dsp_paths_offered()) {
    ASSERT_EQ(dsp_select_path(path), path);
    for (uint32_t n = 2; n <= 512; n *= 2) {
      std::vector<float> w_r(n), w_i(n);
      std::vector<uint32_t> b(n);
      fftmojprip_f(n, w_r.data(), w_i.data(), b.data());
      for (int trial = 0; trial < 200; trial++) {
        std::vector<float> re(n), im(n);
        random_input(rng, trial, n, re.data(), im.data());
        std::vector<float> ref_re = re, ref_im = im;
        fft_f(n, re.data(), im.data(), w_r.data(), w_i.data(), b.data());
        fft_f_literal(n, ref_re.data(), ref_im.data(), w_r.data(), w_i.data(), b.data());
        ASSERT_EQ(0, std::memcmp(re.data(), ref_re.data(), n * sizeof(float)))
            << dsp_path_name(path) << " n " << n << " trial " << trial;
        ASSERT_EQ(0, std::memcmp(im.data(), ref_im.data(), n * sizeof(float)))
            << dsp_path_name(path) << " n " << n << " trial " << trial;
      }
    }
  }
  dsp_select_path(dsp_path_best());
}

// The build holds the vector paths of its processor family, and the dispatch
// offers them (a build that fell back to the literal code alone would pass
// every comparison between paths without comparing anything).
TEST(Fft, TheTargetsVectorPathsAreOffered) {
  const std::span<const dsp_path> offered = dsp_paths_offered();
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered.front(), dsp_path::literal);
  EXPECT_EQ(offered.back(), dsp_path_best());
  const auto has = [&](dsp_path p) { return std::find(offered.begin(), offered.end(), p) != offered.end(); };
#if defined(__x86_64__)
  EXPECT_TRUE(has(dsp_path::sse2));
  EXPECT_FALSE(has(dsp_path::neon));
#elif defined(__aarch64__)
  EXPECT_TRUE(has(dsp_path::neon));
  EXPECT_FALSE(has(dsp_path::sse2));
#endif
  // A path this build lacks is never taken: the best one is.
  for (dsp_path p : {dsp_path::sse2, dsp_path::avx2, dsp_path::avx512, dsp_path::neon}) {
    EXPECT_EQ(dsp_select_path(p), has(p) ? p : dsp_path_best()) << dsp_path_name(p);
  }
  EXPECT_EQ(dsp_select_path(dsp_path::literal), dsp_path::literal);
  dsp_select_path(dsp_path_best());
}

// Tables the stage copies were not made from (here a copy of prepared ones,
// then one with a changed entry) take the literal code.
TEST(Fft, OtherTablesStillGiveTheirOwnTransform) {
  std::vector<float> w_r(512), w_i(512);
  std::vector<uint32_t> b(512);
  fftmojprip_f(512, w_r.data(), w_i.data(), b.data());
  std::vector<float> c_r = w_r, c_i = w_i;
  std::vector<uint32_t> c_b = b;
  c_r[5] = 0.5f;
  std::mt19937 rng(7);
  std::vector<float> re(512), im(512);
  random_input(rng, 2, 512, re.data(), im.data());
  std::vector<float> ref_re = re, ref_im = im;
  fft_f(512, re.data(), im.data(), c_r.data(), c_i.data(), c_b.data());
  fft_f_literal(512, ref_re.data(), ref_im.data(), c_r.data(), c_i.data(), c_b.data());
  EXPECT_EQ(0, std::memcmp(re.data(), ref_re.data(), sizeof(float) * 512));
  EXPECT_EQ(0, std::memcmp(im.data(), ref_im.data(), sizeof(float) * 512));
}

// The same arrays prepared for another length, then for 512 again: every
// call transforms with the tables as they are at the time.
TEST(Fft, TablesRepreparedForAnotherLength) {
  std::vector<float> w_r(512), w_i(512);
  std::vector<uint32_t> b(512);
  std::mt19937 rng(8);
  for (uint32_t n : {512u, 256u, 512u, 64u}) {
    fftmojprip_f(n, w_r.data(), w_i.data(), b.data());
    for (uint32_t m : {512u, 256u, 64u}) {
      std::vector<float> re(512), im(512);
      random_input(rng, 2, 512, re.data(), im.data());
      std::vector<float> ref_re = re, ref_im = im;
      fft_f(m, re.data(), im.data(), w_r.data(), w_i.data(), b.data());
      fft_f_literal(m, ref_re.data(), ref_im.data(), w_r.data(), w_i.data(), b.data());
      ASSERT_EQ(0, std::memcmp(re.data(), ref_re.data(), sizeof(float) * 512)) << n << " then " << m;
      ASSERT_EQ(0, std::memcmp(im.data(), ref_im.data(), sizeof(float) * 512)) << n << " then " << m;
    }
  }
}

TEST(Fft, MatchesTheDftInDoublePrecision) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (uint32_t n = 2; n <= 512; n *= 2) {
    std::vector<float> w_r(n), w_i(n), re(n), im(n);
    std::vector<uint32_t> b(n);
    fftmojprip_f(n, w_r.data(), w_i.data(), b.data());
    for (uint32_t m = 0; m < n; m++) re[m] = u(rng), im[m] = u(rng);
    std::vector<std::complex<double>> x(n);
    for (uint32_t m = 0; m < n; m++) x[m] = {re[m], im[m]};
    fft_f(n, re.data(), im.data(), w_r.data(), w_i.data(), b.data());
    double worst = 0;
    for (uint32_t k = 0; k < n; k++) {
      std::complex<double> sum = 0;
      for (uint32_t m = 0; m < n; m++)
        sum += x[m] * std::polar(1.0, -2 * M_PI * double((uint64_t(k) * m) % n) / n);
      worst = std::max(worst, std::abs(sum - std::complex<double>(re[k], im[k])));
    }
    // Radix-2 in single precision: about log2(n) roundings of size sqrt(n).
    EXPECT_LT(worst, 2e-7 * std::log2(double(n)) * std::sqrt(double(n)) * 4) << "n " << n;
  }
}

struct BadLength {
  long n;
};

class FftBadLength : public ::testing::TestWithParam<BadLength> {};

// A length the tables cannot hold, or that is no power of two: one line, and
// not a single entry written.
TEST_P(FftBadLength, PrintsOneLineAndWritesNothing) {
  const long n = GetParam().n;
  const float sentinel = 42.0f;
  std::vector<float> a(1100, sentinel), b(1100, sentinel), c(1100, sentinel), d(1100, sentinel);
  std::vector<uint32_t> r(1100, 7u);
  std::vector<int32_t> ia(1100, 9), ib(1100, 9), ic(1100, 9), id(1100, 9), ir(1100, 3);
  const auto check = [&](const char *who, auto &&call) {
    StdoutCapture out;
    call();
    const std::string text = out.finish();
    EXPECT_EQ(text, std::string(who) + ": n = " + std::to_string(n) +
                        " ignored: the length must be a power of two from 2 to 512\n");
  };
  check("fftmojprip_f", [&] { fftmojprip_f(uint32_t(n), a.data(), b.data(), r.data()); });
  check("fft_f", [&] { fft_f(uint32_t(n), a.data(), b.data(), c.data(), d.data(), r.data()); });
  check("pripwin", [&] { pripwin(int(n), a.data(), 4, 1.0f); });
  check("fftmojprip", [&] { fftmojprip(int(n), ia.data(), ib.data(), ir.data()); });
  check("fft", [&] { fft(int(n), ia.data(), ib.data(), ic.data(), id.data(), ir.data()); });
  for (size_t k = 0; k < 1100; k++) {
    ASSERT_TRUE(a[k] == sentinel && b[k] == sentinel && c[k] == sentinel && d[k] == sentinel) << k;
    ASSERT_TRUE(r[k] == 7u && ia[k] == 9 && ib[k] == 9 && ir[k] == 3) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, FftBadLength,
                         ::testing::Values(BadLength{0}, BadLength{1}, BadLength{3}, BadLength{6},
                                           BadLength{100}, BadLength{511}, BadLength{1024}));

}  // namespace
