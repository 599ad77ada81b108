// SPDX-License-Identifier: MIT
// Start-up stages of main that own resources of their own.
#include "app/app.h"
#include "usb/usb.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void stop_line(const char *why) { printf("%s: the program stops\n", why); }

void stop_program(const char *why, const char *hint) {
  stop_line(why);
  if (hint != nullptr) {
    // After the stop line also where stdout is a pipe.
    fflush(stdout);
    fputs(hint, stderr);
  }
  exit(1);
}

unsigned char *map_pool_data(int count, int size) {
  const size_t bytes = size_t(count) * size_t(size);
  void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    perror("Transfer pool");
    stop_program("No sample stream: no memory for the transfer pool");
  }
  return static_cast<unsigned char *>(mapped);
}

void configure_fpga(const char *serial) {
  libusb_device_handle *handle = nullptr;
  libusb_context *context = nullptr;

  puts("Loading firmware");
  // A channel that cannot be claimed cleanly is not used: with nothing to
  // write the image to, the receiver would never deliver a sample.
  if (ft2232_get_handle(&handle, &context, iface_config, serial) != 0) {
    // No handle: no bridge on the bus, or one this user may not open.
    const char *hint = handle == nullptr ? no_bridge_hint : nullptr;
    if (handle != nullptr) libusb_close(handle);
    stop_program("Receiver cannot be configured: FT2232 channel B cannot be opened", hint);
  }
  ft2232_set_bitbang_a(handle, port_b, config_mask);

  // Mapped after set_priority's memory lock and unmapped at the end of the
  // stage: 16 MiB that must not stay locked or resident while streaming.
  void *mapped =
      mmap(nullptr, config_stream_capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    perror("Stream buffer");
    libusb_close(handle);
    stop_program("Receiver cannot be configured: no memory for the configuration stream");
  }
  auto *stream = static_cast<unsigned char *>(mapped);

  // Without a complete file there is no length to send and no image: the
  // FPGA is left as it is and the program does not pretend to stream.
  int32_t length = 0;
  if (naredi_stream(stream, &length, config_file) != 0) {
    munmap(mapped, config_stream_capacity);
    libusb_close(handle);
    stop_program("Receiver cannot be configured: no usable bitstream file");
  }
  poslji_stream(handle, ep_config_out, stream, length, config_timeout_ms);
  munmap(mapped, config_stream_capacity);

  sleep(1);
  // The configuration context is not ended; it lives until the process ends.
  libusb_close(handle);
}
