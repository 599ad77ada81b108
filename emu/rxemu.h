// SPDX-License-Identifier: MIT
// The receiver emulator's own interface, for tests that drive the program's
// USB code against it: restart the model with new settings within one
// process, and read back what went over the emulated wire.
//
// The program itself never includes this: it sees only libusb.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rxemu {

// What the environment sets at the first libusb_init (RXEMU_SAMPLE_RATE,
// RXEMU_UNPACED, RXEMU_CONFIGURED, RXEMU_FAULTS, RXEMU_LOG).
struct settings {
  double sample_rate = 1e6;  // complex samples per second per channel
  bool unpaced = false;      // packets due as soon as the host can take them
  bool configured = false;   // FPGA starts configured
  std::string faults;        // the RXEMU_FAULTS syntax, see emu/README.md
  std::string log_path;      // exchange log file; empty: kept in memory only
  std::string replay_path;   // a capture to send on channel A in place of the scene
  bool replay_loop = false;  // the capture again and again, not once
  std::string scene;         // "tones" (or empty): the scene; "burst": the scene and one burst;
                      // "calibration": one carrier through a splitter; "pair": two transmitters in one bin
  // The bridge's latency timer, ms (1 to 255): a FIFO that holds less than a
  // packet sends what it has once it has waited this long, and an empty one a
  // packet of the two status bytes alone. 0: no status-only packets (the
  // FIFO's tail still goes after 16 ms), so a silent channel times out.
  int latency_ms = 16;
  // The kernel's usbfs memory limit (usbfs_memory_mb), MiB: what usbfs
  // counts of the transfers submitted and not yet taken back (their buffers
  // and the kernel's own records) may not exceed it. 0: no limit.
  int usbfs_memory_mb = 16;
};

// The settings the environment gives.
settings settings_from_env();

// Restarts the whole model (bus, bridge, FPGA, clock, counters, log record)
// with these settings. Every context, handle and transfer of the previous run
// becomes invalid and must not be used again. False for a fault list that
// cannot be read, with the reason in *error; the model then keeps running
// with no faults.
bool reset(const settings &s, std::string *error = nullptr);
// The same with default settings and the given fault list (may be null).
bool reset(const char *faults = nullptr);

// Model time: seconds since the model started.
double clock();

// Totals since the model started.
struct stats {
  uint64_t packets = 0;          // bulk IN packets delivered to the host
  uint64_t bytes = 0;            // bytes delivered, status bytes included
  uint64_t frames_produced = 0;  // frames the receiver made (counter advances)
  uint64_t frames_sent = 0;      // frames written into the bridge FIFO
  uint64_t frames_dropped = 0;   // frames lost whole because the FIFO was full
  uint64_t submissions = 0;      // every libusb_submit_transfer accepted
  uint64_t resubmissions = 0;    // submissions of a transfer submitted before
  uint64_t timeouts = 0;         // transfers completed with a time-out
  uint64_t status_only = 0;      // packets of the status bytes alone (the latency timer, empty FIFO)
  uint64_t refused_memory = 0;   // submissions refused over the usbfs memory limit
  uint64_t config_bytes = 0;     // bytes passed to the FPGA through port B
  uint64_t commands = 0;         // bulk OUT writes to endpoint 0x02
};
stats current_stats();

// One control request as the bridge received it.
struct control_record {
  double t = 0;
  uint8_t type = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
  unsigned int timeout = 0;
  int result = 0;
};
const std::vector<control_record> &controls();

// The current bit mode (high byte of wValue of the last set-bit-mode request)
// of a port of the receiver's bridge: 1 = channel A, 2 = channel B.
int port_mode(int port);

// The lines of the exchange log so far (JSON objects, see emu/README.md), all
// of them or those of one event. The record holds the first 100000 lines.
std::vector<std::string> exchange();
std::vector<std::string> exchange(const char *ev);

// Writes the log buffer to the log file now.
void flush_log();

}  // namespace rxemu
