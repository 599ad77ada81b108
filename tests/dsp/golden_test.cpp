// SPDX-License-Identifier: MIT
// Golden results of the floating-point code: digests of the tables, of the
// five windows, of fft_f for every length and of the levels in dB, taken once
// from the literal code built for x86-64 and kept here. Every path on every
// processor must give them to the bit. Comparing two paths of one build
// cannot see a change that both share (a compiler that fuses a*b+c into one
// rounding everywhere, another rounding mode, a different maths library);
// these can.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/compare.h"
#include "dsp/dsp.h"
#include "tests/dsp/awkward_bins.h"

namespace {

// FNV-1a over the values' bit patterns, byte by byte from the low end, so the
// digest is the same on every byte order.
struct digest {
  uint64_t h = 0xcbf29ce484222325ull;
  void add(uint32_t v) {
    for (int b = 0; b < 4; b++) {
      h ^= (v >> (8 * b)) & 0xFF;
      h *= 0x100000001b3ull;
    }
  }
  void add(const float *v, size_t n) {
    for (size_t k = 0; k < n; k++) {
      uint32_t bits;
      std::memcpy(&bits, &v[k], 4);
      add(bits);
    }
  }
  void add(const uint32_t *v, size_t n) {
    for (size_t k = 0; k < n; k++) add(v[k]);
  }
};

std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, v);
  return text;
}

// The inputs come from a generator of our own: the standard library's
// distributions may differ from one implementation to another.
struct xorshift {
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  // A float of either sign with a magnitude from 2^-20 to 2^20.
  float wide() {
    const uint32_t r = next();
    const uint32_t bits = (r & 0x807FFFFFu) | ((107u + (next() % 41u)) << 23);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
};

// Three inputs per length: 16-bit samples, as the receiver gives them; wide
// values; and mostly zeros of both signs, whose signs survive a transform
// only if no trivial product or sum was skipped or reordered.
void fixed_input(uint32_t n, int kind, float *re, float *im) {
  xorshift g{0x9E3779B9u ^ (n * 2654435761u) ^ uint32_t(kind)};
  for (uint32_t m = 0; m < n; m++) {
    for (float *v : {re + m, im + m}) {
      switch (kind) {
        case 0:
          *v = float(int16_t(g.next() >> 16));
          break;
        case 1:
          *v = g.wide();
          break;
        default: {
          const uint32_t r = g.next() % 16;
          *v = r == 0 ? g.wide() : r < 9 ? 0.0f : -0.0f;
          break;
        }
      }
    }
  }
}

// fftmojprip_f, wr, wi and bi in turn; index log2(n) - 1.
constexpr uint64_t golden_tables[9] = {0xdd42615eae0b6ef3, 0x82c9468e5ed3eaff, 0x01337f3ae7012c47,
                                       0xb5585e76e56176a3, 0xa7653088145ff077, 0x37584101f092efc3,
                                       0xa7820ea6ffd07b2b, 0x83f4330d5128899b, 0xdabfc175df5b1163};
// pripwin of types 0 ... 4, 512 points, amplitude 1.
constexpr uint64_t golden_windows[5] = {0x2ccb74db492c7325, 0x317e89f2f550ce9e, 0xf43b7fb8691465fd,
                                        0x3e331723084f3dcd, 0xa4a61077ad872dd0};
// fft_f of the three fixed inputs, re then im; index log2(n) - 1.
constexpr uint64_t golden_fft[9][3] = {{0xf93024f3e3c586f6, 0x6a21e8096be29827, 0x88201fb960ff6465},
                                       {0xe8bb42317a196e3e, 0xfd6b8c08fe39c6df, 0xa0e01441e16fbc25},
                                       {0xe641d6f0869484c9, 0x1c70fc98e622bfff, 0x625f6e37ae511cde},
                                       {0x8f188cc92a35122e, 0x8965519171159c32, 0x4e492c0303e5e043},
                                       {0xe9860d9d667de1e9, 0xa31d24918f66c049, 0xe4139ccbebd439ff},
                                       {0xdc4cb9240a90cb3f, 0xd53be800de62dad5, 0x393afdbc39711041},
                                       {0xa33da4b9dff0000d, 0x6b579241b995842b, 0xc6bb6c765aac5808},
                                       {0x5453e8f449832a40, 0x81f1dc0f52c7f1a0, 0x96cad4653c8c448e},
                                       {0x4b08b35e04417c66, 0x6a68765d86f84378, 0x7e60b9b2592b40ec}};
// level_db of the set in LevelsOnEveryPath.
constexpr uint64_t golden_levels = 0x3ac9bf76537a3f56;

TEST(Golden, TablesForEveryLength) {
  std::vector<float> w_r(512), w_i(512);
  std::vector<uint32_t> b(512);
  for (uint32_t n = 2, k = 0; n <= 512; n *= 2, k++) {
    fftmojprip_f(n, w_r.data(), w_i.data(), b.data());
    digest d;
    d.add(w_r.data(), n);
    d.add(w_i.data(), n);
    d.add(b.data(), n);
    EXPECT_EQ(hex(d.h), hex(golden_tables[k])) << "n " << n;
  }
}

TEST(Golden, TheFiveWindows) {
  std::vector<float> w(512);
  for (unsigned type = 0; type < 5; type++) {
    pripwin(512, w.data(), type, 1.0f);
    digest d;
    d.add(w.data(), 512);
    EXPECT_EQ(hex(d.h), hex(golden_windows[type])) << "type " << type;
  }
}

// The windows' digests cannot see contraction in the window code: fused into
// double-precision products and sums, every entry of every window pripwin
// can make (512 points or fewer) still rounds to the same float. So the
// build itself is read: every source of the signal library is compiled with
// contraction off (its last -ffp-contract says so) and without the fast-maths
// options, whatever a file's own compile options add.
TEST(Golden, EverySignalSourceIsCompiledWithoutContraction) {
  std::ifstream in(VZ_BUILD_DIR "/compile_commands.json");
  ASSERT_TRUE(in.good()) << "no compile_commands.json in " VZ_BUILD_DIR;
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const std::regex entry("\\{[^{}]*\\}"), file("\"file\": *\"([^\"]*)\""),
      command("\"command\": *\"((\\\\.|[^\"\\\\])*)\""), contract("-ffp-contract=([a-z]+)"),
      fast("-ffast-math|-Ofast|-funsafe-math-optimizations|-fassociative-math");
  int seen = 0;
  for (auto it = std::sregex_iterator(all.begin(), all.end(), entry); it != std::sregex_iterator(); ++it) {
    const std::string e = it->str();
    std::smatch f, c;
    if (!std::regex_search(e, f, file) || !std::regex_search(e, c, command)) continue;
    const std::string source = f[1];
    if (source.rfind(VZ_SOURCE_DIR "/dsp/", 0) != 0) continue;
    const std::string cmd = c[1];
    std::string last;
    for (auto m = std::sregex_iterator(cmd.begin(), cmd.end(), contract); m != std::sregex_iterator(); ++m)
      last = (*m)[1];
    EXPECT_EQ(last, "off") << source << ": " << cmd;
    EXPECT_FALSE(std::regex_search(cmd, fast)) << source << ": " << cmd;
    seen++;
  }
  EXPECT_GE(seen, 5) << "the signal library's sources in compile_commands.json";
}

TEST(Golden, TransformOfEveryLengthOnEveryPath) {
  for (dsp_path path : dsp_paths_offered()) {
    ASSERT_EQ(dsp_select_path(path), path);
    for (uint32_t n = 2, k = 0; n <= 512; n *= 2, k++) {
      std::vector<float> w_r(n), w_i(n), re(n), im(n);
      std::vector<uint32_t> b(n);
      fftmojprip_f(n, w_r.data(), w_i.data(), b.data());
      for (int kind = 0; kind < 3; kind++) {
        fixed_input(n, kind, re.data(), im.data());
        fft_f(n, re.data(), im.data(), w_r.data(), w_i.data(), b.data());
        digest d;
        d.add(re.data(), n);
        d.add(im.data(), n);
        EXPECT_EQ(hex(d.h), hex(golden_fft[k][kind]))
            << dsp_path_name(path) << ", n " << n << ", input " << kind;
      }
    }
  }
  dsp_select_path(dsp_path_best());
}

// The awkward bins (zeros of both signs, denormals, huge, infinite and NaN
// parts, magnitudes whose ratio to full scale is no normal number) and the
// spectra of the transforms above.
TEST(Golden, LevelsOnEveryPath) {
  std::vector<float> re, im;
  add_awkward_bins(re, im);
  std::vector<float> w_r(512), w_i(512), x(512), y(512);
  std::vector<uint32_t> b(512);
  fftmojprip_f(512, w_r.data(), w_i.data(), b.data());
  dsp_select_path(dsp_path::literal);
  for (int kind = 0; kind < 3; kind++) {
    fixed_input(512, kind, x.data(), y.data());
    fft_f_literal(512, x.data(), y.data(), w_r.data(), w_i.data(), b.data());
    re.insert(re.end(), x.begin(), x.end());
    im.insert(im.end(), y.begin(), y.end());
  }
  const int n = int(re.size()) - 3;  // a tail that is no multiple of the lanes
  std::vector<float> db(re.size());
  for (dsp_path path : dsp_paths_offered()) {
    ASSERT_EQ(dsp_select_path(path), path);
    std::fill(db.begin(), db.end(), 0.0f);
    level_db(re.data(), im.data(), db.data(), n);
    digest d;
    d.add(db.data(), size_t(n));
    EXPECT_EQ(hex(d.h), hex(golden_levels)) << dsp_path_name(path);
  }
  dsp_select_path(dsp_path_best());
}

}  // namespace
