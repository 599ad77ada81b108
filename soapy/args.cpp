// SPDX-License-Identifier: MIT
// The module's arguments: the device's (which bridge, whether to load the
// FPGA, the receiver's nominal rate, the default pool and a single channel),
// a stream's (its pool and ring), each checked as the programs check their
// options; the settings that can change while the device is made; and the
// frequency correction of the tuning reference.
#include "soapy/soapy.h"

#include "usb/shown.h"
#include "usb/usb.h"

#include <cmath>
#include <cstdlib>

namespace vzsoapy {

// The bounds and defaults here are for display: parse_args makes its own comparisons and does not
// read this table, so a changed limit or default has to change in both places. writeSetting of the
// device also walks the keys, to tell a device argument from an unknown setting.
const std::array<arg_doc, 6> arg_docs = {{
    {"serial", "Serial", "",
     "the USB serial number of the receiver's FT2232 (default: the first FT2232 on the bus)"},
    {"bitstream", "Bitstream", "",
     "load the FPGA from this file first (default: the FPGA is configured already)"},
    {"rate", "Sample rate", "1e6",
     "the receiver's sample rate in samples per second, as its bitstream fixes it", arg_type::real, rate_min,
     rate_max, "S/s"},
    {"transfers", "Transfers", "64", "USB transfers in flight, 1 to 1024: the streams' default",
     arg_type::integer, 1, pool_size_max},
    {"size", "Transfer size", "16384",
     "bytes per transfer, a multiple of 512 up to 65536: the streams' default", arg_type::integer,
     packet_size, transfer_size_max, "bytes"},
    {"channel", "Channel", "", "present only this receiver channel (0 to 3), as channel 0", arg_type::integer,
     0, channels - 1},
}};

// The third column is the general default; getStreamArgsInfo replaces it with the values the
// device was made with.
const std::array<arg_doc, 3> stream_arg_docs = {{
    {"transfers", "Transfers", "64", "USB transfers in flight, 1 to 1024", arg_type::integer, 1,
     pool_size_max},
    {"size", "Transfer size", "16384", "bytes per transfer, a multiple of 512 from 512 to 65536",
     arg_type::integer, packet_size, transfer_size_max, "bytes"},
    {"ring", "Ring depth", "1024",
     "frames held between the USB thread and the reads, 16 to 16384 (1024 frames: 0.52 s at 1 MS/s)",
     arg_type::integer, ring_min, ring_max, "frames"},
}};

const std::array<arg_doc, 1> setting_docs = {{
    {"ppm", "Frequency correction", "0",
     "the error of the receiver's 64 MHz reference in parts per million, as setFrequencyCorrection",
     arg_type::real, -ppm_limit, ppm_limit, "ppm"},
}};

namespace {

// Returns false in every case, so that a check can set its sentence and leave in one statement.
bool fail(std::string *error, const std::string &text) {
  *error = "virazodi: " + text;
  return false;
}

// Keys that SoapySDR, SoapyRemote and the programs that host the module add
// to the arguments for themselves.
bool foreign_key(const std::string &key) {
  static constexpr const char *keys[] = {"driver", "label", "soapy", "nchan", "buffers", "buflen", "remote"};
  for (const char *k : keys)
    if (key == k) return true;
  // The bare key remote is in the list above; this takes what has the colon, such as remote:mtu,
  // while remotes would be reported as unknown.
  return key.compare(0, 7, "remote:") == 0;
}

bool real_value(const std::string &value, double *out) {
  char *end = nullptr;
  const double v = strtod(value.c_str(), &end);
  // The whole text must be a number: 1e6 passes, 1e6x stops at the x. Empty text leaves end on the
  // terminator and needs its own test, and strtod also reads inf and nan, which isfinite refuses.
  // A refusal leaves *out as it was.
  if (value.empty() || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// The pool's two keys, the same at make and at setupStream.
bool pool_arg(const std::string &key, const std::string &value, int *transfers, int *size, bool *known,
              std::string *error) {
  *known = true;
  // The result and *known together give three outcomes: false is a bad value with its sentence
  // set, true with *known is a key taken here, and true without it leaves the key to the caller.
  if (key == "transfers") {
    if (!pool_count_value(value.c_str(), transfers))
      return fail(error, "transfers= needs a number of transfers from 1 to 1024, not '" + shown(value) + "'");
  } else if (key == "size") {
    if (!transfer_size_value(value.c_str(), size))
      return fail(error, "size= needs a multiple of 512 from 512 to 65536 bytes, not '" + shown(value) + "'");
  } else {
    *known = false;
  }
  return true;
}

}  // namespace

bool parse_args(const std::vector<std::pair<std::string, std::string>> &args, device_args *out,
                std::string *error, std::vector<std::string> *unknown) {
  // Filled aside and copied out at the end, so that a refused argument leaves the caller's *out
  // untouched. The keys in unknown may have grown by then.
  device_args a;
  for (const auto &[key, value] : args) {
    bool pool = false;
    if (!pool_arg(key, value, &a.transfers, &a.size, &pool, error)) return false;
    if (pool) continue;
    if (key == "serial") {
      if (value.empty()) return fail(error, "serial= needs the serial number of an FT2232");
      a.serial = value;
    } else if (key == "bitstream") {
      if (value.empty()) return fail(error, "bitstream= needs the path of a bitstream file");
      a.bitstream = value;
    } else if (key == "rate") {
      double v = 0;
      if (!real_value(value, &v) || !(v >= rate_min && v <= rate_max))
        return fail(error, "rate= needs a sample rate from 1 to 1000000000 samples per second, not '" +
                               shown(value) + "'");
      a.rate = v;
    } else if (key == "channel") {
      // Exactly one digit: 03 and an empty value are refused. Without the key the field keeps its
      // default, and the device presents all channels where the field is negative.
      if (value.size() != 1 || value[0] < '0' || value[0] > '3')
        return fail(error, "channel= needs a receiver channel from 0 to 3, not '" + shown(value) + "'");
      a.channel = value[0] - '0';
    } else if (unknown != nullptr && !foreign_key(key)) {
      unknown->push_back(key);
    }
  }
  *out = a;
  return true;
}

bool parse_stream_args(const std::vector<std::pair<std::string, std::string>> &args,
                       const stream_args &defaults, stream_args *out, std::string *error,
                       std::vector<std::string> *unknown) {
  // Starts from the device's own pool, so a stream given just ring=2048 keeps the transfers and
  // size of make.
  stream_args a = defaults;
  for (const auto &[key, value] : args) {
    bool pool = false;
    if (!pool_arg(key, value, &a.transfers, &a.size, &pool, error)) return false;
    if (pool) continue;
    if (key == "ring") {
      char *end = nullptr;
      const long v = strtol(value.c_str(), &end, 10);
      // A number too large for long comes back from strtol as LONG_MAX and fails the upper bound,
      // so it needs no errno check. A leading sign is refused even where the number would fit, as
      // in +64.
      if (value.empty() || *end != '\0' || value[0] == '-' || value[0] == '+' || v < ring_min || v > ring_max)
        return fail(error, "ring= needs a number of frames from 16 to 16384, not '" + shown(value) + "'");
      a.ring = int(v);
    } else if (unknown != nullptr && !foreign_key(key)) {
      unknown->push_back(key);
    }
  }
  *out = a;
  return true;
}

// At 10 ppm the 64 MHz reference counts as 64000640 Hz.
double corrected_reference(double ppm) { return tune_reference_hz * (1.0 + ppm / 1e6); }

int32_t corrected_word(double freq, double ppm) {
  return tuning_word(freq, corrected_reference(ppm), tune_word_bits);
}

// The way back from corrected_word, to within the word's rounding: half of the full word range
// stands for 32 MHz at 0 ppm.
double corrected_word_frequency(int32_t word, double ppm) {
  return double(word) * corrected_reference(ppm) / std::pow(2.0, tune_word_bits);
}

}  // namespace vzsoapy
