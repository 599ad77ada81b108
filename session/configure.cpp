// SPDX-License-Identifier: MIT
// The FPGA's configuration stage: channel B opened in a context of its own,
// put in bit-bang mode, the bitstream file expanded and sent, the handle
// closed again.
#include "session/session.h"
#include "usb/usb.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// A stage that cannot go on closes what it opened.
void config_failed(stage_result &r, libusb_device_handle *handle, libusb_context *context, const char *why,
                   const char *hint = nullptr) {
  if (handle != nullptr) libusb_close(handle);
  if (context != nullptr) libusb_exit(context);
  r.why = why;
  r.hint = hint;
}

void configure(stage_result &r, const char *serial, const char *bitstream, bool keep_context) {
  libusb_device_handle *handle = nullptr;
  libusb_context *context = nullptr;

  say_line("Loading firmware");
  // A channel that cannot be claimed cleanly is not used: with nothing to
  // write the image to, the receiver would never deliver a sample.
  int claimed = 0;
  if (const int result = ft2232_get_handle(&handle, &context, iface_config, serial, &claimed); result != 0) {
    r.code = result;
    // No handle: no bridge on the bus, or one this user may not open.
    return config_failed(r, handle, context, stop_channel_b, handle == nullptr ? no_bridge_hint : nullptr);
  }
  if (claimed != 0) stage_fault(r, fault_claim_b, claimed);
  int refused = 0;
  ft2232_set_bitbang_a(handle, port_b, config_mask, &refused);
  if (refused != 0) stage_fault(r, fault_bitbang_mode, refused);

  // Mapped after set_priority's memory lock and unmapped at the end of the
  // stage: 16 MiB that must not stay locked or resident while streaming.
  void *mapped =
      mmap(nullptr, config_stream_capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    r.code = errno;
    say_perror("Stream buffer");
    return config_failed(r, handle, context, stop_config_memory);
  }
  auto *stream = static_cast<unsigned char *>(mapped);

  // Without a complete file there is no length to send and no image: the
  // FPGA is left as it is and the program does not pretend to stream.
  int32_t length = 0;
  if (naredi_stream(stream, &length, bitstream) != 0) {
    munmap(mapped, config_stream_capacity);
    return config_failed(r, handle, context, stop_bitstream);
  }
  // A send that failed or stopped short leaves the FPGA unconfigured; the
  // programs go on as they always have, a front end may stop on it.
  int sent = 0;
  const int result = poslji_stream(handle, ep_config_out, stream, length, config_timeout_ms, &sent);
  if (result != 0 || sent != length) stage_fault(r, fault_bitstream_sent, result != 0 ? result : -1);
  munmap(mapped, config_stream_capacity);

  sleep(1);
  libusb_close(handle);
  // The programs keep the configuration context until the process ends.
  if (!keep_context) libusb_exit(context);
}

}  // namespace

stage_result configure_fpga(const char *serial, const char *bitstream, bool keep_context) {
  return run_stage([&](stage_result &r) { configure(r, serial, bitstream, keep_context); });
}
