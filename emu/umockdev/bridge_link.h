// The emulated bridge as the usbfs front end reaches it: requests on endpoint
// 0, bulk OUT payloads, and the bulk IN packets the bridge has ready for the
// host at a given moment. The front end turns usbfs URBs into these calls and
// back; what the bridge and the receiver do with them lives behind this line.
//
// Called from one thread only (umockdev's worker thread).
#pragma once

#include <cstdint>
#include <string>

namespace rxemu::usbfs {

struct link_settings {
  double sample_rate = 2048;  // complex samples per second per channel
  bool configured = false;    // the FPGA starts configured
};

// Power-on state of bridge and receiver.
void link_reset(const link_settings &settings);

// A request on the control endpoint. `data` holds `length` bytes: the data
// stage for an OUT request, room for the answer for an IN request. Returns the
// data-stage length, or -EPIPE when the bridge stalls the request.
int link_control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                 uint16_t length);

// A bulk OUT payload; returns the bytes the bridge took.
int link_bulk_out(uint8_t endpoint, const uint8_t *data, int length);

// When the next bulk IN packet of `endpoint` is complete, in microseconds of
// CLOCK_MONOTONIC (it may lie in the past); -1 while none will come (the
// receiver is silent, or the channel is not in a streaming mode).
int64_t link_in_due(uint8_t endpoint);

// Takes that packet into `buffer` (at most `capacity` bytes) and returns its
// length, the bridge's two status bytes included.
int link_in_take(uint8_t endpoint, uint8_t *buffer, int capacity);

// The handle that held `interface` is gone (released or closed).
void link_channel_closed(int interface);

// What the receiver made of the configuration stream so far.
struct link_report {
  bool configured = false;
  bool config_attempted = false;
  bool config_accepted = false;
  std::string config_reason;
  uint64_t config_bytes = 0;  // decoded image bytes
  uint32_t frames_sent = 0;   // frames put on the wire on channel A
};
link_report link_state();

}  // namespace rxemu::usbfs
