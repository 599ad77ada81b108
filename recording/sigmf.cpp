// SPDX-License-Identifier: MIT
// The SigMF recording's pure parts: a frame's samples as ci16_le, the frame
// numbers behind the gaps, and the text of the meta and collection files.
#include "recording/sigmf.h"

#include "usb/shown.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

void sigmf_channel_samples(const uint16_t *frame, int channel, unsigned char out[sigmf_channel_bytes]) {
  const uint16_t *w = frame + 3 + 2 * channel;
  if constexpr (std::endian::native == std::endian::little) {
    // The imaginary and real words of a sample read as one 32-bit pair
    // (imaginary in the low half); its halves swapped, it is the sample as
    // the file holds it.
    for (int k = 0; k < sigmf_frame_samples; k++, w += 8, out += sigmf_sample_bytes) {
      uint32_t pair;
      memcpy(&pair, w, sizeof pair);
      pair = pair >> 16 | pair << 16;
      memcpy(out, &pair, sizeof pair);
    }
  } else {
    for (int k = 0; k < sigmf_frame_samples; k++, w += 8, out += sigmf_sample_bytes) {
      const uint16_t im = w[0], re = w[1];
      out[0] = uint8_t(re & 0xFF);
      out[1] = uint8_t(re >> 8);
      out[2] = uint8_t(im & 0xFF);
      out[3] = uint8_t(im >> 8);
    }
  }
}

void sigmf_frame_channels(const uint16_t *frame, unsigned char *const out[sigmf_channels]) {
#if defined(__SSE2__)
  // Sample instant k is 16 bytes from word 3 + 8k: the four channels' pairs
  // (imaginary word low, real word high). Four instants at a time: each pair's
  // halves swapped, then the 4 x 4 pairs transposed into four samples of each
  // channel.
  const uint16_t *w = frame + 3;
  for (int k = 0; k < sigmf_frame_samples; k += 4, w += 32) {
    __m128i v[4];
    for (int j = 0; j < 4; j++) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + 8 * j));
      v[j] = _mm_shufflehi_epi16(_mm_shufflelo_epi16(p, 0xB1), 0xB1);
    }
    const __m128i t0 = _mm_unpacklo_epi32(v[0], v[1]), t1 = _mm_unpacklo_epi32(v[2], v[3]);
    const __m128i t2 = _mm_unpackhi_epi32(v[0], v[1]), t3 = _mm_unpackhi_epi32(v[2], v[3]);
    const size_t at = size_t(k) * sigmf_sample_bytes;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out[0] + at), _mm_unpacklo_epi64(t0, t1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out[1] + at), _mm_unpackhi_epi64(t0, t1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out[2] + at), _mm_unpacklo_epi64(t2, t3));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out[3] + at), _mm_unpackhi_epi64(t2, t3));
  }
#else
  for (int c = 0; c < sigmf_channels; c++) sigmf_channel_samples(frame, c, out[c]);
#endif
}

bool sigmf_utf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t code = 0;
    const int length = utf8_char(s.data() + i, s.size() - i, &code);
    if (length == 0) return false;
    i += size_t(length);
  }
  return true;
}

std::string sigmf_datetime(double seconds) {
  double whole = std::floor(seconds);
  long micro = long(std::lround((seconds - whole) * 1e6));
  if (micro >= 1000000) {
    whole += 1;
    micro -= 1000000;
  }
  const time_t t = time_t(whole);
  tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micro);
  return text;
}

std::string sigmf_number(double v) {
  // Twelve decimals hold every frequency of a 24-bit word against 64 MHz
  // (steps of 15625/4096 Hz) exactly; the zeros after the last digit go.
  char text[64];
  snprintf(text, sizeof text, "%.12f", v);
  std::string s = text;
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string sigmf_json_string(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char e[8];
      snprintf(e, sizeof e, "\\u%04x", c);
      out += e;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string sigmf_stream_name(const std::string &base, int channel) {
  return base + "-ch" + std::to_string(channel + 1);
}

std::string sigmf_file_name(const std::string &base, int k) {
  if (k < sigmf_channels) return sigmf_stream_name(base, k) + ".sigmf-data";
  if (k < 2 * sigmf_channels) return sigmf_stream_name(base, k - sigmf_channels) + ".sigmf-meta";
  return base + ".sigmf-collection";
}

namespace {

std::string frames_text(uint64_t n, const char *what) {
  return std::to_string(n) + (n == 1 ? " frame " : " frames ") + what;
}

// What the annotation over the first sample after a gap says.
std::string gap_comment(const sigmf_segment &s) {
  std::string text;
  auto add = [&](const std::string &part) { text += (text.empty() ? "" : ", ") + part; };
  const uint64_t frames = s.lost + s.left_out + s.unwritten;
  if (!s.count_known)
    add("count not known: at least " + std::to_string(frames) +
        " frames missing (the gap may be longer by whole turns of the receiver's 12-bit frame counter, 4096 "
        "frames each, which nothing in a capture tells)");
  if (s.lost > 0) add(frames_text(s.lost, "lost on the link (a jump of the receiver's frame counter)"));
  if (s.left_out > 0)
    add(frames_text(
        s.left_out,
        "left out: not whole (a lost packet spliced them, or their length or counter was wrong)"));
  if (s.unwritten > 0) add(frames_text(s.unwritten, "not written (the disk did not keep up)"));
  return text + " before this sample (" + (s.count_known ? "" : "at least ") +
         std::to_string(frames * sigmf_frame_samples) + " samples missing; no samples are filled in)";
}

std::string gap_label(const sigmf_segment &s) {
  const uint64_t frames = s.lost + s.left_out + s.unwritten;
  return s.count_known ? std::to_string(frames) + " lost"
                       : "count not known, " + std::to_string(frames) + "+ lost";
}

std::string description(const sigmf_recording &r, int channel) {
  std::string d = "Channel " + std::to_string(channel + 1) +
                  " of 4 of the four-channel receiver, recorded by virazodi-link";
  d += ". The sample rate is the nominal one given to virazodi-link (--rate): the receiver does not report "
       "its rate.";
  if (!r.tuned) d += " The receiver was not tuned for this recording: its centre frequency is not known.";
  d += " Gaps in the receiver's stream start a new capture segment (core:global_index) with an annotation.";
  return d;
}

// The extensions a file uses, its first field.
std::string extensions(const sigmf_recording &r, const char *indent) {
  if (!r.array) return "";
  return std::string(indent) + "\"core:extensions\": [{\"name\": \"spatial\", \"version\": " +
         sigmf_json_string(sigmf_spatial_version) + ", \"optional\": true}],\n";
}

// Where the antennas stand, in metres from the array's centre: x towards
// 90 degrees, y towards 0 degrees (the direction the bearings are measured
// from), z up; channel order.
std::string element_geometry(const sigmf_recording &r) {
  constexpr double pi = 3.141592653589793;
  // To the nanometre, and no negative zero from a sine of 180 degrees.
  auto metres = [](double v) { return sigmf_number(std::round(v * 1e9) / 1e9 + 0.0); };
  std::string t = "[";
  for (int c = 0; c < sigmf_channels; c++) {
    const double a = (r.array_angle_deg + 90.0 * c) * pi / 180.0;
    t += c == 0 ? "" : ", ";
    t += "{\"point\": [" + metres(r.array_radius_m * std::sin(a)) + ", " +
         metres(r.array_radius_m * std::cos(a)) + ", 0]}";
  }
  return t + "]";
}

}  // namespace

std::string sigmf_meta_text(const sigmf_recording &r, int channel, uint64_t samples, const char *sha512,
                            const std::vector<sigmf_segment> &segments, bool running) {
  std::string t = "{\n  \"global\": {\n" + extensions(r, "    ");
  t += "    \"core:datatype\": " + sigmf_json_string(sigmf_datatype) + ",\n";
  t += "    \"core:sample_rate\": " + sigmf_number(r.sample_rate) + ",\n";
  t += "    \"core:version\": " + sigmf_json_string(sigmf_version) + ",\n";
  t += "    \"core:num_channels\": 1,\n";
  t += "    \"core:recorder\": " + sigmf_json_string(r.recorder) + ",\n";
  t += "    \"core:hw\": " + sigmf_json_string(r.hw) + ",\n";
  t += "    \"core:description\": " + sigmf_json_string(description(r, channel)) + ",\n";
  if (r.array)
    t += "    \"spatial:num_elements\": " + std::to_string(sigmf_channels) +
         ",\n    \"spatial:channel_index\": " + std::to_string(channel) + ",\n";
  t += "    \"core:collection\": " + sigmf_json_string(r.name);
  if (sha512 != nullptr) t += ",\n    \"core:sha512\": " + sigmf_json_string(sha512);
  t += "\n";
  t += "  },\n  \"captures\": [";
  std::string notes;
  bool first = true;
  for (const sigmf_segment &s : segments) {
    // A segment that begins where the file ends has no samples in it.
    if (!first && (running ? s.sample_start > samples : s.sample_start >= samples)) break;
    t += first ? "\n" : ",\n";
    t += "    {\"core:sample_start\": " + std::to_string(s.sample_start) +
         ", \"core:global_index\": " + std::to_string(s.global_index);
    if (r.tuned) t += ", \"core:frequency\": " + sigmf_number(r.frequency);
    if (first && !r.datetime.empty()) t += ", \"core:datetime\": " + sigmf_json_string(r.datetime);
    t += "}";
    if (!first) {
      notes += notes.empty() ? "\n" : ",\n";
      notes += "    {\"core:sample_start\": " + std::to_string(s.sample_start) + ", \"core:sample_count\": 1";
      // Where the frequency is known, the annotation spans the band, so
      // that a viewer draws it across the spectrum.
      if (r.tuned)
        notes += ", \"core:freq_lower_edge\": " + sigmf_number(r.frequency - r.sample_rate / 2) +
                 ", \"core:freq_upper_edge\": " + sigmf_number(r.frequency + r.sample_rate / 2);
      notes += ", \"core:label\": " + sigmf_json_string(gap_label(s)) +
               ", \"core:comment\": " + sigmf_json_string(gap_comment(s)) +
               ", \"core:generator\": " + sigmf_json_string(r.recorder) + "}";
    }
    first = false;
  }
  if (first) t += "\n    {\"core:sample_start\": 0, \"core:global_index\": 0}";
  t += "\n  ],\n  \"annotations\": [" + notes + (notes.empty() ? "]\n}\n" : "\n  ]\n}\n");
  return t;
}

std::string sigmf_collection_text(const sigmf_recording &r, const char *const meta_sha512[sigmf_channels]) {
  std::string t = "{\n  \"collection\": {\n" + extensions(r, "    ");
  t += "    \"core:version\": " + sigmf_json_string(sigmf_version) + ",\n";
  if (r.array)
    t += "    \"spatial:num_elements\": " + std::to_string(sigmf_channels) +
         ",\n    \"spatial:element_geometry\": " + element_geometry(r) + ",\n";
  t += "    \"core:description\": " +
       sigmf_json_string(
           "The four channels of the receiver, one recording each, recorded together by "
           "virazodi-link: sample k of every channel was taken at the same instant.") +
       ",\n";
  t += "    \"core:streams\": [";
  for (int c = 0; c < sigmf_channels; c++) {
    t += c == 0 ? "\n" : ",\n";
    t += "      {\"name\": " + sigmf_json_string(sigmf_stream_name(r.name, c)) +
         ", \"hash\": " + sigmf_json_string(meta_sha512[c]) + "}";
  }
  t += "\n    ]\n  }\n}\n";
  return t;
}
