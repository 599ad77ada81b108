// SPDX-License-Identifier: MIT
// The module's device arguments: which bridge, whether to load the FPGA, the
// receiver's nominal rate, the transfer pool and a single channel, each
// checked as the programs check their options.
#include "soapy/soapy.h"

#include "usb/usb.h"

#include <cmath>
#include <cstdlib>

namespace vzsoapy {

// Lists the arguments the module accepts and turns a caller's key and value pairs into a
// device_args. The parser walks the pairs once, fills a local copy and stops at the first bad
// value, with the reason in *error. It never reads this table, so a key or limit changed here has
// to be changed in the parser as well.
const std::array<arg_doc, 6> arg_docs = {{
    {"serial", "Serial", "",
     "the USB serial number of the receiver's FT2232 (default: the first FT2232 on the bus)"},
    {"bitstream", "Bitstream", "",
     "load the FPGA from this file first (default: the FPGA is configured already)"},
    {"rate", "Sample rate", "1e6",
     "the receiver's sample rate in samples per second, as its bitstream fixes it"},
    {"transfers", "Transfers", "64", "USB transfers in flight, 1 to 1024"},
    {"size", "Transfer size", "16384", "bytes per transfer, a multiple of 512 up to 65536"},
    {"channel", "Channel", "", "present only this receiver channel (0 to 3), as channel 0"},
}};

namespace {

// Returns false in every case, so that a check can store its message and leave the parser in one
// statement. `error` must not be null.
bool fail(std::string *error, const std::string &text) {
  *error = "virazodi: " + text;
  return false;
}

}  // namespace

// Keys may come in any order; a repeated key takes its last value, and a key with no branch here
// is skipped without an error.
bool parse_args(const std::vector<std::pair<std::string, std::string>> &args, device_args *out,
                std::string *error) {
  // An argument that is not given keeps the value device_args starts with.
  device_args a;
  for (const auto &[key, value] : args) {
    if (key == "serial") {
      if (value.empty()) return fail(error, "serial= needs the serial number of an FT2232");
      a.serial = value;
    } else if (key == "bitstream") {
      if (value.empty()) return fail(error, "bitstream= needs the path of a bitstream file");
      a.bitstream = value;
    } else if (key == "rate") {
      const char *text = value.c_str();
      char *end = nullptr;
      const double v = strtod(text, &end);
      // strtod stops at the first character it cannot use, so "1e6x" leaves `end` on the x and is
      // refused. The isfinite test is needed for "nan", which v <= 0 would let through, and for
      // "inf".
      if (value.empty() || *end != '\0' || !std::isfinite(v) || v <= 0)
        return fail(error, "rate= needs a sample rate above 0 in samples per second, not '" + value + "'");
      a.rate = v;
    } else if (key == "transfers") {
      // The number goes straight into the local copy, so nothing a refused value leaves there
      // reaches the caller.
      if (!pool_count_value(value.c_str(), &a.transfers))
        return fail(error, "transfers= needs a number of transfers from 1 to 1024, not '" + value + "'");
    } else if (key == "size") {
      if (!transfer_size_value(value.c_str(), &a.size))
        return fail(error, "size= needs a multiple of 512 from 512 to 65536 bytes, not '" + value + "'");
    } else if (key == "channel") {
      // Exactly one digit is allowed: "2" gives 2, while "02" and "10" fail on their length.
      if (value.size() != 1 || value[0] < '0' || value[0] > '3')
        return fail(error, "channel= needs a receiver channel from 0 to 3, not '" + value + "'");
      a.channel = value[0] - '0';
    }
  }
  *out = a;
  return true;
}

}  // namespace vzsoapy
