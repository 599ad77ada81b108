// The emulated receiver one level below libusb: a umockdev testbed that shows
// the FT2232 bridge in sysfs and /dev/bus/usb, and serves the usbfs ioctls the
// real libusb-1.0 issues on its device node from the emulator's bridge and
// FPGA model. A program run with libumockdev-preload and UMOCKDEV_DIR set to
// root() (umockdev-wrapper does the preload) finds the bridge, claims it,
// configures the FPGA and streams frames through its own, unchanged libusb.
//
// One testbed per process at a time (umockdev sets UMOCKDEV_DIR in the
// environment of the process that makes it). The ioctl handler runs in
// umockdev's worker thread; exchange() may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rxemu::usbfs {

struct testbed_options {
  bool bridge_present = true;  // else the bus holds only its root hub
  int busy_interface = -1;     // held by another program: claims of it fail with EBUSY
  double sample_rate = 2048;   // complex samples per second per channel
  bool configured = false;     // the FPGA starts configured
  // Open the testbed to every user, for a client run under another uid.
  bool world_access = false;
};

struct control_record {
  uint8_t type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

// What went over the emulated wire since the testbed started.
struct exchange {
  int opens = 0;                    // device-node opens (usbfs clients)
  std::vector<int> claims;          // interfaces claimed, in order
  int claims_refused = 0;           // CLAIMINTERFACE answered EBUSY
  std::vector<control_record> controls;
  std::vector<int> config_transfers;  // lengths of the bulk OUT URBs to 0x04
  uint64_t config_bytes = 0;          // bytes that reached port B
  std::vector<std::vector<uint8_t>> commands;  // bulk OUT payloads to 0x02
  uint64_t in_submitted = 0;   // URBs submitted on 0x81
  int in_pending_max = 0;      // most 0x81 URBs pending at one time
  uint64_t in_filled = 0;      // 0x81 URBs completed with a packet
  uint64_t in_discarded = 0;   // URBs the client discarded (its time-outs)
  std::vector<unsigned long> unknown_requests;  // ioctls answered ENOTTY
  // The receiver's view.
  bool configured = false;
  bool config_attempted = false;
  bool config_accepted = false;
  std::string config_reason;
  uint64_t config_image_bytes = 0;
  uint32_t frames_sent = 0;
};

struct testbed;

// Builds the testbed (sysfs devices, device node, ioctl socket) and resets
// the model. nullptr with *error set on failure.
testbed *testbed_start(const testbed_options &options, std::string *error);
// Detaches the handler and removes the testbed's files.
void testbed_stop(testbed *bed);

// The directory to pass to the client as UMOCKDEV_DIR.
std::string testbed_root(const testbed *bed);
// The bridge's device node as the client names it.
const char *testbed_devnode();

exchange testbed_exchange(testbed *bed);

}  // namespace rxemu::usbfs
