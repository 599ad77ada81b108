// SPDX-License-Identifier: MIT
// Shared pieces of the emulator's tests: a host that opens the bridge through
// libusb as the program does, and a pool of streaming transfers that records
// the sample stream and reads its frames and their counters.
#pragma once

#include "emu/fpga.h"
#include "emu/receiver.h"
#include "emu/rxemu.h"
#include "support/stream_oracle.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace emutest {

// The devices on the emulated bus as a new context lists them.
struct listed {
  uint16_t vid, pid;
  uint8_t address;
};

inline std::vector<listed> enumerate() {
  libusb_context *ctx = nullptr;
  EXPECT_EQ(libusb_init(&ctx), 0);
  libusb_device **list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  std::vector<listed> out;
  for (ssize_t i = 0; i < n; i++) {
    libusb_device_descriptor d{};
    EXPECT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
    out.push_back({d.idVendor, d.idProduct, libusb_get_device_address(list[i])});
  }
  EXPECT_EQ(list[n], nullptr);
  libusb_free_device_list(list, 1);
  return out;
}

// Handles the context's events until `done` holds or `limit` seconds have
// passed; tells whether it held.
template <typename F>
bool service_until(libusb_context *ctx, F done, double limit) {
  const double end = rxemu::clock() + limit;
  while (!done()) {
    if (rxemu::clock() >= end) return false;
    timeval tv{0, 20000};
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
  }
  return true;
}

// `latency_ms`: the bridge's latency timer; 0 turns its status-only packets
// off, so that a silent channel times out.
inline void restart(const char *faults, double rate = 1e6, bool configured = false, bool unpaced = false,
                    int latency_ms = 16) {
  rxemu::settings s;
  s.faults = faults;
  s.sample_rate = rate;
  s.configured = configured;
  s.unpaced = unpaced;
  s.latency_ms = latency_ms;
  std::string error;
  ASSERT_TRUE(rxemu::reset(s, &error)) << faults << ": " << error;
}

// The first FT2232 of a new context, opened, with `iface` claimed.
struct bridge {
  libusb_context *ctx = nullptr;
  libusb_device_handle *handle = nullptr;

  bool open(int iface) {
    if (libusb_init(&ctx) != 0) return false;
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device *found = nullptr;
    for (ssize_t i = 0; i < n && found == nullptr; i++) {
      libusb_device_descriptor d{};
      libusb_get_device_descriptor(list[i], &d);
      if (d.idVendor == rxemu::bridge_vendor && d.idProduct == rxemu::bridge_product) found = list[i];
    }
    bool ok = found != nullptr && libusb_open(found, &handle) == 0;
    libusb_free_device_list(list, 1);
    return ok && libusb_claim_interface(handle, iface) == 0;
  }

  int bitmode(int mode, int mask, int port) {
    return libusb_control_transfer(handle, rxemu::vendor_out, rxemu::request_set_bitmode,
                                   uint16_t(mode << 8 | mask), uint16_t(port), nullptr, 0, 5000);
  }

  void syncfifo() {
    ASSERT_EQ(bitmode(0, 0, 1), 0);
    ASSERT_EQ(bitmode(rxemu::mode_sync_fifo, 0, 1), 0);
  }

  // Handles events until `seconds` have passed.
  void run(double seconds) {
    double end = rxemu::clock() + seconds;
    while (rxemu::clock() < end) {
      timeval tv{0, 20000};
      libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
  }

  // Handles events until `done` holds or `limit` seconds have passed; tells
  // whether it held.
  template <typename F>
  bool run_until(F done, double limit) {
    return service_until(ctx, done, limit);
  }
};

// A pool of streaming transfers that resubmit themselves from their callback,
// of one packet each unless start() is given a larger transfer. It frees its
// transfers when it goes: cancelled first, and only once none is left
// pending, since a transfer in flight must never be freed.
struct pool {
  static constexpr int size = 256;
  bridge *b = nullptr;
  std::vector<unsigned char> data;
  std::vector<libusb_transfer *> transfers;
  std::vector<uint8_t> stream;  // the data bytes, status bytes removed
  bool keep_stream = true;      // off for long runs
  vz_test::stream_oracle reader;
  bool resubmit = true;
  int completions = 0;
  int lost = 0;       // resubmissions refused
  int in_flight = 0;  // submitted and not yet completed
  int bad_head = 0;   // packets not led by the bridge's status bytes
  std::vector<int> statuses = std::vector<int>(8, 0);
  std::vector<int> lengths;
  int status_only = 0;  // completions of the status bytes alone (the latency timer)
  bool keep = false;    // every completion's bytes and status, in order
  std::vector<std::vector<uint8_t>> kept;
  std::vector<int> kept_status;

  static void LIBUSB_CALL done(libusb_transfer *t) {
    auto *p = static_cast<pool *>(t->user_data);
    p->completions++;
    p->in_flight--;
    p->statuses[size_t(t->status) & 7]++;
    p->lengths.push_back(t->actual_length);
    if (t->actual_length == 2) p->status_only++;
    if (p->keep) {
      p->kept.emplace_back(t->buffer, t->buffer + t->actual_length);
      p->kept_status.push_back(t->status);
    }
    // Every 512 bytes of a transfer are one packet, led by the status bytes.
    for (int at = 0; at < t->actual_length; at += 512) {
      const unsigned char *k = t->buffer + at;
      const int n = std::min(512, t->actual_length - at);
      if (n >= 2 && (k[0] != rxemu::status_byte_0 || k[1] != rxemu::status_byte_1)) p->bad_head++;
      if (p->keep_stream && n > 2) p->stream.insert(p->stream.end(), k + 2, k + n);
      p->reader.transfer(k, n);
    }
    if (!p->resubmit) return;
    if (libusb_submit_transfer(t) == 0)
      p->in_flight++;
    else
      p->lost++;
  }

  // The lengths of the completions that brought stream bytes.
  std::vector<int> data_lengths() const {
    std::vector<int> v;
    for (int n : lengths)
      if (n != 2) v.push_back(n);
    return v;
  }

  void start(bridge &br, int n = size, unsigned int timeout = 1000, int bytes = 512) {
    b = &br;
    data.assign(size_t(n) * size_t(bytes), 0);
    for (int i = 0; i < n; i++) {
      libusb_transfer *t = libusb_alloc_transfer(0);
      ASSERT_NE(t, nullptr);
      libusb_fill_bulk_transfer(t, br.handle, rxemu::ep_stream, data.data() + size_t(bytes) * size_t(i),
                                bytes, done, this, timeout);
      transfers.push_back(t);
      ASSERT_EQ(libusb_submit_transfer(t), 0);
      in_flight++;
    }
  }

  ~pool() {
    if (b == nullptr) return;
    resubmit = false;
    // A cancelled transfer, like one whose completion is already due, ends at
    // the next event handling.
    for (libusb_transfer *t : transfers) libusb_cancel_transfer(t);
    double end = rxemu::clock() + 1.0;
    while (in_flight > 0 && rxemu::clock() < end) {
      timeval tv{0, 10000};
      libusb_handle_events_timeout_completed(b->ctx, &tv, nullptr);
    }
    // Any still pending are left to the next reset of the emulator, which
    // drops them; the leak check then names them.
    if (in_flight > 0) return;
    for (libusb_transfer *t : transfers) libusb_free_transfer(t);
  }
};

// The sample stream (status bytes removed) that the emulator delivers, unpaced,
// to a host that sets up channel A as the program does, for this fault list;
// `tune`: with the display program's first tuning command (virazodi-link
// sends none).
inline void record_stream(const std::string &faults, size_t bytes, std::vector<uint8_t> *stream,
                          bool tune = true) {
  rxemu::settings s;
  s.faults = faults;
  s.configured = true;
  s.unpaced = true;
  std::string error;
  ASSERT_TRUE(rxemu::reset(s, &error)) << faults << ": " << error;
  static bridge b;  // the transfers outlive this call; the next reset drops them
  static pool p;
  b = {};
  p = pool{};
  ASSERT_TRUE(b.open(0));
  b.syncfifo();
  p.start(b);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // All transfers are in flight before the first tuning command, as in the program.
  unsigned char command[4] = {0x01, 0x28, 0x00, 0x00};
  int sent = 0;
  if (tune) {
    ASSERT_EQ(libusb_bulk_transfer(b.handle, 0x02, command, 4, &sent, 1000), 0);
  }
  while (p.stream.size() < bytes) {
    timeval tv{0, 20000};
    libusb_handle_events_timeout_completed(b.ctx, &tv, nullptr);
  }
  *stream = p.stream;
}

// Opens channel A, puts it in synchronous FIFO mode, starts `p` on it and
// handles events for `seconds`; false where the bridge did not open.
inline bool stream_for(bridge &b, pool &p, double seconds, int n = pool::size, unsigned int timeout = 1000,
                       int bytes = 512) {
  if (!b.open(0)) return false;
  b.syncfifo();
  p.start(b, n, timeout, bytes);
  b.run(seconds);
  return true;
}

}  // namespace emutest
