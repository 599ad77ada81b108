// SPDX-License-Identifier: MIT
// Inside the SoapySDR module: its I/O layer. The bridge (found, opened,
// configured, channel A in synchronous FIFO mode, tuned), and the stream: the
// transfer pool's consumer that cuts frames into the ring, and the event
// thread that services the USB library while the stream is active.
#pragma once

#include "soapy/soapy.h"

#include "dsp/frame_guard.h"
#include "dsp/unpack.h"
#include "session/session.h"

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vzsoapy {

// --- the bridge (soapy/bridge.cpp) ------------------------------------------

// Every line the bridge's and the stream's code says goes to SoapySDR's
// logger from now on; called before anything is opened.
void bridge_console();

struct bridge_found {
  std::string serial;  // empty: the bridge has none (or it could not be read)
  int bus = 0, address = 0;
};
// Every 0403:6010 on the bus, opened only to read its serial; nothing is
// claimed.
std::vector<bridge_found> find_bridges();
// Another FT2232 (a JTAG adapter, often) may come first on the bus: a make
// without serial= takes the first, as the programs do, and one warning says
// which and how to choose.
void tell_several_bridges(const std::vector<bridge_found> &found);

// An open receiver: the stream session, channel A claimed and in synchronous
// FIFO mode.
struct bridge {
  stream_session session;
  std::string serial;  // of the bridge opened
};
// Configures the FPGA when a bitstream is given, then opens the bridge the
// arguments choose. False with one sentence in `error`; nothing stays open.
bool bridge_open(bridge &b, const device_args &args, std::string *error);
void bridge_close(bridge &b);
// The tuning command with `word`, on the calling thread; 0 when all 4 bytes
// went.
int bridge_tune(bridge &b, int32_t word);

// The pool, made once for the device: every completion goes to `consumer`
// with `user`. A pool already made is kept, unless the shape is another.
using pool_consumer = stream_consumer;
bool bridge_pool_make(bridge &b, int count, int size, pool_consumer consumer, void *user, std::string *error);
// Submits the whole pool: false when no transfer was taken.
bool bridge_pool_submit(bridge &b);
// Every submitted transfer has left the pool: the stream has ended.
bool bridge_pool_gone(const bridge &b);
// Services the library's events for up to `wait_us`.
void bridge_service(bridge &b, long wait_us);
// Cancels every transfer and services the events until all are back; the
// pool stays for bridge_pool_submit.
bool bridge_pool_halt(bridge &b);

// --- the stream (soapy/stream.cpp) ------------------------------------------

// Filled by the pool's consumer on the thread that services the library,
// read by the device's calls on any thread.
struct stream_counters {
  std::atomic<uint64_t> frames{0};        // frames the parser completed
  std::atomic<uint64_t> frames_short{0};  // of them, frames of a length other than 4099 words (left out)
  std::atomic<uint64_t> spliced{0};       // frames a lost packet spliced (left out)
  std::atomic<uint64_t> unbelieved{0};    // frames whose counter the clock does not allow (left out)
  std::atomic<uint32_t> header[header_words] = {};  // the last frame's words 0, 1, 2
  std::atomic<int64_t> newest_ns{0};                // CLOCK_MONOTONIC when the last frame arrived
  std::atomic<uint64_t> newest_index{0};            // the last frame's place in the stream (the guard's)
  std::atomic<bool> any_frame{false};
};

// Who services the library while the stream is active: a read that waits
// for frames does it on its own thread, holding the library's event lock
// (the frames then go to the ring on the thread that takes them); the event
// thread only when no read has done so for a while (`fallback_ns`, three
// quarters of what the pool holds), and for the tuning commands.
struct stream_state {
  bridge *dev = nullptr;
  frame_ring ring;
  frame_guard guard;  // cuts the stream and lets whole, believable frames through
  frame_guard_settings guard_settings;
  bool unknown_dropped = false;  // a frame after a gap not counted found the ring full
  stream_counters counters;
  std::atomic<bool> gone{false};        // the bridge went: no transfer is left
  std::atomic<bool> running{false};     // the event thread's loop goes on
  std::atomic<bool> thread_done{true};  // the event thread has left its loop
  std::atomic<int64_t> tune_word{-1};   // a tuning word for the event thread to send (< 0: none)
  std::atomic<uint32_t> tunes_sent{0};
  std::atomic<int> tune_result{0};
  std::atomic<int> readers{0};          // reads waiting for frames now
  std::atomic<int64_t> serviced_ns{0};  // when a read last serviced the library
  int64_t fallback_ns = 0;
  std::mutex idle_lock;  // the event thread's wait, which a command or a stop ends
  std::condition_variable idle;
  std::thread events;
};

// Allocates the ring, sets the frame guard up for `frames_per_s` and builds
// the pool.
bool stream_setup(stream_state &s, bridge &b, int transfers, int size, size_t ring_frames,
                  double frames_per_s, std::string *error);
// Empties ring and guard, submits the pool and starts the event thread.
bool stream_start(stream_state &s, std::string *error);
// Ends the thread, with every transfer back; the pool stays for a restart.
void stream_stop(stream_state &s);
void stream_free(stream_state &s);
// While the thread runs, the tuning command goes through it, on a thread
// that does not hold the event lock (a synchronous transfer handles events
// itself, or waits while another thread does); otherwise it is sent here.
int stream_tune(stream_state &s, int32_t word);

}  // namespace vzsoapy
