// SPDX-License-Identifier: MIT
// The emulated bus and the receiver's FT2232 bridge: the devices listed, the
// handles opened on them, kernel drivers and claims of the two interfaces,
// the control requests (bit modes, latency timer), and the bytes the bridge
// takes on its OUT endpoints: tuning commands on channel A, the FPGA's
// configuration on channel B.
#include "fpga.h"
#include "fpga_hash.h"
#include "fpga_scene.h"
#include "model_state.h"
#include "receiver.h"
#include "xlog.h"

#include <libusb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace rxemu {

namespace {

// Answers USB calls from the shared state in the_model instead of hardware. build_bus fills the
// device table from the chosen faults and finds the receiver. model_open then hands out handle
// slots, while claims, kernel drivers and bit modes are kept per device in its bridge_state.
// Control requests set the modes that bridge_bulk_out checks before it passes bytes on:
// synchronous FIFO on channel A for commands, bit-bang on channel B for the configuration. A
// bit-bang session ends when B gets another mode or a handle that used B closes, and the
// configuration's result is logged then.
device_info ft2232(uint8_t address, const char *serial) {
  device_info d;
  d.vendor = bridge_vendor;
  d.product = bridge_product;
  d.release = bridge_release;
  d.address = address;
  d.port = uint8_t(address - 1);
  d.present = true;
  d.bridge = true;
  d.manufacturer = "FTDI";
  d.product_name = "Dual RS232-HS";
  d.serial = serial;
  return d;
}

// Leaves the bridge flag unset, so the calls below give such a device a single interface and
// answer its control requests with a pipe error.
device_info other(uint16_t vendor, uint16_t product, uint8_t address, const char *name) {
  device_info d;
  d.vendor = vendor;
  d.product = product;
  d.release = 0x0100;
  d.address = address;
  d.port = uint8_t(address - 1);
  d.present = true;
  d.manufacturer = "Other";
  d.product_name = name;
  return d;
}

// Anything not accepted is logged as "rejected", even when no configuration was attempted; the
// attempted field tells the two apart.
void log_config() {
  const config_report &r = fpga_last_config();
  log_line(
      "\"ev\":\"config\",\"attempted\":%s,\"accepted\":%s,\"result\":\"%s\",\"reason\":%s,\"bytes\":%llu,"
      "\"sha256\":\"%s\"",
      r.attempted ? "true" : "false", r.accepted ? "true" : "false", r.accepted ? "accepted" : "rejected",
      json_string(r.reason).c_str(), (unsigned long long)r.bytes, r.sha256.c_str());
}

}  // namespace

// Rebuilds the device list from scratch. Listing order matters, as the layouts differ in which
// bridge a program meets first; the serial strings are changed last, after the receiver has been
// found by its own.
void build_bus() {
  model_state &m = the_model;
  m.device_count = 0;
  auto add = [&](const device_info &d) { m.dev[size_t(m.device_count++)] = d; };
  switch (m.faults.bus) {
    case bus_layout::one_bridge:
      add(ft2232(5, "RX000001"));
      break;
    case bus_layout::no_bridge:
      break;
    case bus_layout::two_bridges:
      add(ft2232(5, "RX000001"));
      add(ft2232(6, "FT000002"));
      break;
    case bus_layout::other_first:
      add(other(0x046d, 0xc52b, 3, "USB Receiver"));
      add(ft2232(5, "RX000001"));
      break;
    case bus_layout::jtag_first:
      // A bare FT2232H (a JTAG adapter, say) enumerated before the receiver's.
      add(ft2232(4, "FT000002"));
      add(ft2232(5, "RX000001"));
      break;
  }
  // Added in every layout, so the list is never empty, even without a bridge.
  add(other(0x1d6b, 0x0002, 1, "EHCI Host Controller"));
  // Stays -1 when no bridge carries the receiver's serial; no device index equals it, so the
  // receiver's special cases below then never apply.
  m.receiver = -1;
  for (int i = 0; i < m.device_count; i++) {
    // A fresh state drops earlier claims and modes; the kernel driver flags and the latency must
    // therefore be set after it.
    m.bridges[size_t(i)] = bridge_state{};
    m.bridges[size_t(i)].kernel_driver = m.faults.kernel_driver;
    if (m.set.latency_ms > 0) m.bridges[size_t(i)].latency = m.set.latency_ms * 1e-3;
    // The receiver sits behind its own bridge, wherever the bus lists it.
    if (m.dev[size_t(i)].bridge && m.receiver < 0 && strcmp(m.dev[size_t(i)].serial, "RX000001") == 0) {
      m.receiver = i;
      m.dev[size_t(i)].receiver = true;
    }
  }
  // Bridges whose EEPROM holds no serial (blank, or never programmed): the
  // receiver stays where it is, but nothing tells the bridges apart.
  if (m.faults.no_serial)
    for (int i = 0; i < m.device_count; i++)
      if (m.dev[size_t(i)].bridge) m.dev[size_t(i)].serial = "";
  // An EEPROM written by another tool: the strings of the bridges other than
  // the receiver's hold control characters (libusb's ASCII read hands each
  // UTF-16 unit below 0x100 on as its byte).
  if (m.faults.odd_strings)
    for (int i = 0; i < m.device_count; i++)
      if (m.dev[size_t(i)].bridge && !m.dev[size_t(i)].receiver) {
        // A serial already blanked by the fault above stays blank, so the two faults can be
        // combined.
        if (*m.dev[size_t(i)].serial != '\0') m.dev[size_t(i)].serial = "FT\x1b[31m02";
        m.dev[size_t(i)].manufacturer = "FTDI\r\n";
        m.dev[size_t(i)].product_name = "JTAG\x1b]0;x\x07\x7f";
      }
}

// The range is checked before the slot is read, so a negative or too large handle is refused
// without touching the table.
bool handle_ok(int h) { return h >= 0 && h < max_handles && the_model.handles[size_t(h)].open; }

// Expects a valid device index; callers take it from an open handle's slot.
bool device_gone(int dev) { return !the_model.dev[size_t(dev)].present; }

// Does nothing without a session, so a mode change and a later close cannot log the same
// configuration twice. The configuration has to end before log_config reads the last report, and
// the running state is updated after both.
void end_port_b_session(double t) {
  model_state &m = the_model;
  if (!m.port_b_session) return;
  m.port_b_session = false;
  fpga_config_end();
  log_config();
  update_running(t);
}

int model_device_count() { return the_model.device_count; }

const device_info &model_device(int index) { return the_model.dev[size_t(index)]; }

// Takes the lowest free slot, so a closed handle's number is given out again. On failure
// *handle_out is left alone and the log shows handle -1. An absent device is reported ahead of a
// refused open.
int model_open(int device, int *handle_out) {
  model_state &m = the_model;
  model_advance(model_now());
  const device_info &d = m.dev[size_t(device)];
  int result = 0;
  int slot = -1;
  if (!d.present) {
    result = LIBUSB_ERROR_NO_DEVICE;
  } else if (m.faults.open_refused) {
    result = LIBUSB_ERROR_ACCESS;
  } else {
    for (int i = 0; i < max_handles && slot < 0; i++)
      if (!m.handles[size_t(i)].open) slot = i;
    if (slot < 0) result = LIBUSB_ERROR_NO_MEM;
  }
  if (result == 0) {
    // The last field starts false: the handle has not used channel B yet, so closing it now would
    // not end another handle's session.
    m.handles[size_t(slot)] = handle_slot{true, device, false};
    *handle_out = slot;
  }
  log_line("\"ev\":\"open\",\"bus\":%d,\"address\":%d,\"vid\":%d,\"pid\":%d,\"handle\":%d,\"result\":%d",
           d.bus, d.address, d.vendor, d.product, slot, result);
  return result;
}

// Frees the handle's claims but does not bind the kernel driver again. An invalid or already
// closed handle is ignored.
void model_close(int h) {
  model_state &m = the_model;
  if (!handle_ok(h)) return;
  double t = model_now();
  model_advance(t);
  handle_slot &hs = m.handles[size_t(h)];
  bridge_state &b = m.bridges[size_t(hs.device)];
  // Owners are stored as handle + 1, so that 0 can mean unclaimed; handle 0 appears here as 1.
  for (int &owner : b.claimed_by)
    if (owner == h + 1) owner = 0;
  log_line("\"ev\":\"close\",\"handle\":%d", h);
  // Only a handle that claimed interface 1 or set channel B's mode ends the session; closing one
  // that worked on channel A alone leaves a configuration in progress.
  if (hs.device == m.receiver && hs.used_port_b) end_port_b_session(t);
  hs.open = false;
}

int model_handle_device(int h) { return handle_ok(h) ? the_model.handles[size_t(h)].device : -1; }

// Returns 1 or 0 for bound or not, or a negative libusb error. The interface is checked against
// the device's own count (two on a bridge, one otherwise) before it indexes the flags.
int model_kernel_driver_active(int h, int iface) {
  model_state &m = the_model;
  if (!handle_ok(h)) return LIBUSB_ERROR_INVALID_PARAM;
  int dev = m.handles[size_t(h)].device;
  if (device_gone(dev)) return LIBUSB_ERROR_NO_DEVICE;
  if (iface < 0 || iface > (m.dev[size_t(dev)].bridge ? 1 : 0)) return LIBUSB_ERROR_NOT_FOUND;
  return m.bridges[size_t(dev)].kernel_driver[size_t(iface)] ? 1 : 0;
}

// Detaching where no driver is bound gives "not found". When the fault makes it fail, the driver
// stays bound and a later claim of that interface comes back busy.
int model_detach_kernel_driver(int h, int iface) {
  model_state &m = the_model;
  int active = model_kernel_driver_active(h, iface);
  int result = 0;
  if (active < 0)
    result = active;
  else if (active == 0)
    result = LIBUSB_ERROR_NOT_FOUND;
  else if (m.faults.detach_fail)
    result = LIBUSB_ERROR_OTHER;
  else
    m.bridges[size_t(m.handles[size_t(h)].device)].kernel_driver[size_t(iface)] = false;
  log_line("\"ev\":\"detach\",\"iface\":%d,\"result\":%d", iface, result);
  return result;
}

// An interface claimed by any handle, the caller's own included, is busy here: it must be released
// before the driver can return.
int model_attach_kernel_driver(int h, int iface) {
  model_state &m = the_model;
  int active = model_kernel_driver_active(h, iface);
  if (active < 0) return active;
  if (active == 1) return LIBUSB_ERROR_BUSY;
  bridge_state &b = m.bridges[size_t(m.handles[size_t(h)].device)];
  if (b.claimed_by[size_t(iface)] != 0) return LIBUSB_ERROR_BUSY;
  b.kernel_driver[size_t(iface)] = true;
  return 0;
}

// Claiming again with the same handle succeeds. The order of the tests matters: the interface
// number is checked before it indexes the fault, driver and claim arrays.
int model_claim(int h, int iface) {
  model_state &m = the_model;
  int result = 0;
  if (!handle_ok(h)) return LIBUSB_ERROR_INVALID_PARAM;
  handle_slot &hs = m.handles[size_t(h)];
  bridge_state &b = m.bridges[size_t(hs.device)];
  if (device_gone(hs.device))
    result = LIBUSB_ERROR_NO_DEVICE;
  else if (iface < 0 || iface > (m.dev[size_t(hs.device)].bridge ? 1 : 0))
    result = LIBUSB_ERROR_NOT_FOUND;
  else if (m.faults.claim_busy[size_t(iface)] || b.kernel_driver[size_t(iface)] ||
           (b.claimed_by[size_t(iface)] != 0 && b.claimed_by[size_t(iface)] != h + 1))
    result = LIBUSB_ERROR_BUSY;  // a fault, a bound driver, or another handle holds it
  if (result == 0) {
    b.claimed_by[size_t(iface)] = h + 1;
    // Remembered even after a release, so that closing the handle still ends the session on
    // channel B.
    if (iface == 1) hs.used_port_b = true;
  }
  log_line("\"ev\":\"claim\",\"iface\":%d,\"handle\":%d,\"result\":%d", iface, h, result);
  return result;
}

int model_interface_of(uint8_t endpoint) {
  switch (endpoint) {
    case ep_stream:
    case ep_command:
      return 0;
    case ep_b_in:
    case ep_config:
      return 1;
    default:
      return -1;
  }
}

// Claims an endpoint's interface on first use. An interface the handle already holds returns at
// once, with no further log line; other devices and unknown endpoints need no claim and give 0.
int model_claim_for_use(int h, uint8_t endpoint) {
  model_state &m = the_model;
  if (!handle_ok(h)) return LIBUSB_ERROR_INVALID_PARAM;
  int dev = m.handles[size_t(h)].device;
  int iface = model_interface_of(endpoint);
  if (!m.dev[size_t(dev)].bridge || iface < 0) return 0;
  if (m.bridges[size_t(dev)].claimed_by[size_t(iface)] == h + 1) return 0;
  return model_claim(h, iface);
}

// Only the owner can release. On a device that has gone the claim is still dropped, though the
// call reports the missing device. A running channel B session is not ended here.
int model_release(int h, int iface) {
  model_state &m = the_model;
  if (!handle_ok(h)) return LIBUSB_ERROR_INVALID_PARAM;
  handle_slot &hs = m.handles[size_t(h)];
  if (iface < 0 || iface > 1) return LIBUSB_ERROR_NOT_FOUND;
  bridge_state &b = m.bridges[size_t(hs.device)];
  if (b.claimed_by[size_t(iface)] != h + 1) return LIBUSB_ERROR_NOT_FOUND;
  b.claimed_by[size_t(iface)] = 0;
  return device_gone(hs.device) ? LIBUSB_ERROR_NO_DEVICE : 0;
}

// Returns the byte count or a negative libusb error; a request that no branch handles keeps the
// initial pipe error. Each request on an open handle is recorded and logged, failed ones too.
int model_control(int h, uint8_t type, uint8_t request, uint16_t value, uint16_t index, unsigned char *data,
                  uint16_t length, unsigned int timeout_ms) {
  model_state &m = the_model;
  if (!handle_ok(h)) return LIBUSB_ERROR_INVALID_PARAM;
  double t = model_now();
  model_advance(t);
  handle_slot &hs = m.handles[size_t(h)];
  const device_info &d = m.dev[size_t(hs.device)];
  bridge_state &b = m.bridges[size_t(hs.device)];
  int result = LIBUSB_ERROR_PIPE;
  // The low byte of index selects the channel, 1 for A and 2 for B; the per-channel arrays are
  // therefore indexed with port - 1.
  int port = index & 0xFF;
  bool bitmode = type == vendor_out && request == request_set_bitmode;
  if (device_gone(hs.device)) {
    result = LIBUSB_ERROR_NO_DEVICE;
  } else if (!d.bridge) {
    result = LIBUSB_ERROR_PIPE;
  } else if (bitmode) {
    if (m.faults.bitmode_fail) {
      result = LIBUSB_ERROR_IO;
    } else if (port == 1 || port == 2) {
      // The high byte of value is the mode, the low byte the pin mask: 0x40FF gives mode 0x40 and
      // mask 0xFF.
      uint8_t mode = uint8_t(value >> 8);
      b.mode[size_t(port - 1)] = mode;
      b.mask[size_t(port - 1)] = uint8_t(value & 0xFF);
      result = 0;
      if (port == 2) hs.used_port_b = true;
      if (hs.device == m.receiver && port == 2) {
        // Setting bit-bang again during a session continues it; any other mode ends it and so logs
        // the configuration's result.
        if (mode == mode_bitbang)
          m.port_b_session = true;
        else
          end_port_b_session(t);
      }
      if (hs.device == m.receiver) update_running(t);
      // A mode change starts the port's latency timer again.
      if (hs.device == m.receiver && port == 1)
        restart_latency_timer(t);
      else
        b.status_next[size_t(port - 1)] = std::max(b.status_next[size_t(port - 1)], t + b.latency);
    }
  } else if (type == vendor_out) {
    // The other FTDI vendor requests (reset, flow control, baud rate, latency
    // timer...) are taken; the latency timer shapes the short packets.
    if (request == request_set_latency) b.latency = std::max(1, value & 0xFF) * 1e-3;
    result = length;
  } else if (type == vendor_in && data != nullptr) {
    if (request == request_get_latency && length >= 1) {
      // Rounded, not truncated: the latency is held in seconds, where a whole number of
      // milliseconds may come out slightly low.
      data[0] = uint8_t(std::lround(b.latency * 1e3));
      result = 1;
    } else if (request == request_read_pins && length >= 1) {
      data[0] = 0;  // pins read back low
      result = 1;
    }
  }
  // Stored after the branches above, so the record carries the final result.
  m.controls.push_back(control_record{t, type, request, value, index, length, timeout_ms, result});
  if (bitmode)
    log_line(
        "\"ev\":\"control\",\"type\":%d,\"request\":%d,\"value\":%d,\"index\":%d,\"length\":%d,"
        "\"timeout\":%u,\"result\":%d,\"port\":%d,\"mode\":%d,\"mask\":%d",
        type, request, value, index, length, timeout_ms, result, port, value >> 8, value & 0xFF);
  else
    log_line(
        "\"ev\":\"control\",\"type\":%d,\"request\":%d,\"value\":%d,\"index\":%d,\"length\":%d,"
        "\"timeout\":%u,\"result\":%d",
        type, request, value, index, length, timeout_ms, result);
  return result;
}

// Returns the transfer's duration in seconds and sets u->actual; u->status is touched only on a
// timeout. Bytes sent while the channel is in the wrong mode still count as sent, but do not reach
// the FPGA; only "passed" in the log shows it.
double bridge_bulk_out(urb *u) {
  model_state &m = the_model;
  bool receiver = u->device == m.receiver;
  bridge_state &b = m.bridges[size_t(u->device)];
  // Whole packets are charged: one byte more than a full packet takes two packet times, and an
  // empty transfer still takes one.
  double duration = std::ceil(std::max(1, u->length) / double(packet_bytes)) * packet_time;
  int sent = u->length;
  int result = 0;
  int iface = model_interface_of(u->endpoint);
  bool passed = false;
  if (receiver && u->endpoint == ep_command) {
    passed = b.mode[0] == mode_sync_fifo;
    if (passed) fpga_command(u->buffer, size_t(u->length));
    // Counts commands that were not passed as well.
    m.totals.commands++;
  } else if (receiver && u->endpoint == ep_config) {
    double rate = m.faults.config_rate > 0 ? m.faults.config_rate : default_portb_rate;
    // Here the byte rate sets the time, not the packets. At 1000 bytes/s, 2000 bytes need 2 s;
    // with a 500 ms timeout the transfer is cut to 0.5 s and 500 bytes. A timeout of 0 means no
    // limit.
    duration = u->length / rate;
    if (u->timeout_ms != 0 && duration > u->timeout_ms * 1e-3) {
      duration = u->timeout_ms * 1e-3;
      sent = std::min(u->length, int(std::floor(rate * duration)));
      u->status = LIBUSB_TRANSFER_TIMED_OUT;
      result = LIBUSB_ERROR_TIMEOUT;
    }
    passed = b.mode[1] == mode_bitbang && m.port_b_session;
    if (passed) {
      // Only the bytes sent before a timeout go in, with the pin mask from the last mode request.
      fpga_portb_write(u->buffer, size_t(sent), b.mask[1]);
      m.totals.config_bytes += uint64_t(sent);
    }
  }
  u->actual = sent;
  // Short transfers are logged in full as hex, longer ones as a hash. Both cover the whole buffer,
  // even when a timeout cut the transfer; "sent" gives the part that went out.
  if (u->length <= 64)
    log_line(
        "\"ev\":\"bulk_out\",\"iface\":%d,\"ep\":%d,\"length\":%d,\"data\":\"%s\",\"timeout\":%u,"
        "\"result\":%d,\"sent\":%d,\"passed\":%s",
        iface, u->endpoint, u->length, hex_bytes(u->buffer, size_t(u->length)).c_str(), u->timeout_ms, result,
        sent, passed ? "true" : "false");
  else
    log_line(
        "\"ev\":\"bulk_out\",\"iface\":%d,\"ep\":%d,\"length\":%d,\"sha256\":\"%s\",\"timeout\":%u,"
        "\"result\":%d,\"sent\":%d,\"passed\":%s",
        iface, u->endpoint, u->length, sha256_hex(u->buffer, size_t(u->length)).c_str(), u->timeout_ms,
        result, sent, passed ? "true" : "false");
  if (receiver && u->endpoint == ep_command && u->length == 4 && u->buffer[0] == opcode_tune) {
    // The three bytes after the opcode, highest first: 01 02 03 give 0x010203, or 66051.
    uint32_t word = uint32_t(u->buffer[1]) << 16 | uint32_t(u->buffer[2]) << 8 | u->buffer[3];
    log_line("\"ev\":\"tune\",\"word\":%u,\"freq_hz\":%.6f,\"passed\":%s", word, tuning_centre_hz(word),
             passed ? "true" : "false");
  }
  return duration;
}

}  // namespace rxemu
