// SPDX-License-Identifier: MIT
// The radio scene the emulated receiver's four antennas see, and its
// synthesis into a ring of sample frames. Pure computation: the FPGA model
// (fpga.cpp) owns the ring and decides when to resynthesise it.
#pragma once

#include <cstdint>

#include "fpga.h"
#include "receiver.h"

namespace rxemu {

inline constexpr int scene_channels = 4;
inline constexpr int frame_samples = 512;  // complex samples per channel
inline constexpr int ring_frames = 32;     // frames in the precomputed ring
inline constexpr int ring_samples = ring_frames * frame_samples;

// The centre frequency a 24-bit tuning word sets: word x 64 MHz / 2^24.
double tuning_centre_hz(uint32_t word);

// Builds the tables the synthesis draws on (the receivers' noise, the unit
// circle): some 10 ms, better spent at power-on than in the first frame.
void scene_prepare();

// Writes the sample words (words 3 to 4098) of every frame of `ring` for a
// receiver tuned to `centre_hz` and sampling at `rate` complex samples per
// second, as big-endian two's complement. The ring is seamless: every
// carrier and every modulation completes a whole number of cycles in it, so
// frame 31 runs on into frame 0 without a jump. The sync bytes, the count and
// the header words are left to the caller.
void scene_synthesise(uint8_t (*ring)[frame_bytes], double centre_hz, double rate);

// The same for one frame of the ring, `slot` 0 ... ring_frames - 1: the
// synthesis spread over the frames as they go out, so that a retune never
// holds up the stream for the whole ring's few milliseconds.
void scene_synthesise_frame(uint8_t *frame, int slot, double centre_hz, double rate);

// The scenes RXEMU_SCENE names: tones (the default: the transmitters), burst
// (the same and one burst, below), calibration (one carrier fed through a
// splitter to the four receivers in phase, nothing of the array) and pair (two
// transmitters in one bin from different bearings, alone). The selected one
// holds for every frame synthesised from then on.
enum class scene_kind { tones, burst, calibration, pair };
void scene_select(scene_kind kind);

// What a scene's table lists, for the tests that state what a program must
// find in it: absolute frequency, level on channel 1 (dB re the program's
// full scale) and bearing (degrees clockwise from antenna 1); the burst
// scene's burst last. Returns how many (at most max).
struct scene_source {
  double hz, level_db, bearing_deg;
};
int scene_sources(scene_kind kind, scene_source *out, int max);
// The array: four antennas on a circle of this radius, antenna c (from 0)
// facing c x 90 degrees clockwise from antenna 1; and the receivers' own
// gains and phases behind them, channel 1 first.
double scene_array_radius_m();
void scene_receiver_offsets(double gain_db[scene_channels], double phase_deg[scene_channels]);

// The burst scene (RXEMU_SCENE=burst): beside the transmitters above, one more
// keys up for a single frame, once, some 3 s after the stream starts at
// 1 MS/s: the kind of event a display that analyses one frame in 101 misses.
inline constexpr uint32_t burst_first_counter = 6000;

// Adds the burst's carrier to the sample words of one frame (wire bytes, as
// scene_synthesise_frame writes them) for a receiver tuned to `centre_hz`.
void scene_add_burst(uint8_t *frame, double centre_hz, double rate);

}  // namespace rxemu
