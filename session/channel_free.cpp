// SPDX-License-Identifier: MIT
// Whether channel A is held by another program (session/channel_free.h): a
// claim of its interface, given back at once.
#include "session/channel_free.h"

#include "usb/usb.h"

#include <libusb.h>

#include <cstring>

bool channel_a_held(const char *serial) {
  libusb_context *context = nullptr;
  if (libusb_init(&context) != 0) return false;
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  bool held = false;
  for (ssize_t i = 0; i < count; i++) {
    if (!ft2232_is_bridge(list[i])) continue;
    if (serial != nullptr) {
      char text[ft2232_serial_size];
      if (ft2232_read_serial(list[i], text, sizeof text) != 1 || strcmp(text, serial) != 0) continue;
    }
    libusb_device_handle *handle = nullptr;
    if (libusb_open(list[i], &handle) == 0) {
      // A kernel driver on the channel is no program: the stages detach it.
      if (libusb_kernel_driver_active(handle, iface_stream) != 1) {
        const int claimed = libusb_claim_interface(handle, iface_stream);
        held = claimed == LIBUSB_ERROR_BUSY;
        if (claimed == 0) libusb_release_interface(handle, iface_stream);
      }
      libusb_close(handle);
    }
    break;
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(context);
  return held;
}
