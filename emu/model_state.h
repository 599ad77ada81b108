// SPDX-License-Identifier: MIT
// The model's state and the calls its rooms make into each other: the bus
// and the bridge (emu/bus.cpp), the requests in flight (emu/transfers.cpp),
// channel A's stream (emu/stream.cpp), and the lifecycle and clock that drive
// them (emu/model.cpp). Front ends see only emu/model.h.
#pragma once

#include "faults.h"
#include "model.h"
#include "urb_queue.h"

#include <array>
#include <ctime>
#include <limits>
#include <vector>

namespace rxemu {

inline constexpr double inf = std::numeric_limits<double>::infinity();
inline constexpr double packet_time = packet_bytes / bus_rate;
inline constexpr double status_packet_time = status_bytes / bus_rate;
inline constexpr int samples_per_frame = 512;
// Frames waiting in the frame buffer and FIFO; enough for the shortest frames.
inline constexpr int ring_size = 1024;
inline constexpr int fault_log_limit = 20;  // fault events logged per kind; the rest only counted

struct bridge_state {
  std::array<bool, 2> kernel_driver{};
  std::array<int, 2> claimed_by{};  // handle slot + 1, 0 when free
  std::array<uint8_t, 2> mode{};
  std::array<uint8_t, 2> mask{};
  double latency = default_latency_s;
  // When each channel's latency timer next sends a status-only packet into
  // an IN request other than the receiver's stream (those are timed with
  // the stream, emu/stream.cpp).
  std::array<double, 2> status_next{};
};

struct handle_slot {
  bool open = false;
  int device = 0;
  bool used_port_b = false;  // claimed interface 1 or set port B's mode
};

struct frame_entry {
  uint64_t counter = 0;
  bool overflow = false;
  int length = 0;
  uint64_t tuning = 0;  // the FPGA's tuning when the frame was begun (fpga_tuning)
};

struct stream_state {
  bool running = false;
  double period = samples_per_frame / 1e6;
  double frame_base = 0;  // when the receiver started, its first frame one period later
  uint64_t frames_since_base = 0;
  double next_frame = inf;
  uint64_t counter = 0;     // counter of the next frame made
  uint64_t making = 0;      // the tuning the frame now being made was begun under
  bool lost = false;        // frames lost since the last one written
  uint64_t drop_first = 0;  // current run of lost frames
  uint64_t drop_count = 0;

  std::array<frame_entry, ring_size> ring{};
  size_t ring_head = 0;
  size_t ring_count = 0;
  int64_t backlog = 0;  // bytes in frame buffer and FIFO

  const uint8_t *cur = nullptr;  // the frame now going out
  int cur_len = 0;
  int cur_pos = 0;
  bool cur_loaded = false;
  std::vector<uint8_t> hostile;  // the frame now going out, when a fault rewrote it

  double t = 0;              // the stream is computed up to here
  double bus_free = 0;       // end of the last packet
  double ready = 0;          // when the backlog last reached a full packet
  double partial_since = 0;  // the latency timer runs from here
  uint64_t packet_number = 0;

  urb_queue pending;    // IN requests on the stream endpoint, in submission order
  bool uniform = true;  // all pending have one time-out, so deadlines rise along the queue
  unsigned int uniform_timeout = 0;
};

enum fault_kind { fk_drop, fk_short, fk_stall, fk_hostile };

struct model_state {
  bool started = false;
  settings set;
  fault_set faults;
  timespec origin{};

  std::array<device_info, max_devices> dev{};
  int device_count = 0;
  std::array<bridge_state, max_devices> bridges{};
  int receiver = -1;
  bool unplugged = false;

  std::array<handle_slot, max_handles> handles{};
  std::array<urb_queue, max_contexts> done{};
  urb_queue others;  // OUT and control requests waiting for their time, silent IN requests

  stream_state st;
  bool port_b_session = false;
  int64_t allocations = 0;
  uint32_t ordinals = 0;

  int64_t usbfs_bytes = 0;  // what usbfs counts of the transfers not yet taken back, synchronous ones too

  stats totals;
  std::vector<control_record> controls;
  double next_stats = 1.0;
  std::array<int, 8> fault_logged{};
  int bursts_logged = 0;
};

// One model per process; a plain global, since the streaming path reaches it
// for every packet.
extern model_state the_model;

// Whether a fault event of this kind is still logged (the first few are).
bool log_fault(fault_kind kind);
// Whether the bridges' latency timers send status-only packets.
bool status_packets_on();

// --- the bus and the bridge (emu/bus.cpp) -----------------------------------

void build_bus();
bool handle_ok(int h);
bool device_gone(int dev);
// Port B leaves bit-bang mode, or its handle closes: the FPGA checks its image.
void end_port_b_session(double t);
// The bridge takes the bytes of a bulk OUT request now: sets its actual
// length and status, and returns how long they take to drain.
double bridge_bulk_out(urb *u);

// --- requests in flight (emu/transfers.cpp) ---------------------------------

// Into the context's completion queue.
void complete(urb *u, int status);
// Completes the requests other than the stream's that are due by t.
void others_to(double t);
// The receiver is gone: its requests complete with LIBUSB_TRANSFER_NO_DEVICE.
void others_unplugged(int device);
double others_next_event();

// --- channel A's stream (emu/stream.cpp) ------------------------------------

void stream_push(urb *u);
bool stream_remove(urb *u);
void stream_to(double t);
void stream_unplugged();
double stream_next_event();
void update_running(double t);
void end_drop_run();
// The first time from t on at which packets may leave the receiver's bridge
// (the time-out bursts hold them).
double after_bursts(double t);
// Port A's mode changed: its latency timer starts again.
void restart_latency_timer(double t);

}  // namespace rxemu
