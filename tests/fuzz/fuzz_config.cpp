// SPDX-License-Identifier: MIT
// The configuration stream builder on arbitrary bitstream files, of every size
// up to and well past the 1 MiB that the 16 MiB stream buffer can take, and
// the configuration's USB half against the emulated receiver.
//
// - `expand_stream` gets exactly 16 bytes of room per file byte (a heap block
//   of that size, watched by AddressSanitizer) and must fill it with the
//   bit-bang pairs of the file's bits.
// - `naredi_stream` reads the file from disk into the caller's 16 MiB stream
//   buffer: a file of 1 byte to 1 MiB gives 16 bytes per file byte and nothing
//   written past them; an empty or a larger file is refused with -1, the
//   length left as it was and the stream buffer untouched.
// - The stream it made goes to channel B as the configuration stage sends it
//   (ft2232_get_handle, the bit-bang mode, poslji_stream, the handle closed):
//   the emulated FPGA must decode exactly the file's bytes from it, in order.
//
// Sizes come mostly small (fuzz_input.h): the cost of a file is its 16 bytes
// per byte through every check, and the limits need only their neighbours.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/fpga.h"
#include "emu/fpga_hash.h"
#include "emu/rxemu.h"
#include "emu/xlog.h"
#include "fuzz_file.h"
#include "fuzz_input.h"
#include "usb/usb.h"

namespace {

constexpr unsigned char canary = 0xE7;
constexpr size_t guard_window = 1 << 16;  // checked past the stream's end
// Files up to this size go through every check; a larger one only through
// the loader's (its exact-size expansion and the USB half take nothing
// from the size that a smaller file does not give, and would cost some
// 300 ms a run near the limit, most of it the emulator's digests).
constexpr size_t all_checks_limit = 1 << 16;

// All three of the stream buffer's size. The checks compare whole blocks: a
// byte-by-byte loop under the fuzzer's comparison tracing would cost seconds
// for every megabyte of file.
unsigned char *stream_buffer;  // canary outside the last stream
unsigned char *expected;       // the expansion of the current file
unsigned char *canaries;       // nothing but canary

[[noreturn]] void fail(const char *what, size_t file_size) {
  std::fprintf(stderr, "fuzz_config: %s (file of %zu bytes)\n", what, file_size);
  std::abort();
}

// Pin 3 carries the bit with the clock (pin 2) low, then the clock rises.
void expand_reference(const uint8_t *file, size_t n) {
  static unsigned char pairs[256][16];
  for (int b = 0; b < 256; b++) {
    for (int j = 0; j < 8; j++) {
      const unsigned char d = (b >> (7 - j)) & 1 ? 0x08 : 0x00;
      pairs[b][2 * j] = d;
      pairs[b][2 * j + 1] = d | 0x04;
    }
  }
  for (size_t k = 0; k < n; k++) std::memcpy(expected + 16 * k, pairs[file[k]], 16);
}

bool untouched(size_t from, size_t to) { return std::memcmp(stream_buffer + from, canaries, to - from) == 0; }

// The stage's USB half: channel B opened and claimed, bit-bang mode, the
// stream sent, the handle closed, which ends the FPGA's configuration.
void send_to_the_fpga(const std::vector<uint8_t> &file, int32_t length) {
  const size_t n = file.size();
  libusb_device_handle *handle = nullptr;
  libusb_context *context = nullptr;
  if (ft2232_get_handle(&handle, &context, iface_config, nullptr) != 0) fail("channel B cannot be opened", n);
  ft2232_set_bitbang_a(handle, port_b, config_mask);
  if (poslji_stream(handle, ep_config_out, stream_buffer, length, config_timeout_ms) != 0)
    fail("the configuration stream was not sent whole", n);
  libusb_close(handle);
  libusb_exit(context);
  const rxemu::config_report &r = rxemu::fpga_last_config();
  if (!r.attempted || r.bytes != n) fail("the FPGA decoded another number of bytes than the file holds", n);
  if (r.sha256 != rxemu::sha256_hex(file.data(), n)) fail("the FPGA decoded other bytes than the file's", n);
  // The emulator keeps its exchange log for tests: forgotten after each run,
  // so that a run allocates no more than it frees (libFuzzer would take the
  // log for a leak and search the heap for it after every run).
  rxemu::log_clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The loader's progress lines would drown the fuzzer's own.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  stream_buffer = static_cast<unsigned char *>(std::malloc(config_stream_capacity));
  expected = static_cast<unsigned char *>(std::malloc(config_stream_capacity));
  canaries = static_cast<unsigned char *>(std::malloc(config_stream_capacity));
  std::memset(stream_buffer, canary, config_stream_capacity);
  std::memset(canaries, canary, config_stream_capacity);
  fuzz_file::make("fuzz_config", "tebo_4c.bin");
  // The emulated receiver, its channel B draining at once: a file's stream
  // costs its copy, not 0.7 s of bus time.
  rxemu::settings s;
  s.faults = "slowconfig=1e13";
  std::string error;
  if (!rxemu::reset(s, &error)) {
    std::fprintf(stderr, "fuzz_config: the emulator: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> file;
  if ((data[0] & 1) == 0) {
    file.assign(data + 1, data + size);
  } else {
    fuzz_input::reader in{data + 1, size - 1};
    const uint32_t n = fuzz_input::file_size(in);
    const uint8_t *pattern = data + 1 + in.at;
    const size_t plen = in.size - in.at;
    file.resize(n);
    if (plen == 0) {
      for (uint32_t i = 0; i < n; i++) file[i] = uint8_t(i);
    } else if (n > 0) {
      // The pattern once, then the file doubled onto itself: a few block
      // copies, not a comparison per byte under the fuzzer's tracing.
      size_t have = std::min<size_t>(plen, n);
      std::memcpy(file.data(), pattern, have);
      while (have < n) {
        const size_t more = std::min(have - have % plen, n - have);
        std::memcpy(file.data() + have, file.data(), more);
        have += more;
      }
    }
  }
  const size_t n = file.size();

  if (n <= size_t(config_file_limit)) expand_reference(file.data(), n);
  if (n <= all_checks_limit) {
    std::unique_ptr<unsigned char[]> exact(new unsigned char[16 * n]);
    const int32_t len = expand_stream(file.data(), int32_t(n), exact.get());
    if (len != int32_t(16 * n)) fail("expand_stream length is not 16 bytes per file byte", n);
    if (std::memcmp(exact.get(), expected, 16 * n) != 0)
      fail("expand_stream bytes are not the bit-bang pairs", n);
  }

  FILE *f = std::fopen(fuzz_file::path.c_str(), "wb");
  if (f == nullptr || std::fwrite(file.data(), 1, n, f) != n || std::fclose(f) != 0) {
    std::perror("fuzz_config: writing the bitstream file");
    std::abort();
  }

  int32_t length = -7;
  const int r = naredi_stream(stream_buffer, &length, fuzz_file::path.c_str());
  const size_t guard_end = std::min<size_t>(config_stream_capacity, 16 * n + guard_window);
  if (n == 0) {
    if (r != -1) fail("an empty file was not refused", n);
    if (length != -7) fail("the length was written for an empty file", n);
    if (!untouched(0, guard_end)) fail("the stream buffer was written for an empty file", n);
  } else if (n <= size_t(config_file_limit)) {
    if (r != 0) fail("a file within the limit was refused", n);
    if (length != int32_t(16 * n)) fail("stream length is not 16 bytes per file byte", n);
    if (std::memcmp(stream_buffer, expected, 16 * n) != 0) fail("stream bytes are not the bit-bang pairs", n);
    if (!untouched(16 * n, guard_end)) fail("written past 16 bytes per file byte", n);
    if (n <= all_checks_limit) send_to_the_fpga(file, length);
    std::memset(stream_buffer, canary, 16 * n);
  } else {
    if (r != -1) fail("a file over the limit was not refused", n);
    if (length != -7) fail("the length was written for a refused file", n);
    if (!untouched(0, guard_end)) fail("the stream buffer was written for a refused file", n);
  }
  return 0;
}
