// SPDX-License-Identifier: MIT
// The SigMF recording of virazodi-link (--sigmf BASE): a Collection of one
// Recording per channel, BASE.sigmf-collection beside BASE-chK.sigmf-data and
// BASE-chK.sigmf-meta for K = 1 ... 4 (docs/capture.md). The pure parts (the
// samples of a frame, the gaps, the metadata's text) are apart from the writer
// (recording/sigmf_writer.cpp), which takes whole frames from the USB path through a
// ring, as the capture file does, and writes them from a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int sigmf_channels = 4;
inline constexpr int sigmf_frame_samples = 512;                             // per channel
inline constexpr unsigned sigmf_frame_words = 3 + 8 * sigmf_frame_samples;  // 4099: header and samples
inline constexpr size_t sigmf_sample_bytes = 4;                             // ci16_le: I, then Q
inline constexpr size_t sigmf_channel_bytes = sigmf_frame_samples * sigmf_sample_bytes;  // 2048
inline constexpr const char *sigmf_version = "1.2.5";
inline constexpr const char *sigmf_datatype = "ci16_le";
inline constexpr double sigmf_rate_default = 1e6;
inline constexpr const char *sigmf_spatial_version = "1.0.0";
// What the writer thread may lag behind the stream: 8 064 frames, 4.1 s at
// 1 MS/s, 1.25 s at the bus's 3.31 MS/s.
inline constexpr size_t sigmf_ring_size = size_t(64) << 20;

// --- pure ----------------------------------------------------------------------

// Channel `channel` (0 ... 3) of a frame's words as ci16_le: for each sample
// the real word, then the imaginary one (the frame carries the imaginary part
// first), each little-endian.
void sigmf_channel_samples(const uint16_t *frame, int channel, unsigned char out[sigmf_channel_bytes]);
// The four channels of a frame at once, channel c into out[c]: the same bytes
// as sigmf_channel_samples gives each, in one pass over the frame.
void sigmf_frame_channels(const uint16_t *frame, unsigned char *const out[sigmf_channels]);

// A capture segment: where the data file goes on after frames that are not in
// it. The first segment has no gap before it.
struct sigmf_segment {
  uint64_t sample_start = 0;  // in the data file
  uint64_t global_index = 0;  // in the receiver's stream: frames x 512
  uint64_t lost = 0;          // frames missing on the link (never whole in the stream)
  uint64_t left_out =
      0;  // frames that arrived but were not whole (a splice, a wrong length, a false counter)
  uint64_t unwritten = 0;   // frames the writer could not take in time
  bool count_known = true;  // false: `lost` is the least the gap can be (no clock told its turns)
};

// Where a frame handed to the recording lies in the receiver's stream, as the
// frame guard (dsp/frame_guard.h) tells: its frame number from the first one,
// and the frames missing right before it.
struct sigmf_place {
  uint64_t index = 0;
  uint64_t missing = 0;
  uint64_t left_out = 0;  // of missing: frames that arrived but were not whole
  bool count_known = true;
};

struct sigmf_recording {
  std::string name;  // the base name without its directory (BASE's last part)
  double sample_rate = sigmf_rate_default;
  bool tuned = false;    // -f: the centre frequency is known
  double frequency = 0;  // Hz, from the tuning word sent
  std::string datetime;  // of the first sample, ISO 8601 in UTC; empty: not known
  std::string hw;        // what recorded it
  std::string recorder;  // "virazodi-link 0.1.0"
  // --array: the four channels are the elements of a uniform circular array,
  // antenna c (from 0) at array_angle_deg + c x 90 degrees clockwise,
  // array_radius_m from its centre; every file then carries the SigMF
  // spatial extension.
  bool array = false;
  double array_radius_m = 0, array_angle_deg = 0;
};

// Whether a name is valid UTF-8 (the files' JSON holds it as text).
bool sigmf_utf8(const std::string &s);

// `seconds` since the epoch (UTC) as 2026-12-19T05:49:05.123456Z.
std::string sigmf_datetime(double seconds);
// A number as JSON takes it, exactly when it is a whole number or a binary
// fraction such as a tuning word's frequency.
std::string sigmf_number(double v);
std::string sigmf_json_string(const std::string &s);

// The text of BASE-chK.sigmf-meta for channel `channel` (0 ... 3), whose data
// file holds `samples` samples with hash `sha512` (128 hex digits; null: not
// known yet, the field is left out). Segments
// past the end of the file are left out (a disk that filled stopped it early).
// While the run goes on (`running`), a segment that begins where the file
// ends stays: its samples are being written.
std::string sigmf_meta_text(const sigmf_recording &r, int channel, uint64_t samples, const char *sha512,
                            const std::vector<sigmf_segment> &segments, bool running = false);
// The text of BASE.sigmf-collection: each channel's recording with the
// SHA-512 of its meta file.
std::string sigmf_collection_text(const sigmf_recording &r, const char *const meta_sha512[sigmf_channels]);
// BASE-chK, the name of channel `channel`'s recording.
std::string sigmf_stream_name(const std::string &base, int channel);

// --- the writer's settings and totals (recording/sigmf_writer.h) ----------------

struct sigmf_settings {
  sigmf_recording recording;
  bool wait_when_full = false;  // a conversion waits for the writer; the live USB path never does
  // When the stream ended (seconds since the epoch): a conversion's clue to
  // when it was recorded, when the capture does not say when it started.
  // Below 0: the first frame's arrival is taken.
  double end_time = -1;
  // When the stream began (seconds since the epoch): the time of frame 0's
  // first sample, as a capture of version 2 states it. Below 0: not known.
  double start_time = -1;
  // The ring between the stream and the writer; a conversion, which waits
  // for the writer, needs less.
  size_t ring_size = sigmf_ring_size;
  // Files of an earlier recording are replaced (--replace); otherwise a
  // file that exists is refused.
  bool replace = false;
};

struct sigmf_totals {
  uint64_t frames = 0;     // frames in every data file
  uint64_t unwritten = 0;  // bytes of samples that did not reach the data files
  uint64_t segments = 0;
  int error = 0;          // errno of a failed write, 0 for none
  bool metadata = false;  // the meta files and the collection are written whole
};

// The nine files of the recording with base name `base` (its directory
// included): k = 0 ... 3 the data files, 4 ... 7 the meta files, 8 the
// collection.
inline constexpr int sigmf_files = 2 * sigmf_channels + 1;
std::string sigmf_file_name(const std::string &base, int k);
