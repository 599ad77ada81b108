// SPDX-License-Identifier: MIT
// The scenes: a handful of transmitters at fixed absolute frequencies, heard
// through four antennas of a small square array, plus each channel's own
// receiver noise; or one carrier fed through a splitter to the four
// receivers; or two transmitters in one bin. Levels are given in dB relative to the program's full scale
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
  double hz;        // absolute carrier frequency
  double level_db;  // carrier level on channel 1, dB re full scale
  modulation mod;
  double depth;        // AM: modulation index; FM: peak deviation in Hz
  int cycles;          // modulation cycles per ring (32 frames)
  double bearing_deg;  // direction of arrival, clockwise from antenna 1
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

// The calibration scene: one carrier, as from a signal generator through a
// four-way splitter and equal cables, reaching the four receivers in phase;
// no antenna and nothing of the array. It sits on a bin centre 31.25 kHz
// above the start-up frequency of 10 MHz.
constexpr transmitter splitter_carrier = {10'031'250.0, -20.0, modulation::none, 0.0, 0, 0.0};

// The pair scene: two transmitters of one level in the same bin, from
// opposite bearings, 183 Hz apart (3 cycles per ring at 1 MS/s): their
// phases turn against each other, so the channels are not coherent there.
constexpr std::array<transmitter, 2> pair_scene = {{
    {10'062'500.0, -30.0, modulation::none, 0.0, 0, 20.0},
    {10'062'683.1, -30.0, modulation::none, 0.0, 0, 200.0},
}};

scene_kind selected = scene_kind::tones;

// The burst scene's one transmitter: a strong carrier 250 kHz above the
// start-up frequency, keyed for a single frame (emu/fpga.cpp decides which).
constexpr transmitter burst_transmitter = {10'250'000.0, -30.0, modulation::none, 0.0, 0, 60.0};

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
                bh4[3] * std::cos(6 * pi * t)) /
               bh4[0];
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
  std::array<std::array<cplx, scene_channels>, ring_samples> n;  // sample-major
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
    for (auto &instant : n)
      for (auto &v : instant) {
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

// Phase index of sample n of a tone with `cycles` cycles per ring, negative
// ones included: ring_samples is a power of two, so the wrap is a mask.
static_assert((ring_samples & (ring_samples - 1)) == 0);
size_t ring_index(int64_t cycles, int64_t n) {
  return size_t((uint64_t(cycles) * uint64_t(n)) & (ring_samples - 1));
}

// One spectral component of a transmitter at baseband, with what each of the
// four channels makes of it. The real RF signal Re{a(t) e^(j(2 pi f t + phi))}
// reaches baseband twice: at f - centre, and mirrored (conjugated) at
// -f - centre, which matters only when the receiver is tuned close to 0 Hz.
struct component {
  int64_t cycles = 0;                 // carrier cycles per ring
  double step_r = 1.0, step_i = 0.0;  // carrier turn per sample
  double rot_r = 1.0, rot_i = 0.0;    // carrier phasor of the current sample
  modulation mod = modulation::none;
  double depth = 0.0;  // AM index
  int mod_cycles = 0;
  double beta = 0.0;  // FM index, signed (negative for a mirror)
  std::array<cplx, scene_channels> g{};
};

// False if the component falls outside the receiver's band.
bool make_component(component &k, const transmitter &tx, int index, bool mirror, double centre_hz,
                    double rate) {
  double baseband = mirror ? -tx.hz - centre_hz : tx.hz - centre_hz;
  double gain = band_gain(baseband, rate);
  if (gain == 0.0) return false;
  const auto &e = circle().e;
  double sign = mirror ? -1.0 : 1.0;
  k = component{};
  k.cycles = std::llround(baseband * ring_samples / rate);
  k.step_r = e[ring_index(k.cycles, 1)].real();
  k.step_i = e[ring_index(k.cycles, 1)].imag();
  k.mod = tx.mod;
  k.depth = tx.depth;
  k.mod_cycles = tx.cycles;
  if (tx.mod == modulation::fm && tx.cycles > 0) k.beta = sign * tx.depth / (tx.cycles * rate / ring_samples);

  // What each antenna and receiver makes of this source: pattern gain and
  // path phase from the bearing, relative to antenna 1 so that channel 1
  // shows the listed level.
  double amplitude = amplitude_for_level(tx.level_db) * gain;
  double start_phase = 1.234 * (index + 1);  // transmitters are not phase locked
  double wavelength = light_m_per_s / tx.hz;
  double bearing = tx.bearing_deg * pi / 180;
  double pattern1 = 0.6 + 0.4 * std::cos(bearing - antenna_facing_deg[0] * pi / 180);
  const bool splitter = selected == scene_kind::calibration;
  for (int c = 0; c < scene_channels; ++c) {
    double off = bearing - antenna_facing_deg[c] * pi / 180;
    double pattern = splitter ? 1.0 : (0.6 + 0.4 * std::cos(off)) / pattern1;
    double path = splitter ? 0.0 : 2 * pi * array_radius_m / wavelength * std::cos(off);
    double level = pattern * std::pow(10.0, receiver_gain_db[c] / 20.0);
    k.g[c] = std::polar(amplitude * level, sign * (path + start_phase) + receiver_phase_rad[c]);
  }
  return true;
}

// Sample n of a component (before the channel gains), and the step of its
// carrier to sample n + 1. At the start of every frame the carrier phasor is
// taken afresh from the table, so rounding cannot build up, while in between
// the table (a quarter MiB, walked with a large stride) is left alone.
// Products are written out: std::complex's operator* checks for infinities
// on every call.
void component_sample(component &k, int64_t n, double &sr, double &si) {
  const auto &e = circle().e;
  if (n % frame_samples == 0) {
    k.rot_r = e[ring_index(k.cycles, n)].real();
    k.rot_i = e[ring_index(k.cycles, n)].imag();
  }
  sr = k.rot_r;
  si = k.rot_i;
  double next_r = k.rot_r * k.step_r - k.rot_i * k.step_i;
  k.rot_i = k.rot_r * k.step_i + k.rot_i * k.step_r;
  k.rot_r = next_r;
  if (k.mod == modulation::am) {
    double a = 1.0 + k.depth * e[ring_index(k.mod_cycles, n)].real();
    sr *= a;
    si *= a;
  } else if (k.mod == modulation::fm) {
    double dev = k.beta * e[ring_index(k.mod_cycles, n)].imag();
    double mr = std::cos(dev), mi = std::sin(dev);
    double r = sr * mr - si * mi;
    si = sr * mi + si * mr;
    sr = r;
  }
}

// Rounds half away from zero and saturates, as the receiver's output stage.
uint16_t to_word(double v) {
  if (v >= 32767.0) return 0x7FFF;
  if (v <= -32768.0) return 0x8000;
  return uint16_t(int16_t(v < 0 ? v - 0.5 : v + 0.5));
}

// The transmitters a scene synthesises (the burst scene's burst apart).
const transmitter *transmitters_of(scene_kind kind, int *n) {
  if (kind == scene_kind::calibration) {
    *n = 1;
    return &splitter_carrier;
  }
  if (kind == scene_kind::pair) {
    *n = int(pair_scene.size());
    return pair_scene.data();
  }
  *n = int(scene.size());
  return scene.data();
}

}  // namespace

void scene_prepare() {
  circle();
  noise();
}

double tuning_centre_hz(uint32_t word) { return double(word) * reference_hz / tuning_steps; }

void scene_select(scene_kind kind) { selected = kind; }

int scene_sources(scene_kind kind, scene_source *out, int max) {
  int n = 0;
  const transmitter *table = transmitters_of(kind, &n);
  int k = 0;
  for (; k < n && k < max; k++) out[k] = scene_source{table[k].hz, table[k].level_db, table[k].bearing_deg};
  if (kind == scene_kind::burst && k < max)
    out[k++] = scene_source{burst_transmitter.hz, burst_transmitter.level_db, burst_transmitter.bearing_deg};
  return k;
}

double scene_array_radius_m() { return array_radius_m; }

void scene_receiver_offsets(double gain_db[scene_channels], double phase_deg[scene_channels]) {
  for (int c = 0; c < scene_channels; c++) {
    gain_db[c] = receiver_gain_db[c];
    phase_deg[c] = receiver_phase_rad[c] * 180.0 / pi;
  }
}

void scene_synthesise_frame(uint8_t *frame, int slot, double centre_hz, double rate) {
  std::array<component, 2 * scene.size()> parts;
  size_t count = 0;
  int sources = 0;
  const transmitter *table = transmitters_of(selected, &sources);
  if (rate > 0.0)
    for (int i = 0; i < sources; ++i)
      for (bool mirror : {false, true})
        if (make_component(parts[count], table[i], i, mirror, centre_hz, rate)) ++count;
  std::array<double, scene_channels> sigma;
  for (int c = 0; c < scene_channels; ++c) sigma[c] = noise_sigma_for_floor(noise_floor_db[c]);
  const auto &nz = noise().n;

  for (int64_t n = int64_t(slot) * frame_samples; n < int64_t(slot + 1) * frame_samples; ++n) {
    std::array<double, scene_channels> re, im;
    for (int c = 0; c < scene_channels; ++c) {
      re[c] = sigma[c] * nz[size_t(n)][c].real();
      im[c] = sigma[c] * nz[size_t(n)][c].imag();
    }
    for (size_t i = 0; i < count; ++i) {
      double sr, si;
      component_sample(parts[i], n, sr, si);
      for (int c = 0; c < scene_channels; ++c) {
        double gr = parts[i].g[c].real(), gi = parts[i].g[c].imag();
        re[c] += gr * sr - gi * si;
        im[c] += gr * si + gi * sr;
      }
    }
    // Each sample instant is 8 words: channel 1 imaginary, real, channel 2 ...
    uint8_t *p = frame + 4 + 2 * (3 + 8 * (n % frame_samples));
    for (int c = 0; c < scene_channels; ++c) {
      uint16_t wi = to_word(im[c]);
      uint16_t wr = to_word(re[c]);
      p[4 * c + 0] = uint8_t(wi >> 8);
      p[4 * c + 1] = uint8_t(wi);
      p[4 * c + 2] = uint8_t(wr >> 8);
      p[4 * c + 3] = uint8_t(wr);
    }
  }
}

void scene_add_burst(uint8_t *frame, double centre_hz, double rate) {
  component k;
  if (rate <= 0.0 || !make_component(k, burst_transmitter, int(scene.size()), false, centre_hz, rate)) return;
  for (int64_t n = 0; n < frame_samples; ++n) {
    double sr, si;
    component_sample(k, n, sr, si);
    uint8_t *p = frame + 4 + 2 * (3 + 8 * n);
    for (int c = 0; c < scene_channels; ++c) {
      double gr = k.g[c].real(), gi = k.g[c].imag();
      double wi = int16_t(uint16_t(p[4 * c + 0] << 8 | p[4 * c + 1]));
      double wr = int16_t(uint16_t(p[4 * c + 2] << 8 | p[4 * c + 3]));
      uint16_t oi = to_word(wi + gr * si + gi * sr);
      uint16_t orr = to_word(wr + gr * sr - gi * si);
      p[4 * c + 0] = uint8_t(oi >> 8);
      p[4 * c + 1] = uint8_t(oi);
      p[4 * c + 2] = uint8_t(orr >> 8);
      p[4 * c + 3] = uint8_t(orr);
    }
  }
}

void scene_synthesise(uint8_t (*ring)[frame_bytes], double centre_hz, double rate) {
  for (int slot = 0; slot < ring_frames; ++slot) scene_synthesise_frame(ring[slot], slot, centre_hz, rate);
}

}  // namespace rxemu
