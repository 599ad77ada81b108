// The scene: a handful of transmitters at fixed absolute frequencies, heard
// through four antennas of a small square array, plus each channel's own
// receiver noise. Levels are given in dB relative to the program's full scale
// as it computes it (window sum 512, magnitude x 1.3, reference
// 512 x 32678 x sqrt 2), so a carrier listed at -20 dB peaks at about -20 dB
// on channel 1's panel.
#include "fpga_scene.h"

#include <array>
#include <cmath>
#include <complex>

namespace rxemu {

namespace {

using cplx = std::complex<double>;

constexpr double pi = 3.141592653589793;
constexpr double light_m_per_s = 299792458.0;

enum class modulation { none, am, fm };

struct transmitter {
  double hz;          // absolute carrier frequency
  double level_db;    // carrier level on channel 1, dB re full scale
  modulation mod;
  double depth;       // AM: modulation index; FM: peak deviation in Hz
  int cycles;         // modulation cycles per ring (32 frames)
  double bearing_deg; // direction of arrival, clockwise from antenna 1
};

// Around the start-up frequency of 10 MHz four signals at clearly different
// levels; a few more elsewhere in 0..32 MHz for whoever tunes away.
constexpr std::array<transmitter, 8> scene = {{
    {9'905'000.0, -20.0, modulation::none, 0.0, 0, 30.0},
    {10'120'000.0, -45.0, modulation::am, 0.8, 3, 140.0},
    {10'312'000.0, -70.0, modulation::none, 0.0, 0, 250.0},
    {9'700'000.0, -35.0, modulation::fm, 10'000.0, 1, 300.0},
    {225'000.0, -30.0, modulation::am, 0.5, 2, 80.0},
    {7'100'000.0, -28.0, modulation::am, 0.6, 2, 200.0},
    {14'200'000.0, -40.0, modulation::none, 0.0, 0, 110.0},
    {27'125'000.0, -50.0, modulation::fm, 3'000.0, 1, 10.0},
}};

// The array: four antennas on a circle of 3 m radius, antenna c facing
// c x 90 degrees, each with a broad pattern (0.6 + 0.4 cos) so that a source
// is loudest on the antenna it faces; behind them four receivers whose gains
// and phases differ a little, as real ones do.
constexpr double array_radius_m = 3.0;
constexpr std::array<double, scene_channels> antenna_facing_deg = {0.0, 90.0, 180.0, 270.0};
constexpr std::array<double, scene_channels> receiver_gain_db = {0.0, -1.2, 0.7, -2.0};
constexpr std::array<double, scene_channels> receiver_phase_rad = {0.0, 0.5, -0.9, 1.4};
// Average noise floor each channel shows on its panel, in dB.
constexpr std::array<double, scene_channels> noise_floor_db = {-95.0, -94.0, -96.0, -93.5};

// The program's level computation: 20 log10(|X| x 1.3 / 23661400) with a
// 4-term Blackman-Harris window scaled to a mean of 1.
constexpr double display_full_scale = 23661400.0;
constexpr double display_gain = 1.3;
constexpr double bh4[4] = {0.35875, 0.48829, 0.14128, 0.01168};

// The receiver's decimating filter passes |f| up to 45 % of the sample rate
// and closes smoothly towards the band edge; nothing beyond it aliases in.
constexpr double passband_fraction = 0.45;

double band_gain(double baseband_hz, double rate) {
  double a = std::fabs(baseband_hz) / rate;
  if (a <= passband_fraction) return 1.0;
  if (a >= 0.5) return 0.0;
  double c = std::cos((a - passband_fraction) / (0.5 - passband_fraction) * pi / 2);
  return c * c;
}

// Peak complex amplitude (in sample units) that shows as `level_db` in the
// bin of a carrier on a bin centre.
double amplitude_for_level(double level_db) {
  return std::pow(10.0, level_db / 20.0) * display_full_scale / (display_gain * frame_samples);
}

// Per-component standard deviation of the noise that averages `floor_db` over
// the bins: E|X|^2 = 2 s^2 sum(w^2), and the mean of 20 log10 of a Rayleigh
// magnitude lies 10 log10(e) x Euler's gamma (2.507 dB) below its power.
double noise_sigma_for_floor(double floor_db) {
  double sum_w2 = 0.0;
  for (int i = 0; i < frame_samples; ++i) {
    double t = double(i) / frame_samples;
    double w = (bh4[0] - bh4[1] * std::cos(2 * pi * t) + bh4[2] * std::cos(4 * pi * t) -
                bh4[3] * std::cos(6 * pi * t)) / bh4[0];
    sum_w2 += w * w;
  }
  double rayleigh_mean_offset_db = 10.0 * std::log10(std::exp(1.0)) * 0.5772156649015329;
  double power = std::pow(10.0, (floor_db + rayleigh_mean_offset_db) / 10.0) *
                 std::pow(display_full_scale / display_gain, 2.0);
  return std::sqrt(power / (2.0 * sum_w2));
}

// One turn of the unit circle in ring_samples steps: every carrier sits on a
// whole number of cycles per ring, so its phase is an index into this table.
struct unit_circle {
  std::array<cplx, ring_samples> e;
  unit_circle() {
    for (int m = 0; m < ring_samples; ++m) e[m] = std::polar(1.0, 2 * pi * m / ring_samples);
  }
};

// Unit-variance Gaussian noise for each channel, the same in every ring: the
// receivers' noise does not depend on the tuning. A fixed seed keeps runs
// repeatable.
struct receiver_noise {
  std::array<std::array<cplx, ring_samples>, scene_channels> n;
  receiver_noise() {
    uint64_t state = 0x7EB04C0FFEE5EEDull;
    auto next = [&state] {
      // splitmix64
      uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      return (double(z >> 11) + 0.5) / 9007199254740992.0;  // (0, 1)
    };
    for (auto &ch : n)
      for (auto &v : ch) {
        // Box-Muller: one complex Gaussian from two uniforms.
        double r = std::sqrt(-2.0 * std::log(next()));
        double a = 2 * pi * next();
        v = cplx(r * std::cos(a), r * std::sin(a));
      }
  }
};

const unit_circle &circle() {
  static const unit_circle c;
  return c;
}

const receiver_noise &noise() {
  static const receiver_noise n;
  return n;
}

size_t ring_index(int64_t cycles, int64_t n) {
  int64_t m = (cycles * n) % ring_samples;
  return size_t(m < 0 ? m + ring_samples : m);
}

// Adds one spectral component of a transmitter to the four channels. The real
// RF signal Re{a(t) e^(j(2 pi f t + phi))} reaches baseband twice: at
// f - centre, and mirrored (conjugated) at -f - centre, which matters only
// when the receiver is tuned close to 0 Hz.
void add_component(std::array<std::array<cplx, ring_samples>, scene_channels> &acc,
                   const transmitter &tx, int index, bool mirror, double centre_hz, double rate) {
  double baseband = mirror ? -tx.hz - centre_hz : tx.hz - centre_hz;
  double gain = band_gain(baseband, rate);
  if (gain == 0.0) return;
  const auto &e = circle().e;
  int64_t carrier_cycles = std::llround(baseband * ring_samples / rate);
  double sign = mirror ? -1.0 : 1.0;
  double amplitude = amplitude_for_level(tx.level_db) * gain;
  double start_phase = 1.234 * (index + 1);  // transmitters are not phase locked

  // What each antenna and receiver makes of this source: pattern gain and
  // path phase from the bearing, relative to antenna 1 so that channel 1
  // shows the listed level.
  double wavelength = light_m_per_s / tx.hz;
  double bearing = tx.bearing_deg * pi / 180;
  std::array<cplx, scene_channels> g;
  double pattern1 = 0.6 + 0.4 * std::cos(bearing - antenna_facing_deg[0] * pi / 180);
  for (int c = 0; c < scene_channels; ++c) {
    double off = bearing - antenna_facing_deg[c] * pi / 180;
    double pattern = (0.6 + 0.4 * std::cos(off)) / pattern1;
    double path = 2 * pi * array_radius_m / wavelength * std::cos(off);
    double level = pattern * std::pow(10.0, receiver_gain_db[c] / 20.0);
    g[c] = std::polar(amplitude * level, sign * (path + start_phase) + receiver_phase_rad[c]);
  }

  double beta = 0.0;
  if (tx.mod == modulation::fm && tx.cycles > 0)
    beta = tx.depth / (tx.cycles * rate / ring_samples);
  for (int64_t n = 0; n < ring_samples; ++n) {
    cplx s = e[ring_index(carrier_cycles, n)];
    if (tx.mod == modulation::am) {
      s *= 1.0 + tx.depth * e[ring_index(tx.cycles, n)].real();
    } else if (tx.mod == modulation::fm) {
      double dev = beta * e[ring_index(tx.cycles, n)].imag();
      s *= cplx(std::cos(dev), sign * std::sin(dev));
    }
    for (int c = 0; c < scene_channels; ++c) acc[c][size_t(n)] += g[c] * s;
  }
}

uint16_t to_word(double v) {
  double r = std::nearbyint(v);
  if (r > 32767.0) r = 32767.0;
  if (r < -32768.0) r = -32768.0;
  return uint16_t(int16_t(r));
}

}  // namespace

double tuning_centre_hz(uint32_t word) { return double(word) * reference_hz / tuning_steps; }

void scene_synthesise(uint8_t (*ring)[frame_bytes], double centre_hz, double rate) {
  static std::array<std::array<cplx, ring_samples>, scene_channels> acc;
  const auto &nz = noise().n;
  for (int c = 0; c < scene_channels; ++c) {
    double sigma = noise_sigma_for_floor(noise_floor_db[c]);
    for (int n = 0; n < ring_samples; ++n) acc[c][n] = sigma * nz[c][n];
  }
  if (rate > 0.0) {
    for (int i = 0; i < int(scene.size()); ++i) {
      add_component(acc, scene[i], i, false, centre_hz, rate);
      add_component(acc, scene[i], i, true, centre_hz, rate);
    }
  }
  // Each sample instant is 8 words: channel 1 imaginary, real, channel 2 ...
  for (int n = 0; n < ring_samples; ++n) {
    uint8_t *p = ring[n / frame_samples] + 4 + 2 * (3 + 8 * (n % frame_samples));
    for (int c = 0; c < scene_channels; ++c) {
      uint16_t im = to_word(acc[c][n].imag());
      uint16_t re = to_word(acc[c][n].real());
      p[4 * c + 0] = uint8_t(im >> 8);
      p[4 * c + 1] = uint8_t(im);
      p[4 * c + 2] = uint8_t(re >> 8);
      p[4 * c + 3] = uint8_t(re);
    }
  }
}

}  // namespace rxemu
