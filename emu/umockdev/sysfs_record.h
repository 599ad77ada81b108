// SPDX-License-Identifier: MIT
// The emulated bus as umockdev shows it in sysfs (sysfs_record.cpp).
#pragma once

#include <string>

#include "model.h"

namespace rxemu::usbfs {

// The device's node, /dev/bus/usb/BBB/DDD.
std::string device_node(const device_info &d);
// One device in umockdev's record format, its descriptors included. Attribute
// values end in a newline, as the kernel's do (libusb warns otherwise).
std::string sysfs_record(const device_info &d);

}  // namespace rxemu::usbfs
