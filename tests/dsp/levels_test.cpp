// SPDX-License-Identifier: MIT
// The levels in dB: every vector path gives what hypotf and log10 give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "dsp/compare.h"
#include "dsp/dsp.h"
#include "dsp/fft_paths.h"
#include "tests/dsp/awkward_bins.h"

namespace {

void expect_same_bits(const std::vector<float> &got, const std::vector<float> &want, const char *what) {
  for (size_t k = 0; k < got.size(); k++) {
    uint32_t a, b;
    std::memcpy(&a, &got[k], 4);
    std::memcpy(&b, &want[k], 4);
    ASSERT_EQ(a, b) << what << " entry " << k << ": " << got[k] << " against " << want[k];
  }
}

// Bins as transforms give them, and the awkward ones: zeros of both signs
// (in every lane), denormals, huge and infinite parts, NaN, and magnitudes so
// small that the ratio to full scale leaves the normal range.
TEST(Levels, VectorPathsEqualTheLiteralCode) {
  std::vector<float> re, im;
  add_awkward_bins(re, im);
  // A zero bin in each lane position among positive ones, and a positive bin
  // in each among zeros, for vectors of up to 16 lanes: a select that takes
  // one lane's decision for another's shows in one of them.
  for (int zero_among_positive = 0; zero_among_positive < 2; zero_among_positive++)
    for (int lane = 0; lane < 16; lane++)
      for (int k = 0; k < 16; k++) {
        const float v = (k == lane) == (zero_among_positive == 1) ? 0.0f : 0.25f;
        re.push_back(v), im.push_back(-v);
      }
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> e(-40, 25);
  while (re.size() < 400000) {
    re.push_back(std::ldexp(u(rng), e(rng)));
    im.push_back(std::ldexp(u(rng), e(rng)));
  }
  const int n = int(re.size()) - 3;  // a tail that is no multiple of four
  std::vector<float> want(static_cast<size_t>(n)), got(static_cast<size_t>(n));
  level_db_literal(re.data(), im.data(), want.data(), n);
  for (dsp_path path : dsp_paths_offered()) {
    dsp_select_path(path);
    level_db(re.data(), im.data(), got.data(), n);
    expect_same_bits(got, want, dsp_path_name(path));
  }
  dsp_select_path(dsp_path_best());
}

// hypotf itself, through levels of one bin compared as magnitudes: random
// float pairs over the whole range a transform can produce.
TEST(Levels, MagnitudesAreHypotfForRandomPairs) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<uint32_t> bits(0, 0xFFFFFFFF);
  std::vector<float> re(1 << 20), im(1 << 20);
  for (size_t k = 0; k < re.size(); k++) {
    // Finite floats of every exponent up to 2^26, both signs.
    uint32_t a = bits(rng) % 0x4C800000u | (bits(rng) & 0x80000000u);
    uint32_t b = bits(rng) % 0x4C800000u | (bits(rng) & 0x80000000u);
    std::memcpy(&re[k], &a, 4);
    std::memcpy(&im[k], &b, 4);
  }
  std::vector<float> want(re.size()), got(re.size());
  level_db_literal(re.data(), im.data(), want.data(), int(re.size()));
  for (dsp_path path : dsp_paths_offered()) {
    dsp_select_path(path);
    level_db(re.data(), im.data(), got.data(), int(re.size()));
    expect_same_bits(got, want, "random pairs");
  }
  dsp_select_path(dsp_path_best());
}

// The logarithm is checked against log10 for every single-precision ratio
// from 2^-40 to 2^2: every level from about -240 dB to +12 dB, which covers
// whatever 4 x 512 bins of 16-bit samples can give above the -120 dB floor of
// the panels, and far below it.
TEST(Levels, LogarithmIsExactForEveryRatioFrom2ToTheMinus40To4) {
  const uint32_t first = 0x2B800000u;  // 2^-40
  const uint32_t last = 0x40800000u;   // 2^2
  const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  const std::span<const dsp_vector_path> paths = dsp_target_paths();
  const size_t offered = paths.size();
  std::vector<uint64_t> mismatches(workers * 3, 0);
  std::vector<uint32_t> example(workers * 3, 0);
  for (unsigned w = 0; w < workers; w++) {
    threads.emplace_back([&, w] {
      constexpr uint32_t chunk = 4096;
      float ratio[chunk], want[chunk], fast[chunk];
      for (uint32_t start = first + w * chunk; start < last; start += workers * chunk) {
        for (uint32_t j = 0; j < chunk; j++) {
          const uint32_t b = start + j;
          std::memcpy(&ratio[j], &b, 4);
          want[j] = ratio_db_bin(ratio[j]);
        }
        for (size_t path = 0; path < offered; path++) {
          paths[path].ratio(ratio, fast, chunk);
          if (std::memcmp(fast, want, sizeof want) != 0) {
            for (uint32_t j = 0; j < chunk; j++) {
              if (std::memcmp(&fast[j], &want[j], 4) != 0) {
                if (mismatches[w * 3 + path]++ == 0) example[w * 3 + path] = start + j;
              }
            }
          }
        }
      }
    });
  }
  for (auto &t : threads) t.join();
  for (unsigned k = 0; k < workers * 3; k++) {
    float r;
    std::memcpy(&r, &example[k], 4);
    EXPECT_EQ(mismatches[k], 0u) << (k % 3 < offered ? dsp_path_name(paths[k % 3].path) : "?")
                                 << ", first at ratio " << r;
  }
}

}  // namespace
