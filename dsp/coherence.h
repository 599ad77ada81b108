// SPDX-License-Identifier: MIT
// The four channels together, pure computation: per-bin cross-spectral sums
// of the transformed channels, the phase difference, amplitude ratio and
// coherence of each channel against channel 1, the receivers' calibration,
// the signals that stand clear of the floor, and the bearing of a signal on
// a uniform circular array of the four antennas (a beamscan refined by
// MUSIC, with the eigen-decomposition of the 4 x 4 Hermitian matrix). No I/O;
// nothing here allocates.
//
// Precision: a frame's bins come out of the FFT in single precision, and
// their products and the sums over one block of frames (one drawing, one
// second) stay single precision, the only work done for every frame; a block
// of up to some ten thousand frames keeps the sums' relative error well under
// 1e-3 (0.005 dB, 0.03 degrees). Everything after the sums (the means of a
// bin, calibration, the 4 x 4 matrix, its eigenvectors, the scans) is double
// precision: it runs per bin per drawing or per signal per second, not per
// frame. Longer runs (a calibration) fold their blocks into cross_totals,
// which are double.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/dsp.h"
#include "usb/contract.h"

inline constexpr int coherence_channels = 4;
// The pairs c > d of the cross-spectral matrix, in this order: those against
// channel 1 first ((2,1), (3,1), (4,1): pair c - 2 for channel c, counting
// from 1), then (3,2), (4,2), (4,3).
inline constexpr int coherence_pairs = 6;
inline constexpr int coherence_pairs_with_first = 3;

// Bins are 1 MHz / 512 = 1953.125 Hz apart.
inline constexpr double coherence_bin_hz = sample_rate_nominal / fft_capacity;

// ---- Sums over a block of frames ----------------------------------------------

// Per bin: the sums of |X_c|^2 and of X_c conj(X_d) over the frames added.
struct cross_sums {
  float power[coherence_channels][fft_capacity];
  float cross_re[coherence_pairs][fft_capacity];
  float cross_im[coherence_pairs][fft_capacity];
  int count;  // frames added since the last clear
  bool full;  // all six pairs were summed (else only the three with channel 1)
};

void cross_clear(cross_sums &s, bool full);
// Adds one frame: re[c], im[c] are channel c's n transformed bins (c = 0 ... 3
// for channels 1 ... 4). With s.full all six pairs, else the three against
// channel 1 (what the phase, ratio and coherence need; the bearings need all).
void cross_add(cross_sums &s, const float *const re[coherence_channels],
               const float *const im[coherence_channels], int n);

// The same sums over many blocks, in double.
struct cross_totals {
  double power[coherence_channels][fft_capacity];
  double cross_re[coherence_pairs][fft_capacity];
  double cross_im[coherence_pairs][fft_capacity];
  int64_t count;
  bool full;
};
void cross_totals_clear(cross_totals &t, bool full);
// Adds a block's sums (n bins); the block keeps its own.
void cross_fold(cross_totals &t, const cross_sums &s, int n);

// ---- One bin ------------------------------------------------------------------

// The receivers' offsets against channel 1, as measured with one signal fed
// to all four inputs in phase. Applying it divides channel c's bins by
// 10^(gain_db/20) e^(j phase_deg): the channels then read 0 degrees and
// 0 dB apart for such a signal.
struct calibration {
  double frequency_hz = 0;                    // absolute frequency of the carrier it was measured on
  double phase_deg[coherence_channels] = {};  // channel c's phase minus channel 1's, -180 ... 180
  double gain_db[coherence_channels] = {};    // channel c's level minus channel 1's
  double coherence = 0;                       // the lowest coherence against channel 1 seen on the carrier
  int64_t frames = 0;                         // frames it was measured over
  char date[32] = {};                         // when, UTC, ISO 8601 ("2027-01-03T13:40:00Z")
};

// The mean 4 x 4 cross-spectral matrix of one bin, calibrated:
// m_re[c][d] + j m_im[c][d] = mean X_c conj(X_d), Hermitian, its diagonal the
// mean powers. Without s.full, only row and column 0 and the diagonal are
// filled (the rest is 0).
struct cross_bin {
  double m_re[coherence_channels][coherence_channels];
  double m_im[coherence_channels][coherence_channels];
  bool full;
};
// False (and out untouched) when no frame was added. `cal` may be null.
bool cross_bin_at(const cross_sums &s, int bin, const calibration *cal, cross_bin &out);
bool cross_bin_at(const cross_totals &t, int bin, const calibration *cal, cross_bin &out);

// Channel c (1 ... 3 for channels 2 ... 4) against channel 1 at one bin.
struct channel_relation {
  double phase_deg;  // arg(mean X_c conj X_1), -180 ... 180
  double ratio_db;   // 10 log10(mean |X_c|^2 / mean |X_1|^2)
  double coherence;  // |mean X_c conj X_1|^2 / (mean |X_c|^2 mean |X_1|^2), 0 ... 1
};
// No power on either channel: phase 0, ratio 0, coherence 0.
channel_relation cross_relation(const cross_bin &b, int c);
// The lowest of the three coherences against channel 1.
double cross_coherence(const cross_bin &b);

// Channel 1's mean power at a bin in dB, as the panels show levels
// (20 log10(1.3 |X| / full scale)); -300 for none.
double cross_level_db(const cross_bin &b);

// ---- Calibration --------------------------------------------------------------

// Below this coherence on the carrier a calibration is not trusted.
inline constexpr double calibration_min_coherence = 0.99;
// A calibration used with the centre frequency further than this from the
// frequency it was measured at is told once (a receiver's phases drift with
// frequency: cables, filters).
inline constexpr double calibration_far_hz = 1000000.0;

// The bin of the strongest carrier: the highest mean power of channel 1 (of
// equal ones the lowest in frequency); -1 when nothing was added.
int strongest_carrier(const cross_totals &t, int n);
// Measures the offsets on bin `bin` of a receiver tuned to centre_hz; false
// when the coherence is below calibration_min_coherence (out is filled all
// the same, so that the caller can say what it saw) or nothing was added.
bool calibration_measure(const cross_totals &t, int bin, double centre_hz, calibration &out);
// The absolute frequency of a bin (FFT order: 0 the centre, n/2 ... n-1 below
// it) of a receiver tuned to centre_hz.
double coherence_bin_frequency(double centre_hz, int bin, int n);

// The calibration file, a small text (virazodi-link(1), --calibrate): its first line
// "virazodi-calibration 1", then "key value" lines (channels, frequency_hz,
// date, coherence, frames) and one "channel C phase_deg P gain_db G" line per
// channel; "#" starts a comment line. calibration_parse reads one (text ends
// at its first NUL); false, with the reason in `why` (one line, no newline):
// not such a file, a file for another number of channels than the
// receiver's four, a value out of its range.
bool calibration_parse(const char *text, calibration &out, char *why, size_t why_size);
// Writes one; the length written (without the NUL), or 0 when it does not fit.
size_t calibration_format(const calibration &cal, char *text, size_t size);
// The longest file calibration_parse takes.
inline constexpr size_t calibration_file_max = 4096;

// ---- Signals clear of the floor ---------------------------------------------

// A peak must stand this far above the floor (the median of channel 1's mean
// levels over the band) and, for a bearing, be this coherent on every
// channel against channel 1.
inline constexpr double signal_clear_db = 20.0;
inline constexpr double signal_min_coherence = 0.9;
// Peaks closer than this many bins are one: the window's main lobe is 4
// bins wide on either side.
inline constexpr int signal_peak_spacing = 4;
inline constexpr int signal_max = 16;

struct signal_peak {
  int bin;              // FFT order
  int offset;           // bins from the centre, -n/2 ... n/2 - 1
  double frequency_hz;  // absolute: centre + offset x 1953.125 Hz
  double level_db;      // channel 1's mean level
  double floor_db;      // the floor it stands above
  double coherence;     // cross_coherence at the bin
  bool coherent;        // coherence >= signal_min_coherence
};
// The peaks of channel 1's mean spectrum at least signal_clear_db above the
// floor: each the highest within signal_peak_spacing bins on either side,
// the strongest signal_max of them, in order of frequency. Returns how many;
// 0 when nothing was added.
int find_signals(const cross_sums &s, const calibration *cal, double centre_hz, signal_peak *out, int max);

// ---- Bearings -----------------------------------------------------------------

// A uniform circular array of the four antennas: antenna c (1 ... 4) at
// angle_deg + (c - 1) x 90 degrees clockwise, radius_m from the centre.
// Bearings are clockwise, from the direction angle_deg is measured from.
struct array_geometry {
  double radius_m = 0;
  double angle_deg = 0;
};

struct bearing_estimate {
  double bearing_deg;   // 0 ... 360, to a tenth of a degree or better
  double width_deg;     // the beamscan's width at half its peak (-3 dB); 360 when it never falls that far
  double beamscan_deg;  // the beamscan's own peak
  bool music;           // the bearing is MUSIC's (else the beamscan's)
  double eigen_ratio;   // second eigenvalue over the first of the normalised matrix, 0 ... 1
};

// The bearing of arrival of a signal at `frequency_hz` (which sets the
// wavelength) from a full cross_bin. Only the phases enter: the matrix is
// normalised to its diagonal (the coherence matrix), since the antennas'
// patterns and the receivers' gains change the amplitudes in ways the array
// model does not hold. A beamscan (Bartlett) over 0 ... 359 degrees in 1
// degree steps, then MUSIC with one source over the eigenvectors of the
// normalised matrix in 0.1 degree steps, taken when its peak lies inside the
// beamscan's beam and the matrix has one dominant eigenvalue.
bearing_estimate estimate_bearing(const cross_bin &b, const array_geometry &g, double frequency_hz);

// The beamscan's response at one bearing, 0 ... 1 (1 for a perfect match),
// of the normalised matrix; for tests and the display's drawing.
double beamscan_response(const cross_bin &b, const array_geometry &g, double frequency_hz,
                         double bearing_deg);

// Eigen-decomposition of a 4 x 4 Hermitian matrix a_re + j a_im by cyclic
// Jacobi rotations: values in descending order, vectors as columns
// (v_re[k][i] + j v_im[k][i] is component k of eigenvector i), orthonormal.
void hermitian_eigen4(const double a_re[4][4], const double a_im[4][4], double values[4], double v_re[4][4],
                      double v_im[4][4]);
