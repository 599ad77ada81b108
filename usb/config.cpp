// SPDX-License-Identifier: MIT
// FPGA configuration by bit-bang on port B: the bitstream file becomes two
// bytes per bit (data with the clock low, then the clock raised), preceded by
// a low-high-low pulse on pin 7.
#include "usb/shown.h"
#include "usb/usb.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr unsigned char pin_clock = config_pin_clock;
constexpr unsigned char pin_data = config_pin_data;
constexpr unsigned char pin_start = config_pin_start;
constexpr unsigned int preamble_pause_us = 5;
// A stream the usbfs memory limit refuses whole goes in pieces of this size.
constexpr int stream_piece_bytes = 1 << 20;

}  // namespace

int32_t expand_stream(const unsigned char *file, int32_t count, unsigned char *stream) {
  int32_t n = 0;
  for (int32_t k = 0; k < count; k++) {
    for (int j = 0; j < 8; j++) {
      unsigned char d = ((file[k] >> (7 - j)) & 1) ? pin_data : 0;
      // The data pin settles while the clock is low and holds across its rising edge.
      stream[n++] = d;
      stream[n++] = d | pin_clock;
    }
  }
  return n;
}

int naredi_stream(unsigned char *stream, int32_t *length, const char *path) {
  // The path as the lines show it.
  const std::string name = shown(path);
  say("Reading file %s\n", name.c_str());
  FILE *f = fopen(path, "rb");
  if (f == nullptr) {
    say_perror("Firmware");
    say("Firmware file %s not found!\n", name.c_str());
    return -1;
  }

  // Mapped only for the configuration stage, after the memory lock, so that it
  // is neither locked nor resident while the receiver streams.
  void *mapped =
      mmap(nullptr, config_file_buffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    say_perror("Firmware buffer");
    fclose(f);
    return -1;
  }
  auto *file = static_cast<unsigned char *>(mapped);

  // A stream buffer of 16 MiB holds the expansion of 1 MiB: anything longer is
  // refused rather than written past either buffer.
  int32_t count = 0;
  bool too_long = false;
  int c;
  while ((c = getc(f)) != EOF) {
    if (count == config_file_limit) {
      too_long = true;
      break;
    }
    file[count++] = static_cast<unsigned char>(c);
  }

  int result = 0;
  if (too_long) {
    struct stat st {};
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode))
      say("Firmware file %s is too large: %lld bytes, at most %d bytes can be loaded\n", name.c_str(),
          static_cast<long long>(st.st_size), config_file_limit);
    else
      say("Firmware file %s is too large: more than %d bytes, at most %d bytes can be loaded\n", name.c_str(),
          config_file_limit, config_file_limit);
    result = -1;
  } else if (ferror(f)) {
    // A read that fails part-way would leave half an image: not sent either.
    say_perror("Firmware");
    say("Firmware file %s cannot be read!\n", name.c_str());
    result = -1;
  } else if (count == 0) {
    // Sending nothing would leave the FPGA unconfigured while the start-up
    // went on as if it were loaded: an empty file is no image either.
    say("Firmware file %s is empty\n", name.c_str());
    result = -1;
  }
  fclose(f);

  if (result == 0) {
    say("Read %d bytes (%d bits)\n", count, count * 8);
    int32_t n = expand_stream(file, count, stream);
    say("Loaded %d bytes\n", n);
    *length = n;
  }
  munmap(mapped, config_file_buffer);
  return result;
}

int poslji_stream(libusb_device_handle *handle, int endpoint, unsigned char *stream, int length,
                  unsigned int timeout, int *sent_out) {
  unsigned char ep = static_cast<unsigned char>(endpoint & 0xFF);
  unsigned char preamble[3] = {0x00, pin_start, 0x00};
  int moved = 0;
  // The low-high-low pulse on pin 7 starts a new configuration in the FPGA.
  for (unsigned char &b : preamble) libusb_bulk_transfer(handle, ep, &b, 1, &moved, timeout);
  usleep(preamble_pause_us);

  int sent = 0;
  int result = libusb_bulk_transfer(handle, ep, stream, length, &sent, timeout);
  // The kernel counts a transfer's buffer and its own records of it against
  // the usbfs memory limit (16 MiB by default, shared by every program): the
  // longest stream, 16 MiB, never fits under the default whole. Refused so,
  // the stream goes again in pieces, the same bytes in the same order.
  if (result == LIBUSB_ERROR_NO_MEM && sent == 0) {
    result = 0;
    while (result == 0 && sent < length) {
      const int piece = std::min(length - sent, stream_piece_bytes);
      int moved_piece = 0;
      result = libusb_bulk_transfer(handle, ep, stream + sent, piece, &moved_piece, timeout);
      sent += moved_piece;
    }
  }
  say("Sent %d bytes\n", sent);
  if (sent_out != nullptr) *sent_out = sent;
  return result;
}
