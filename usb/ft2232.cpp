// SPDX-License-Identifier: MIT
// Access to the FT2232 bridge: finding and opening it, claiming a channel, and
// FTDI's set-bit-mode vendor request.
#include "usb/shown.h"
#include "usb/usb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr int libusb_log_info = 3;

int send_bitmode(libusb_device_handle *handle, int value, int index) {
  return libusb_control_transfer(handle, bitmode_request_type, bitmode_request, static_cast<uint16_t>(value),
                                 static_cast<uint16_t>(index), nullptr, 0, bitmode_timeout_ms);
}

// Every mode change is preceded by a reset request. The reset always names
// port A (wIndex 1), also when the mode is meant for port B: that pair of
// requests is what the bridge has always been sent.
int set_mode(libusb_device_handle *handle, int port, int mode, int mask) {
  send_bitmode(handle, mode_reset << 8, port_a);
  const int result = send_bitmode(handle, (mode << 8) + mask, port);
  if (result != 0) say_perror("set bitmode");
  return result;
}

libusb_device *first_bridge(libusb_device **list, ssize_t count) {
  for (ssize_t i = 0; i < count; i++)
    if (ft2232_is_bridge(list[i])) return list[i];
  return nullptr;
}

libusb_device *bridge_with_serial(libusb_device **list, ssize_t count, const char *serial) {
  for (ssize_t i = 0; i < count; i++) {
    if (!ft2232_is_bridge(list[i])) continue;
    char text[ft2232_serial_size];
    if (ft2232_read_serial(list[i], text, sizeof text) == 1 && strcmp(text, serial) == 0) return list[i];
  }
  return nullptr;
}

// Another FT2232 on the bus (a JTAG adapter, often) may be listed before the
// receiver's; the first is still taken, but the user learns which one and
// how to choose. Told once a run, on standard error: stdout stays as it was.
// A bridge without a serial (a blank EEPROM), or whose serial cannot be
// read, is one -d never matches: the line then says so, and names the one
// taken by its bus and address.
void tell_other_bridges(libusb_device **list, ssize_t count, libusb_device *taken) {
  static bool told = false;
  int bridges = 0;
  for (ssize_t i = 0; i < count; i++) bridges += ft2232_is_bridge(list[i]) ? 1 : 0;
  if (bridges < 2 || told) return;
  told = true;
  char line[512];
  char used[4 * ft2232_serial_size + 32] = "?";  // an escape takes up to four bytes a byte
  int n = snprintf(line, sizeof line, "%d FT2232 on the bus, serials", bridges);
  int unnamed = 0;
  const char *sep = " ";
  for (ssize_t i = 0; i < count; i++) {
    if (!ft2232_is_bridge(list[i])) continue;
    char text[ft2232_serial_size];
    int got = ft2232_read_serial(list[i], text, sizeof text);
    // The bridge's own string, shown as a user's value is.
    const std::string name = got == 1 ? shown(text) : got == 0 ? "(none)" : "?";
    if (got != 1) unnamed++;
    if (list[i] == taken) {
      if (got == 1)
        snprintf(used, sizeof used, "%s", name.c_str());
      else
        snprintf(used, sizeof used, "bus %03u address %03u", unsigned(libusb_get_bus_number(list[i])),
                 unsigned(libusb_get_device_address(list[i])));
    }
    if (n > 0 && size_t(n) < sizeof line)
      n += snprintf(line + n, sizeof line - size_t(n), "%s%s", sep, name.c_str());
    sep = ", ";
  }
  const char *choose = unnamed == 0         ? "choose one with -d SERIAL"
                       : unnamed == bridges ? "-d cannot tell bridges without a serial apart"
                                            : "choose one with -d SERIAL; -d cannot tell bridges without a "
                                              "serial apart";
  say_error("%s; using the first, %s; %s\n", line, used, choose);
}

}  // namespace

bool ft2232_is_bridge(libusb_device *device) {
  libusb_device_descriptor desc{};
  libusb_get_device_descriptor(device, &desc);
  return desc.idVendor == ft2232_vendor && desc.idProduct == ft2232_product;
}

int ft2232_read_serial(libusb_device *device, char *text, size_t size) {
  libusb_device_descriptor desc{};
  libusb_get_device_descriptor(device, &desc);
  if (desc.iSerialNumber == 0) return 0;
  libusb_device_handle *handle = nullptr;
  if (libusb_open(device, &handle) != 0) return -1;
  int n = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber,
                                             reinterpret_cast<unsigned char *>(text), int(size));
  libusb_close(handle);
  if (n < 0) return -1;
  text[std::min(size_t(n), size - 1)] = '\0';
  return n > 0 ? 1 : 0;
}

int ft2232_get_handle(libusb_device_handle **handle_out, libusb_context **context_out, int interface,
                      const char *serial, int *claimed) {
  // Each channel gets a library context of its own, so the streaming context
  // never services the configuration channel.
  if (libusb_init(context_out) != 0) {
    say_line("No FT2232 found");
    return -1;
  }
  libusb_context *context = *context_out;
  libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, libusb_log_info);

  libusb_device **list = nullptr;
  ssize_t count = libusb_get_device_list(context, &list);
  // A failed enumeration hands back no list at all: nothing to scan or free.
  if (count < 0) {
    say_line("No FT2232 found");
    return -1;
  }

  libusb_device *bridge =
      serial != nullptr ? bridge_with_serial(list, count, serial) : first_bridge(list, count);
  if (bridge == nullptr) {
    if (serial != nullptr)
      say("No FT2232 with serial %s found\n", shown(serial).c_str());
    else
      say_line("No FT2232 found");
    libusb_free_device_list(list, 1);
    return -1;
  }
  say_line("Found a FT2232");
  if (serial == nullptr) tell_other_bridges(list, count, bridge);

  libusb_device_handle *handle = nullptr;
  if (libusb_open(bridge, &handle) != 0) {
    say_perror("Libusb open");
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
        say_perror("Error detaching kernel driver");
        return result;
      }
    }
  }

  const int claim = libusb_claim_interface(handle, interface);
  if (claim != 0) say_perror("claim");
  if (claimed != nullptr) *claimed = claim;
  return 0;
}

int ft2232_set_syncfifo(libusb_device_handle *handle, int *refused) {
  const int result = set_mode(handle, port_a, mode_syncfifo, 0x00);
  if (refused != nullptr) *refused = result;
  return 0;
}

int ft2232_set_bitbang_a(libusb_device_handle *handle, int port, int mask, int *refused) {
  const int result = set_mode(handle, port, mode_bitbang_async, mask);
  if (refused != nullptr) *refused = result;
  return 0;
}

int ft2232_set_bitbang_s(libusb_device_handle *handle, int port, int mask) {
  set_mode(handle, port, mode_bitbang_sync, mask);
  return 0;
}

int ft2232_find(ft2232_found *out, int max) {
  libusb_context *context = nullptr;
  if (libusb_init(&context) != 0) return -1;
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) {
    libusb_exit(context);
    return -1;
  }
  int found = 0;
  for (ssize_t i = 0; i < count; i++) {
    if (!ft2232_is_bridge(list[i])) continue;
    if (found < max) {
      ft2232_found &f = out[found];
      f = ft2232_found{};
      f.bus = libusb_get_bus_number(list[i]);
      f.address = libusb_get_device_address(list[i]);
      f.serial_state = ft2232_read_serial(list[i], f.serial, sizeof f.serial);
      if (f.serial_state != 1) f.serial[0] = '\0';
    }
    found++;
  }
  libusb_free_device_list(list, 1);
  libusb_exit(context);
  return found;
}
