// SPDX-License-Identifier: MIT
// The four channels together, directly: synthetic plane waves on a circle of
// four antennas, bin by bin, through the cross-spectral sums, the relations
// against channel 1, calibration, the signals clear of the floor and the
// bearings; and the eigen-decomposition they rest on.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/coherence.h"

namespace {

using cplx = std::complex<double>;
constexpr double pi = 3.141592653589793;
constexpr double c_light = 299792458.0;
constexpr double centre_hz = 10e6;

// One source on the array: the bin it lands in, its amplitude at the array's
// centre (FFT units), the bearing, and a step of its phase from frame to
// frame (sources at slightly different frequencies in one bin turn against
// each other).
struct source {
  int offset;  // bins from the centre
  double amplitude;
  double bearing_deg;
  double turn_per_frame = 0.0;
  bool patterns = false;  // broad antenna patterns, 0.6 + 0.4 cos, facing outwards
};

// What the four receivers add: their gains and phases against an ideal one.
struct receivers {
  double gain_db[4] = {0, 0, 0, 0};
  double phase_deg[4] = {0, 0, 0, 0};
};
constexpr receivers offsets = {{0.0, -1.2, 0.7, -2.0}, {0.0, 28.6, -51.6, 80.2}};

struct scene {
  array_geometry array{3.0, 0.0};
  std::vector<source> sources;
  receivers rx{};
  double noise = 0.0;     // standard deviation of each noise component, FFT units
  bool splitter = false;  // every source reaches the four inputs in phase, nothing of the array
};

double freq_of(int offset) { return centre_hz + offset * coherence_bin_hz; }

// Frames of the scene's bins into sums.
void add_frames(const scene &sc, int frames, cross_sums &s, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<float> re[4], im[4];
  for (int c = 0; c < 4; c++) {
    re[c].assign(size_t(nfft), 0.0f);
    im[c].assign(size_t(nfft), 0.0f);
  }
  for (int f = 0; f < frames; f++) {
    cplx x[4][fft_capacity] = {};
    for (int c = 0; c < 4; c++)
      for (int k = 0; k < nfft; k++) x[c][k] = sc.noise * cplx(gauss(rng), gauss(rng));
    for (size_t i = 0; i < sc.sources.size(); i++) {
      const source &src = sc.sources[i];
      const int bin = src.offset < 0 ? src.offset + nfft : src.offset;
      const double kr = 2 * pi * sc.array.radius_m * freq_of(src.offset) / c_light;
      const double start = 1.1 * double(i + 1) + src.turn_per_frame * f;
      for (int c = 0; c < 4; c++) {
        const double off = (src.bearing_deg - sc.array.angle_deg - 90.0 * c) * pi / 180.0;
        const double path = sc.splitter ? 0.0 : kr * std::cos(off);
        const double pattern = src.patterns ? 0.6 + 0.4 * std::cos(off) : 1.0;
        const double gain = std::pow(10.0, sc.rx.gain_db[c] / 20.0);
        x[c][bin] +=
            std::polar(src.amplitude * pattern * gain, start + path + sc.rx.phase_deg[c] * pi / 180.0);
      }
    }
    for (int c = 0; c < 4; c++)
      for (int k = 0; k < nfft; k++) {
        re[c][size_t(k)] = float(x[c][k].real());
        im[c][size_t(k)] = float(x[c][k].imag());
      }
    const float *r[4] = {re[0].data(), re[1].data(), re[2].data(), re[3].data()};
    const float *i[4] = {im[0].data(), im[1].data(), im[2].data(), im[3].data()};
    cross_add(s, r, i, nfft);
  }
}

double angle_error(double a, double b) {
  double d = std::fmod(a - b + 540.0, 360.0) - 180.0;
  return std::fabs(d);
}

// One carrier in bin 16 through a splitter, its frames folded into totals
// as --calibrate folds its seconds.
const cross_totals &splitter_totals(const receivers &rx, double noise, double amplitude, int frames) {
  scene sc;
  sc.splitter = true;
  sc.rx = rx;
  sc.noise = noise;
  sc.sources = {{16, amplitude, 0.0}};
  static cross_sums s;
  cross_clear(s, false);
  add_frames(sc, frames, s);
  static cross_totals t;
  cross_totals_clear(t, false);
  cross_fold(t, s, nfft);
  return t;
}

// A calibration of the receivers from a splitter, as --calibrate takes it.
calibration measure(const receivers &rx) {
  const cross_totals &t = splitter_totals(rx, 30.0, 1e6, 200);
  calibration cal;
  EXPECT_EQ(strongest_carrier(t, nfft), 16);
  EXPECT_TRUE(calibration_measure(t, 16, centre_hz, cal));
  return cal;
}

}  // namespace

// A 512-bin frame sum holds the three pairs against channel 1 alone unless
// asked for all six; the relations read the phase, ratio and coherence the
// waves were made with.
TEST(Coherence, RelationsOfOneWave) {
  scene sc;
  sc.splitter = true;
  sc.rx = offsets;
  sc.sources = {{40, 5e5, 0.0}};
  static cross_sums s;
  for (bool full : {false, true}) {
    cross_clear(s, full);
    add_frames(sc, 50, s);
    ASSERT_EQ(s.count, 50);
    cross_bin b;
    ASSERT_TRUE(cross_bin_at(s, 40, nullptr, b));
    for (int c = 1; c < 4; c++) {
      const channel_relation r = cross_relation(b, c);
      EXPECT_NEAR(r.phase_deg, offsets.phase_deg[c], 1e-3) << c;
      EXPECT_NEAR(r.ratio_db, offsets.gain_db[c], 1e-4) << c;
      EXPECT_NEAR(r.coherence, 1.0, 1e-5) << c;
    }
    // The pair (3, 2) is there only in the full sums.
    if (full)
      EXPECT_NEAR(std::atan2(b.m_im[2][1], b.m_re[2][1]) * 180 / pi,
                  offsets.phase_deg[2] - offsets.phase_deg[1], 1e-3);
    else
      EXPECT_EQ(b.m_re[2][1], 0.0);
    // A bin with nothing in it: no power, no relation.
    ASSERT_TRUE(cross_bin_at(s, 100, nullptr, b));
    EXPECT_EQ(cross_relation(b, 1).coherence, 0.0);
    EXPECT_EQ(cross_level_db(b), -300.0);
  }
  cross_clear(s, true);
  cross_bin b;
  EXPECT_FALSE(cross_bin_at(s, 40, nullptr, b));
}

// The level of a bin is the panels' level of its mean power: a bin of
// magnitude full scale / 1.3 reads 0 dB.
TEST(Coherence, LevelAsThePanelsShowIt) {
  scene sc;
  sc.splitter = true;
  const double fs = double(full_scale_reference(nfft));
  sc.sources = {{3, fs / 1.3 * 0.01, 0.0}};
  static cross_sums s;
  cross_clear(s, false);
  add_frames(sc, 3, s);
  cross_bin b;
  ASSERT_TRUE(cross_bin_at(s, 3, nullptr, b));
  EXPECT_NEAR(cross_level_db(b), -40.0, 1e-4);
}

// Calibration from a splitter removes the receivers' offsets: afterwards the
// same signal reads 0 degrees and 0 dB apart on every channel.
TEST(Coherence, CalibrationRemovesTheOffsets) {
  const calibration cal = measure(offsets);
  EXPECT_NEAR(cal.frequency_hz, freq_of(16), 1e-6);
  EXPECT_EQ(cal.frames, 200);
  EXPECT_GT(cal.coherence, 0.999);
  for (int c = 1; c < 4; c++) {
    EXPECT_NEAR(cal.phase_deg[c], offsets.phase_deg[c], 0.1) << c;
    EXPECT_NEAR(cal.gain_db[c], offsets.gain_db[c], 0.01) << c;
  }
  scene sc;
  sc.splitter = true;
  sc.rx = offsets;
  sc.noise = 30.0;
  sc.sources = {{-100, 3e5, 0.0}};
  static cross_sums s;
  cross_clear(s, true);
  add_frames(sc, 100, s, 7);
  cross_bin b;
  ASSERT_TRUE(cross_bin_at(s, nfft - 100, &cal, b));
  for (int c = 1; c < 4; c++) {
    const channel_relation r = cross_relation(b, c);
    EXPECT_NEAR(r.phase_deg, 0.0, 0.5) << c;
    EXPECT_NEAR(r.ratio_db, 0.0, 0.1) << c;
  }
  // Calibrated, the matrix stays Hermitian with a real diagonal.
  for (int c = 0; c < 4; c++) {
    EXPECT_EQ(b.m_im[c][c], 0.0);
    for (int d = 0; d < 4; d++) {
      EXPECT_DOUBLE_EQ(b.m_re[c][d], b.m_re[d][c]);
      EXPECT_DOUBLE_EQ(b.m_im[c][d], -b.m_im[d][c]);
    }
  }
}

// A carrier buried in noise is no calibration: it says so, with what it saw.
TEST(Coherence, CalibrationRefusesAnIncoherentCarrier) {
  const cross_totals &t = splitter_totals(receivers{}, 1000.0, 300.0, 100);
  calibration cal;
  EXPECT_FALSE(calibration_measure(t, 16, centre_hz, cal));
  EXPECT_LT(cal.coherence, calibration_min_coherence);
  static cross_totals none;
  cross_totals_clear(none, false);
  EXPECT_EQ(strongest_carrier(none, nfft), -1);
  EXPECT_FALSE(calibration_measure(none, 16, centre_hz, cal));
}

// Plane waves at known bearings: the bearing within a tolerance of the truth,
// on the emulator's 3 m array (0.2 wavelengths across at 10 MHz: a beam as
// wide as the circle) and on a larger one, with the receivers' offsets
// calibrated out, broad antenna patterns, noise, and a second source in
// another bin.
TEST(Coherence, BearingsOfPlaneWaves) {
  struct row {
    const char *what;
    array_geometry array;
    double bearing;
    double amplitude;
    double noise;
    bool rx_offsets;
    bool patterns;
    double tolerance;
    double width_min, width_max;
  };
  const row rows[] = {
      {"clean 30", {3.0, 0.0}, 30.0, 1e6, 0.0, false, false, 0.05, 240, 280},
      {"clean 140", {3.0, 0.0}, 140.0, 1e6, 0.0, false, false, 0.05, 240, 280},
      {"clean 250", {3.0, 0.0}, 250.0, 1e6, 0.0, false, false, 0.05, 240, 280},
      {"clean 300", {3.0, 0.0}, 300.0, 1e6, 0.0, false, false, 0.05, 240, 280},
      {"clean 359.5", {3.0, 0.0}, 359.5, 1e6, 0.0, false, false, 0.05, 240, 280},
      {"rotated array", {3.0, 45.0}, 10.0, 1e6, 0.0, false, false, 0.05, 240, 280},
      {"patterns", {3.0, 0.0}, 200.0, 1e6, 0.0, false, true, 0.05, 240, 280},
      {"calibrated offsets", {3.0, 0.0}, 110.0, 1e6, 0.0, true, true, 0.5, 240, 280},
      {"noise 30 dB", {3.0, 0.0}, 80.0, 1e5, 3e3, true, true, 2.0, 220, 320},
      {"noise 20 dB", {3.0, 0.0}, 260.0, 1e5, 1e4, true, true, 3.0, 220, 320},
      {"large array", {10.0, 0.0}, 75.0, 1e6, 0.0, false, false, 0.05, 55, 70},
      {"large array, noise", {10.0, 0.0}, 315.0, 1e5, 1e4, true, true, 2.0, 50, 80},
  };
  const calibration cal = measure(offsets);
  static cross_sums s;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    scene sc;
    sc.array = r.array;
    sc.noise = r.noise;
    if (r.rx_offsets) sc.rx = offsets;
    // The wave, and a stronger one from elsewhere in another bin.
    sc.sources = {{60, r.amplitude, r.bearing, 0.0, r.patterns},
                  {-90, 3 * r.amplitude, r.bearing + 123.0, 0.0, r.patterns}};
    cross_clear(s, true);
    add_frames(sc, 200, s);
    for (int i = 0; i < 2; i++) {
      const source &src = sc.sources[size_t(i)];
      cross_bin b;
      ASSERT_TRUE(
          cross_bin_at(s, src.offset < 0 ? src.offset + nfft : src.offset, r.rx_offsets ? &cal : nullptr, b));
      const bearing_estimate e = estimate_bearing(b, r.array, freq_of(src.offset));
      EXPECT_LE(angle_error(e.bearing_deg, src.bearing_deg), r.tolerance)
          << e.bearing_deg << " for " << src.bearing_deg;
      EXPECT_GE(e.bearing_deg, 0.0);
      EXPECT_LT(e.bearing_deg, 360.0);
      EXPECT_TRUE(e.music);
      EXPECT_GE(e.width_deg, r.width_min);
      EXPECT_LE(e.width_deg, r.width_max);
    }
  }
}

// Uncalibrated, the receivers' offsets turn the bearing away from the truth:
// what the note about an uncorrected --array says.
TEST(Coherence, OffsetsWithoutCalibrationMislead) {
  scene sc;
  sc.rx = offsets;
  sc.sources = {{60, 1e6, 30.0}};
  static cross_sums s;
  cross_clear(s, true);
  add_frames(sc, 20, s);
  cross_bin b;
  ASSERT_TRUE(cross_bin_at(s, 60, nullptr, b));
  EXPECT_GT(angle_error(estimate_bearing(b, sc.array, freq_of(60)).bearing_deg, 30.0), 10.0);
}

// Two sources in one bin from different bearings, turning against each
// other: the channels are not coherent, the signal is found but flagged, and
// the one bearing the beamscan gives is neither.
TEST(Coherence, TwoSourcesInOneBinAreNotCoherent) {
  scene sc;
  sc.noise = 10.0;
  sc.sources = {{32, 1e6, 20.0, 0.0}, {32, 1e6, 110.0, 2 * pi * 3 / 32}};
  static cross_sums s;
  cross_clear(s, true);
  add_frames(sc, 320, s);
  signal_peak found[signal_max];
  const int n = find_signals(s, nullptr, centre_hz, found, signal_max);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(found[0].offset, 32);
  EXPECT_LT(found[0].coherence, signal_min_coherence);
  EXPECT_FALSE(found[0].coherent);
  cross_bin b;
  ASSERT_TRUE(cross_bin_at(s, 32, nullptr, b));
  const bearing_estimate e = estimate_bearing(b, sc.array, freq_of(32));
  EXPECT_GT(angle_error(e.bearing_deg, 20.0), 10.0);
  EXPECT_GT(angle_error(e.bearing_deg, 110.0), 10.0);
  EXPECT_GT(e.eigen_ratio, 0.1);
}

// The signals clear of the floor: the peaks 20 dB or more above the median,
// one per main lobe, in order of frequency; weaker ones and the noise are
// not signals.
TEST(Coherence, SignalsClearOfTheFloor) {
  scene sc;
  sc.noise = 100.0;  // the floor: |X|^2 about 2e4
  // 40 dB, 25 dB, 21 dB and 15 dB above the floor's power; a second bin of
  // the first one's main lobe a little weaker.
  sc.sources = {
      {-200, 1.41e4, 10.0}, {-3, 2.5e3, 50.0}, {5, 1.6e3, 90.0}, {100, 8e2, 130.0}, {-198, 8e3, 10.0}};
  static cross_sums s;
  cross_clear(s, false);
  add_frames(sc, 400, s);
  signal_peak found[signal_max];
  const int n = find_signals(s, nullptr, centre_hz, found, signal_max);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(found[0].offset, -200);
  EXPECT_EQ(found[0].bin, nfft - 200);
  EXPECT_EQ(found[1].offset, -3);
  EXPECT_EQ(found[2].offset, 5);
  EXPECT_DOUBLE_EQ(found[1].frequency_hz, centre_hz - 3 * 1953.125);
  for (int i = 0; i < n; i++) {
    EXPECT_TRUE(found[i].coherent) << i;
    EXPECT_GE(found[i].level_db - found[i].floor_db, signal_clear_db) << i;
  }
  EXPECT_NEAR(found[0].level_db - found[0].floor_db, 40.0, 1.5);
  // Only the strongest fit a short list, still in order of frequency.
  EXPECT_EQ(find_signals(s, nullptr, centre_hz, found, 2), 2);
  EXPECT_EQ(found[0].offset, -200);
  EXPECT_EQ(found[1].offset, -3);
  cross_clear(s, false);
  EXPECT_EQ(find_signals(s, nullptr, centre_hz, found, signal_max), 0);
}

// Blocks folded into double totals read as the same frames in one block.
TEST(Coherence, TotalsFoldBlocks) {
  scene sc;
  sc.noise = 50.0;
  sc.rx = offsets;
  sc.sources = {{7, 2e4, 45.0}};
  static cross_sums one, part;
  static cross_totals t;
  cross_clear(one, true);
  cross_totals_clear(t, true);
  add_frames(sc, 30, one, 3);
  cross_clear(part, true);
  add_frames(sc, 30, part, 3);
  cross_fold(t, part, nfft);
  EXPECT_EQ(t.count, 30);
  cross_bin a, b;
  ASSERT_TRUE(cross_bin_at(one, 7, nullptr, a));
  ASSERT_TRUE(cross_bin_at(t, 7, nullptr, b));
  for (int c = 0; c < 4; c++)
    for (int d = 0; d < 4; d++) {
      EXPECT_DOUBLE_EQ(a.m_re[c][d], b.m_re[c][d]);
      EXPECT_DOUBLE_EQ(a.m_im[c][d], b.m_im[c][d]);
    }
}

// The eigen-decomposition of Hermitian matrices: A v = lambda v, the vectors
// orthonormal, the values in descending order; a diagonal one, a rank-one
// one, repeated values, and random ones.
TEST(Coherence, HermitianEigen) {
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 1.0);
  for (int trial = 0; trial < 40; trial++) {
    double a_re[4][4] = {}, a_im[4][4] = {};
    if (trial == 0) {
      for (int i = 0; i < 4; i++) a_re[i][i] = 4 - i;
    } else if (trial == 1 || trial == 2) {
      // v v^H (+ the identity for repeated values)
      const cplx v[4] = {{1, 0}, {0, 1}, {-1, 1}, {0.5, -2}};
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
          const cplx x = v[i] * std::conj(v[j]) + (trial == 2 && i == j ? 1.0 : 0.0);
          a_re[i][j] = x.real();
          a_im[i][j] = x.imag();
        }
    } else {
      for (int i = 0; i < 4; i++)
        for (int j = i; j < 4; j++) {
          a_re[i][j] = a_re[j][i] = g(rng);
          if (i != j) {
            a_im[i][j] = g(rng);
            a_im[j][i] = -a_im[i][j];
          }
        }
    }
    double values[4], v_re[4][4], v_im[4][4];
    hermitian_eigen4(a_re, a_im, values, v_re, v_im);
    for (int i = 0; i + 1 < 4; i++) EXPECT_GE(values[i], values[i + 1]) << trial;
    for (int i = 0; i < 4; i++) {
      for (int k = 0; k < 4; k++) {
        cplx av = 0;
        for (int j = 0; j < 4; j++) av += cplx(a_re[k][j], a_im[k][j]) * cplx(v_re[j][i], v_im[j][i]);
        const cplx lv = values[i] * cplx(v_re[k][i], v_im[k][i]);
        EXPECT_NEAR(std::abs(av - lv), 0.0, 1e-10) << trial << " " << i;
      }
      for (int j = 0; j < 4; j++) {
        cplx dot = 0;
        for (int k = 0; k < 4; k++)
          dot += std::conj(cplx(v_re[k][i], v_im[k][i])) * cplx(v_re[k][j], v_im[k][j]);
        EXPECT_NEAR(std::abs(dot - (i == j ? 1.0 : 0.0)), 0.0, 1e-10) << trial;
      }
    }
    if (trial == 1) {
      EXPECT_NEAR(values[0], 1 + 1 + 2 + 4.25, 1e-12);
      EXPECT_NEAR(values[1], 0.0, 1e-12);
    }
  }
}

// The beamscan's response is 1 at the source's bearing and lower elsewhere.
TEST(Coherence, BeamscanResponse) {
  scene sc;
  sc.array = {10.0, 0.0};
  sc.sources = {{60, 1e6, 33.0}};
  static cross_sums s;
  cross_clear(s, true);
  add_frames(sc, 5, s);
  cross_bin b;
  ASSERT_TRUE(cross_bin_at(s, 60, nullptr, b));
  EXPECT_NEAR(beamscan_response(b, sc.array, freq_of(60), 33.0), 1.0, 1e-6);
  EXPECT_LT(beamscan_response(b, sc.array, freq_of(60), 33.0 + 90.0), 0.5);
}

// The calibration file's text: what it writes it reads back, and every
// other text is refused with its reason.
TEST(Coherence, CalibrationText) {
  calibration cal;
  cal.frequency_hz = 10031250;
  cal.coherence = 0.999991;
  cal.frames = 5853;
  snprintf(cal.date, sizeof cal.date, "2027-01-03T13:40:00Z");
  for (int c = 1; c < 4; c++) {
    cal.phase_deg[c] = offsets.phase_deg[c];
    cal.gain_db[c] = offsets.gain_db[c];
  }
  char text[calibration_file_max];
  ASSERT_GT(calibration_format(cal, text, sizeof text), 0u);
  calibration back;
  char why[200] = "";
  ASSERT_TRUE(calibration_parse(text, back, why, sizeof why)) << why << "\n" << text;
  EXPECT_EQ(back.frequency_hz, cal.frequency_hz);
  EXPECT_EQ(back.frames, cal.frames);
  EXPECT_STREQ(back.date, cal.date);
  EXPECT_NEAR(back.coherence, cal.coherence, 1e-6);
  for (int c = 0; c < 4; c++) {
    EXPECT_NEAR(back.phase_deg[c], cal.phase_deg[c], 1e-4);
    EXPECT_NEAR(back.gain_db[c], cal.gain_db[c], 1e-4);
  }
  char small[64];
  EXPECT_EQ(calibration_format(cal, small, sizeof small), 0u);

  const std::string head = "virazodi-calibration 1\nchannels 4\nfrequency_hz 1e7\ncoherence 0.999\n";
  const std::string body =
      "channel 1 phase_deg 0 gain_db 0\nchannel 2 phase_deg 10 gain_db 1\n"
      "channel 3 phase_deg -20 gain_db 0.5\nchannel 4 phase_deg 180 gain_db -2\n";
  struct row {
    std::string text;
    const char *why;  // nullptr: read
  };
  const row rows[] = {
      {head + body, nullptr},
      {"# made by hand\r\n" + head + body,
       "not a calibration file (its first line is not \"virazodi-calibration 1\")"},
      {head + "# a comment\n\n  \t\n" + body + "date 2027-01-03\nframes 12\n", nullptr},
      {"", "not a calibration file (its first line is not \"virazodi-calibration 1\")"},
      {"virazodi-calibration 2\n",
       "not a calibration file (its first line is not \"virazodi-calibration 1\")"},
      {"\x7f"
       "ELF\x02\x01\x01",
       "not a calibration file (a control character on line 1)"},
      {std::string(5000, 'x'), "not a calibration file (longer than 4096 bytes)"},
      {"virazodi-calibration 1\nchannels 2\n", "a calibration for 2 channels; the receiver has 4"},
      {"virazodi-calibration 1\nchannels 8\n", "a calibration for 8 channels; the receiver has 4"},
      {"virazodi-calibration 1\nchannels four\n", "line 2: channels is a number of channels, not four"},
      {head + body + "channel 5 phase_deg 0 gain_db 0\n",
       "line 9: no channel 5: the receiver has channels 1 to 4"},
      {head + body + "channel 2 phase_deg 0 gain_db 0\n", "line 9: channel 2 a second time"},
      {head + "channel 1 phase_deg 0 gain_db 0\n", "no line for channel 2"},
      {head + "channel 1 phase_deg 1 gain_db 0\n",
       "line 5: channel 1 is the reference: phase_deg 0 gain_db 0"},
      {head + "channel 2 phase_deg 190 gain_db 0\n",
       "line 5: phase_deg from -180 to 180 and gain_db from -60 to 60, not 190 and 0"},
      {head + "channel 2 gain_db 0 phase_deg 0\n", "line 5: not \"channel C phase_deg P gain_db G\""},
      {"virazodi-calibration 1\nchannel 1 phase_deg 0 gain_db 0\n",
       "line 2: a channel before the \"channels\" line"},
      {"virazodi-calibration 1\nchannels 4\ncoherence 1\n" + body, "no \"frequency_hz\" line"},
      {"virazodi-calibration 1\nchannels 4\nfrequency_hz 1e7\n" + body, "no \"coherence\" line"},
      {head + "coherence 1.5\n", "line 5: coherence is from 0 to 1, not 1.5"},
      {head + "frequency_hz nan\n", "line 5: frequency_hz is a frequency in Hz, not nan"},
      {head + "colour blue\n", "line 5: unknown key \"colour\""},
      {head + "frames 1 2\n", "line 5: not \"key value\""},
      {head + "date " + std::string(40, '9') + "\n", "line 5: date is longer than 31 characters"},
      {head + std::string(300, '#') + "\n", "line 5 is longer than 200 characters"},
      {head + "frames\x01 3\n", "not a calibration file (a control character on line 5)"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.text.substr(0, 60));
    calibration out;
    why[0] = '\0';
    const bool ok = calibration_parse(r.text.c_str(), out, why, sizeof why);
    EXPECT_EQ(ok, r.why == nullptr) << why;
    if (r.why != nullptr) {
      EXPECT_STREQ(why, r.why);
    }
  }
  calibration out;
  ASSERT_TRUE(calibration_parse((head + body).c_str(), out, why, sizeof why));
  EXPECT_EQ(out.phase_deg[3], 180.0);
  EXPECT_EQ(out.gain_db[3], -2.0);
  EXPECT_STREQ(out.date, "");
}
