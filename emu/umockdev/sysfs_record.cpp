// SPDX-License-Identifier: MIT
// The emulated bus as umockdev shows it in sysfs: each device's record (path,
// properties, attributes) and its descriptor bytes. Pure data from the
// model's device list; the usbfs handling is in usbfs_testbed.cpp.
#include "sysfs_record.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "model.h"
#include "receiver.h"

namespace rxemu::usbfs {

namespace {

// Builds the text record from which umockdev creates one emulated USB device. sysfs_record writes
// the path, properties and text attributes, then appends the output of descriptors as one
// hexadecimal line. That output is a device descriptor followed by a single configuration, with
// the shape chosen by whether the device is a bridge, a root hub or anything else. Nothing is kept
// between calls, so records can be made in any order and joined.
std::string hex(const std::vector<uint8_t> &bytes) {
  std::string s;
  char b[3];
  for (uint8_t x : bytes) {
    std::snprintf(b, sizeof b, "%02X", x);
    s += b;
  }
  return s;
}

// USB descriptors carry 16-bit fields low byte first: 0x1d6b goes out as 6B 1D.
void put16(std::vector<uint8_t> &v, uint16_t x) {
  v.push_back(uint8_t(x & 0xFF));
  v.push_back(uint8_t(x >> 8));
}

void device_descriptor(std::vector<uint8_t> &v, const device_info &d, uint8_t cls, uint8_t protocol) {
  v.insert(v.end(), {18, 1, 0x00, 0x02, cls, 0, protocol, 64});
  put16(v, d.vendor);
  put16(v, d.product);
  put16(v, d.release);
  // The 8 bytes above, three 16-bit fields and these 4 make the declared 18. String index 0 means
  // no serial number, matching the serial attribute that sysfs_record leaves out.
  v.insert(v.end(), {1, 2, uint8_t(*d.serial ? 3 : 0), 1});
}

void endpoint(std::vector<uint8_t> &v, uint8_t address, uint8_t attributes, uint16_t size, uint8_t interval) {
  v.insert(v.end(), {7, 5, address, attributes});
  put16(v, size);
  v.push_back(interval);
}

// The descriptors as sysfs gives them: device, then the active configuration.
std::vector<uint8_t> descriptors(const device_info &d) {
  std::vector<uint8_t> v;
  if (d.bridge) {
    // FT2232H: interface 0 (channel A) bulk IN and OUT, interface 1 (channel
    // B) bulk IN and OUT, 512-byte packets.
    device_descriptor(v, d, 0, 0);
    // The total length must match what follows: 9 + 2 x (9 + 7 + 7) = 55. Adding an endpoint means
    // raising it by 7.
    v.insert(v.end(), {9, 2, 55, 0, 2, 1, 0, 0x80, 0xFA});
    v.insert(v.end(), {9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 2});
    endpoint(v, ep_stream, 2, packet_bytes, 0);
    endpoint(v, ep_command, 2, packet_bytes, 0);
    v.insert(v.end(), {9, 4, 1, 0, 2, 0xFF, 0xFF, 0xFF, 2});
    endpoint(v, ep_b_in, 2, packet_bytes, 0);
    endpoint(v, ep_config, 2, packet_bytes, 0);
  } else if (d.vendor == 0x1d6b) {
    device_descriptor(v, d, 9, 1);  // a root hub
    v.insert(v.end(), {9, 2, 25, 0, 1, 1, 0, 0xE0, 0});
    v.insert(v.end(), {9, 4, 0, 0, 1, 9, 0, 0, 0});
    // Attribute 3 is an interrupt endpoint; with it the total is 9 + 9 + 7 = 25.
    endpoint(v, 0x81, 3, 4, 12);
  } else {
    device_descriptor(v, d, 0, 0);
    v.insert(v.end(), {9, 2, 18, 0, 1, 1, 0, 0x80, 0x32});
    v.insert(v.end(), {9, 4, 0, 0, 0, 0xFF, 0, 0, 0});
  }
  return v;
}

}  // namespace

// The front end compares this string with the node a client opened, so the zero padding matters.
std::string device_node(const device_info &d) {
  char b[64];
  std::snprintf(b, sizeof b, "/dev/bus/usb/%03d/%03d", d.bus, d.address);
  return b;
}

std::string sysfs_record(const device_info &d) {
  bool hub = d.vendor == 0x1d6b && d.port == 0;
  char path[128];
  if (hub)
    std::snprintf(path, sizeof path, "/devices/pci0000:00/0000:00:14.0/usb%d", d.bus);
  else
    std::snprintf(path, sizeof path, "/devices/pci0000:00/0000:00:14.0/usb%d/%d-%d", d.bus, d.bus, d.port);
  std::string node = device_node(d);
  char b[1024];
  // Each bus spans 128 minors: bus 2, address 3 gives 128 + 2 = 130.
  int minor = (d.bus - 1) * 128 + d.address - 1;
  // The N line takes the node without its leading "/dev/", hence the + 5. In attribute values the
  // doubled backslash leaves a literal \n for umockdev to decode; the real newline ends the record
  // line.
  std::snprintf(b, sizeof b,
                "P: %s\nN: %s\nE: DEVNAME=%s\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                "E: PRODUCT=%x/%x/%x\nE: BUSNUM=%03d\nE: DEVNUM=%03d\nE: MAJOR=189\nE: MINOR=%d\n"
                "E: SUBSYSTEM=usb\n"
                "A: busnum=%d\\n\nA: devnum=%d\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
                "A: bNumInterfaces=%2d\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\n"
                "A: manufacturer=%s\\n\nA: product=%s\\n\nA: dev=189:%d\\n\n",
                path, node.c_str() + 5, node.c_str(), d.vendor, d.product, d.release, d.bus, d.address, minor,
                d.bus, d.address, d.bridge ? 2 : 1, d.vendor, d.product, d.manufacturer, d.product_name,
                minor);
  std::string s = b;
  if (*d.serial) s += std::string("A: serial=") + d.serial + "\\n\n";
  // The blank line ends this device's record, so the next can follow directly.
  s += "H: descriptors=" + hex(descriptors(d)) + "\n\n";
  return s;
}

}  // namespace rxemu::usbfs
