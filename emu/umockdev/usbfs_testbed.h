// SPDX-License-Identifier: MIT
// The emulated receiver one level below libusb: a umockdev testbed that shows
// the emulator's bus (model.h) in sysfs and /dev/bus/usb, and serves the usbfs
// ioctls the real libusb-1.0 issues on the device nodes from the same bridge
// and FPGA model that the libusb-named front end serves. A program run with
// libumockdev-preload and UMOCKDEV_DIR set to root() (umockdev-wrapper does
// the preload) finds the bridge, claims it, configures the FPGA and streams
// frames through its own, unchanged libusb.
//
// One testbed per process at a time: umockdev sets UMOCKDEV_DIR in the
// environment of the process that makes it, and the model is process-wide.
// The ioctl handler runs in umockdev's worker thread; testbed_exchange() may
// be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fpga.h"
#include "rxemu.h"

namespace rxemu::usbfs {

struct testbed_options {
  // The model's settings: sample rate, faults in the RXEMU_FAULTS syntax
  // (bus layouts, claimbusy, kdriver, timeouts, unplug, ...), FPGA configured
  // from the start, exchange log file. umockdev moves a few thousand URBs a
  // second: keep the sample rate at a few frames per second (512 samples each).
  settings model;
  // Open the testbed to every user, for a client run under another uid.
  bool world_access = false;
};

// What went over the emulated wire since the testbed started: the usbfs side
// as seen here, the model's side as the model recorded it.
struct exchange {
  int opens = 0;                                // device-node opens (usbfs clients)
  std::vector<int> claims;                      // interfaces claimed, in order
  int claims_refused = 0;                       // CLAIMINTERFACE answered EBUSY
  std::vector<int> config_transfers;            // lengths of the bulk OUT URBs to 0x04
  std::vector<std::vector<uint8_t>> commands;   // bulk OUT payloads to 0x02
  uint64_t in_submitted = 0;                    // URBs submitted on 0x81
  int in_transfers = 0;                         // distinct transfers (client buffers) among them
  int in_pending_max = 0;                       // most 0x81 URBs pending at one time
  uint64_t in_filled = 0;                       // 0x81 URBs reaped with data
  uint64_t in_status_only = 0;                  // 0x81 URBs reaped with the status bytes alone
  uint64_t in_discarded = 0;                    // URBs the client discarded (its time-outs)
  std::vector<unsigned long> unknown_requests;  // ioctls answered ENOTTY

  std::vector<control_record> controls;  // the model's record of control requests
  stats model;                           // the model's totals
  bool configured = false;               // the FPGA's state now
  config_report config;                  // its last configuration attempt
  std::vector<std::string> log;          // the model's exchange log lines
};

struct testbed;

// Resets the model with the options' settings and builds the testbed (sysfs
// devices, device nodes, ioctl sockets). nullptr with *error set on failure.
testbed *testbed_start(const testbed_options &options, std::string *error);
// Detaches the handlers and removes the testbed's files.
void testbed_stop(testbed *t);

// The directory to pass to the client as UMOCKDEV_DIR.
std::string testbed_root(const testbed *t);

exchange testbed_exchange(testbed *t);

}  // namespace rxemu::usbfs
