// SPDX-License-Identifier: MIT
// The model behind the emulated bus: the USB devices, the FT2232 bridge of the
// receiver (interfaces, kernel drivers, bit modes, FIFO, channel B drain), the
// gate to the FPGA model, the timing of the bus and the injected faults.
//
// Nothing here knows libusb's structures. A front end (emu/libusb.cpp, the
// functions with libusb names) turns its calls into these; a second front end
// can serve the same model through another interface. Results are libusb
// error codes (0 or negative), since every front end maps from those.
//
// Time is in seconds since the model started (see rxemu::clock()); the model
// never reads a clock or sleeps by itself: the front end tells it the time in
// advance() and sleeps until next_event().
#pragma once

#include "rxemu.h"

#include <cstdint>
#include <string>

namespace rxemu {

// One request on the bus, the model's view of a transfer. The front end owns
// the storage; the model links it into its queues while it is in flight.
struct urb {
  void *owner = nullptr;  // the front end's transfer; nullptr for a synchronous one
  int context = 0;        // completion queue (library context) it belongs to
  int device = 0;         // index on the bus
  int handle = 0;         // handle slot it was submitted through
  uint8_t endpoint = 0;
  uint8_t type = 0;  // LIBUSB_TRANSFER_TYPE_*
  unsigned char *buffer = nullptr;
  int length = 0;
  unsigned int timeout_ms = 0;

  // Model state, valid while in flight and at completion.
  int actual = 0;
  int status = 0;  // libusb_transfer_status
  double submitted = 0;
  double deadline = 0;  // +inf without a time-out
  double due = 0;       // completion time of a scheduled (OUT or control) request
  bool in_flight = false;
  bool done = false;
  bool counted = false;      // counts against the usbfs memory limit, from submission until taken
  bool status_only = false;  // answered by the latency timer with the status bytes alone
  uint32_t ordinal = 0;      // 1, 2, ... in order of first submission; 0 before
  urb *next = nullptr;
};

inline constexpr int max_contexts = 64;
inline constexpr int max_handles = 64;
inline constexpr int max_devices = 4;

// The defaults of the timing model.
inline constexpr int fifo_capacity = 4096;  // bridge FIFO of channel A, bytes
inline constexpr int packet_bytes = 512;    // high-speed bulk packet
inline constexpr int status_bytes = 2;      // FTDI modem and line status, ahead of the data
inline constexpr int packet_payload = packet_bytes - status_bytes;
inline constexpr double bus_rate = 53.248e6;  // bulk IN bytes per second on the wire: 13 packets per 125 us
inline constexpr double default_latency_s = 0.016;       // FTDI latency timer
inline constexpr double default_portb_rate = 24e6;       // channel B drain, bytes per second
inline constexpr double completion_batch_s = 0.001;      // host controller interrupt moderation:
inline constexpr double completion_batch_max_s = 0.002;  // completions signalled in batches of this range

// --- lifecycle -------------------------------------------------------------

// Starts the model (again) with these settings; false for a fault list it
// cannot read, with the reason in *error.
bool model_start(const settings &s, std::string *error);
bool model_started();
// The front end forgets its contexts and handles when the model restarts.
void model_on_restart(void (*hook)());
// The model time now, from the monotonic clock.
double model_now();
bool model_unpaced();

// --- the bus ---------------------------------------------------------------

struct device_info {
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t release = 0;
  uint8_t bus = 1;
  uint8_t address = 0;
  uint8_t port = 0;
  bool present = false;
  bool bridge = false;    // an FT2232 (two interfaces with bit modes)
  bool receiver = false;  // the receiver's FPGA sits behind it
  const char *manufacturer = "";
  const char *product_name = "";
  const char *serial = "";
};

int model_device_count();
const device_info &model_device(int index);

int model_open(int device, int *handle_out);  // handle slot
void model_close(int handle);
int model_handle_device(int handle);
int model_kernel_driver_active(int handle, int iface);
int model_detach_kernel_driver(int handle, int iface);
int model_attach_kernel_driver(int handle, int iface);
int model_claim(int handle, int iface);
int model_release(int handle, int iface);
// The bridge interface an endpoint belongs to (0x81, 0x02: 0; 0x83, 0x04: 1),
// or -1.
int model_interface_of(uint8_t endpoint);
// What the kernel does before it takes a bulk request: a handle that does not
// hold the endpoint's interface claims it now, and the request is refused
// (LIBUSB_ERROR_BUSY) when that claim fails. 0 for endpoints of no interface.
int model_claim_for_use(int handle, uint8_t endpoint);

// A control request; for an IN request `data` receives up to `length` bytes.
// Returns the bytes moved or a negative code.
int model_control(int handle, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                  unsigned char *data, uint16_t length, unsigned int timeout_ms);

// --- transfers --------------------------------------------------------------

// Queues a bulk request (IN or OUT by the endpoint's direction bit),
// submitted at time t.
int model_submit(urb *u, double t);
// Completes a request that was served at once (an asynchronous control
// request) at the next event handling.
void model_complete_later(urb *u, int status, int actual);
// Takes a request out of flight and completes it as cancelled.
int model_cancel(urb *u);
// Moves the bus and the receiver forward to time t: fills pending IN
// requests, completes what is due into the completion queues.
void model_advance(double t);
// The earliest time at which something may complete (+inf if nothing will).
double model_next_event();
// How long the host controller gathers completions before it signals them.
double model_batch_interval();
// Pops the completed requests of a context, in completion order, as a list.
urb *model_take_done(int context);
// Takes one request out of a context's completion queue (a synchronous
// request waited for inside a callback); true if it was there.
bool model_take_one(int context, urb *u);
bool model_has_done(int context);
// A context went away: its pending requests are dropped.
void model_context_gone(int context);

// libusb_alloc_transfer asks before each allocation (the allocfail fault).
bool model_alloc_allowed();

}  // namespace rxemu
