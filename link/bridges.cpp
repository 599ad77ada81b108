// SPDX-License-Identifier: MIT
// virazodi-link -l: every FT2232 on the bus, with what can be read of it
// without claiming anything: bus and address, its strings, and whether a
// kernel driver holds each of its two interfaces.
#include "link/link.h"

#include "usb/shown.h"
#include "usb/usb.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A string descriptor, or "(none)" when the bridge has none, "?" when it
// cannot be read.
void read_string(libusb_device_handle *handle, uint8_t index, char *text, size_t size) {
  if (index == 0) {
    snprintf(text, size, "(none)");
    return;
  }
  int n =
      libusb_get_string_descriptor_ascii(handle, index, reinterpret_cast<unsigned char *>(text), int(size));
  if (n < 0) snprintf(text, size, "?");
}

const char *driver_state(libusb_device_handle *handle, int iface) {
  switch (libusb_kernel_driver_active(handle, iface)) {
    case 0:
      return "free";
    case 1:
      return "held by a kernel driver";
    default:
      return "state unknown";
  }
}

}  // namespace

int list_bridges() {
  libusb_context *context = nullptr;
  libusb_device **list = nullptr;
  ssize_t count = libusb_init(&context) == 0 ? libusb_get_device_list(context, &list) : -1;
  int bridges = 0;
  for (ssize_t i = 0; i < count; i++) {
    libusb_device *device = list[i];
    if (!ft2232_is_bridge(device)) continue;
    bridges++;
    printf("bus %03u address %03u: ", unsigned(libusb_get_bus_number(device)),
           unsigned(libusb_get_device_address(device)));
    libusb_device_handle *handle = nullptr;
    if (libusb_open(device, &handle) != 0) {
      // Mostly the rights on its device node: the udev rule gives them.
      printf("cannot be opened (%s): serial, strings and drivers unknown\n", strerror(errno));
      continue;
    }
    libusb_device_descriptor desc{};
    libusb_get_device_descriptor(device, &desc);
    char serial[ft2232_serial_size], maker[ft2232_serial_size], product[ft2232_serial_size];
    read_string(handle, desc.iSerialNumber, serial, sizeof serial);
    read_string(handle, desc.iManufacturer, maker, sizeof maker);
    read_string(handle, desc.iProduct, product, sizeof product);
    // The bridge's own strings, shown as a user's values are.
    printf("serial %s, manufacturer \"%s\", product \"%s\", interface 0 %s, interface 1 %s\n",
           shown(serial).c_str(), shown(maker).c_str(), shown(product).c_str(),
           driver_state(handle, iface_stream), driver_state(handle, iface_config));
    libusb_close(handle);
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  if (bridges == 0) puts("No FT2232 found");
  return 0;
}
