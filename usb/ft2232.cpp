// Access to the FT2232 bridge: finding and opening it, claiming a channel, and
// FTDI's set-bit-mode vendor request.
#include "usb/usb.h"

#include <cstdio>

namespace {

constexpr int libusb_log_info = 3;

int send_bitmode(libusb_device_handle *handle, int value, int index) {
  return libusb_control_transfer(handle, bitmode_request_type, bitmode_request, static_cast<uint16_t>(value),
                                 static_cast<uint16_t>(index), nullptr, 0, bitmode_timeout_ms);
}

// Every mode change is preceded by a reset request. The reset always names
// port A (wIndex 1), also when the mode is meant for port B: that pair of
// requests is what the bridge has always been sent.
void set_mode(libusb_device_handle *handle, int port, int mode, int mask) {
  send_bitmode(handle, mode_reset << 8, port_a);
  if (send_bitmode(handle, (mode << 8) + mask, port) != 0) perror("set bitmode");
}

}  // namespace

int ft2232_get_handle(libusb_device_handle **handle_out, libusb_context **context_out, int interface) {
  // Each channel gets a library context of its own, so the streaming context
  // never services the configuration channel.
  if (libusb_init(context_out) != 0) {
    puts("No FT2232 found");
    return -1;
  }
  libusb_context *context = *context_out;
  libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, libusb_log_info);

  libusb_device **list = nullptr;
  ssize_t count = libusb_get_device_list(context, &list);
  // A failed enumeration hands back no list at all: nothing to scan or free.
  if (count < 0) {
    puts("No FT2232 found");
    return -1;
  }

  libusb_device *bridge = nullptr;
  for (ssize_t i = 0; i < count; i++) {
    libusb_device_descriptor desc{};
    libusb_get_device_descriptor(list[i], &desc);
    if (desc.idVendor == ft2232_vendor && desc.idProduct == ft2232_product) {
      puts("Found a FT2232");
      bridge = list[i];
      break;
    }
  }
  if (bridge == nullptr) {
    puts("No FT2232 found");
    libusb_free_device_list(list, 1);
    return -1;
  }

  libusb_device_handle *handle = nullptr;
  if (libusb_open(bridge, &handle) != 0) {
    perror("Libusb open");
    libusb_free_device_list(list, 1);
    return -1;
  }
  *handle_out = handle;
  libusb_free_device_list(list, 1);

  // ftdi_sio binds both channels; free both, whichever one is claimed here.
  for (int i = iface_stream; i <= iface_config; i++) {
    if (libusb_kernel_driver_active(handle, i) == 1) {
      int result = libusb_detach_kernel_driver(handle, i);
      if (result != 0) {
        perror("Error detaching kernel driver");
        return result;
      }
    }
  }

  if (libusb_claim_interface(handle, interface) != 0) perror("claim");
  return 0;
}

int ft2232_set_syncfifo(libusb_device_handle *handle) {
  set_mode(handle, port_a, mode_syncfifo, 0x00);
  return 0;
}

int ft2232_set_bitbang_a(libusb_device_handle *handle, int port, int mask) {
  set_mode(handle, port, mode_bitbang_async, mask);
  return 0;
}

int ft2232_set_bitbang_s(libusb_device_handle *handle, int port, int mask) {
  set_mode(handle, port, mode_bitbang_sync, mask);
  return 0;
}
