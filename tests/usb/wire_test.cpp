// SPDX-License-Identifier: MIT
// The bridge operations against the receiver emulator, in this process: what
// goes over the wire, what the console shows, what the calls return.
#include "support/console.h"
#include "support/proc.h"
#include "usb/usb.h"

#include "emu/helpers.h"

#include "fpga.h"
#include "rxemu.h"

// After gtest: Xlib's macros would clash with it. For the display
// program's consumer, callback.
#include "app/virazodi.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using vz_test::field;

struct Console {
  std::string out, err;
};

// Runs f with stdout and stderr captured.
template <typename F>
Console capture(F f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  fflush(stdout);
  Console c;
  c.out = testing::internal::GetCapturedStdout();
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

std::vector<std::string> events(const char *ev) { return rxemu::exchange(ev); }

class Wire : public ::testing::Test {
 protected:
  // `latency_ms` 0: the bridge sends no status-only packets, so that a
  // silent channel times out.
  void start(const char *faults, int latency_ms = 16) {
    std::string error;
    rxemu::settings s;
    s.faults = faults;
    s.latency_ms = latency_ms;
    ASSERT_TRUE(rxemu::reset(s, &error)) << faults << ": " << error;
  }
  // ft2232_get_handle with its console; the handle starts as a sentinel.
  Console open(int interface, int *result) {
    handle = sentinel();
    return capture([&] { *result = ft2232_get_handle(&handle, &context, interface); });
  }
  static libusb_device_handle *sentinel() { return reinterpret_cast<libusb_device_handle *>(0x1); }

  libusb_device_handle *handle = nullptr;
  libusb_context *context = nullptr;
};

}  // namespace

TEST_F(Wire, GetHandleScenarios) {
  struct Case {
    const char *faults;
    int interface;
    int result;
    const char *out;
    const char *err;
    bool opened;
  } cases[] = {
      {"", 0, 0, "Found a FT2232\n", "", true},
      {"", 1, 0, "Found a FT2232\n", "", true},
      {"nobridge", 0, -1, "No FT2232 found\n", "", false},
      {"openrefused", 1, -1, "Found a FT2232\n", "Libusb open: Permission denied\n", false},
      {"kdriver=both", 1, 0, "Found a FT2232\n", "", true},
      {"claimbusy=0", 0, 0, "Found a FT2232\n", "claim: Device or resource busy\n", true},
      {"claimbusy=0", 1, 0, "Found a FT2232\n", "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("faults \"") + c.faults + "\", interface " + std::to_string(c.interface));
    start(c.faults);
    int result = 99;
    Console con = open(c.interface, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(con.out, c.out);
    EXPECT_EQ(con.err, c.err);
    EXPECT_EQ(handle != sentinel(), c.opened) << "the handle is written only when the open succeeds";
    std::vector<std::string> claims = events("claim");
    if (c.opened) {
      ASSERT_EQ(claims.size(), 1u);
      EXPECT_EQ(field(claims[0], "iface"), std::to_string(c.interface));
    } else {
      EXPECT_TRUE(claims.empty());
    }
  }
}

// A bound kernel driver is detached from both interfaces, whichever is claimed;
// with none bound no detach is attempted.
TEST_F(Wire, GetHandleDetachesKernelDrivers) {
  struct Case {
    const char *faults;
    std::vector<std::string> detached;
  } cases[] = {{"", {}}, {"kdriver=0", {"0"}}, {"kdriver=1", {"1"}}, {"kdriver=both", {"0", "1"}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.faults);
    start(c.faults);
    int result = 99;
    open(0, &result);
    EXPECT_EQ(result, 0);
    std::vector<std::string> detached;
    for (const std::string &line : events("detach")) detached.push_back(field(line, "iface"));
    EXPECT_EQ(detached, c.detached);
    EXPECT_EQ(events("claim").size(), 1u);
  }
}

TEST_F(Wire, GetHandleStopsWhenADriverCannotBeDetached) {
  start("kdriver=0,detachfail");
  int result = 99;
  Console con = open(1, &result);
  EXPECT_LT(result, 0);
  EXPECT_NE(result, -1) << "the detach's own libusb code is passed on";
  EXPECT_EQ(con.out, "Found a FT2232\n");
  EXPECT_EQ(con.err, "Error detaching kernel driver: Operation not permitted\n");
  EXPECT_NE(handle, sentinel()) << "the handle stays open";
  EXPECT_TRUE(events("claim").empty()) << "nothing is claimed";
}

// Each call enumerates for itself and takes the first 0403:6010 it sees: with
// two bridges the first, with another device listed first the bridge after it.
TEST_F(Wire, GetHandleTakesTheFirstBridge) {
  for (const char *faults : {"twobridges", "otherfirst"}) {
    SCOPED_TRACE(faults);
    start(faults);
    std::vector<int> bridges;
    for (const emutest::listed &d : emutest::enumerate())
      if (d.vid == 0x0403 && d.pid == 0x6010) bridges.push_back(d.address);
    ASSERT_FALSE(bridges.empty());
    for (int interface : {1, 0}) {
      int result = 99;
      Console con = open(interface, &result);
      ASSERT_EQ(result, 0);
      EXPECT_EQ(con.out, "Found a FT2232\n") << "one line, however many bridges";
      EXPECT_EQ(libusb_get_device_address(libusb_get_device(handle)), bridges.front());
      libusb_close(handle);
    }
  }
}

TEST_F(Wire, ModeOperationsSendResetThenMode) {
  struct Case {
    const char *name;
    int (*op)(libusb_device_handle *);
    uint16_t value, index;
    int mode, port;
  } cases[] = {
      {"syncfifo", [](libusb_device_handle *h) { return ft2232_set_syncfifo(h); }, 0x4000, 1, 0x40, 1},
      {"bitbang_a port B", [](libusb_device_handle *h) { return ft2232_set_bitbang_a(h, 2, 0xAC); }, 0x01AC,
       2, 1, 2},
      {"bitbang_s port A", [](libusb_device_handle *h) { return ft2232_set_bitbang_s(h, 1, 0x0F); }, 0x040F,
       1, 4, 1},
      {"bitbang_s port B", [](libusb_device_handle *h) { return ft2232_set_bitbang_s(h, 2, 0xFF); }, 0x04FF,
       2, 4, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start("");
    int result = 99;
    open(c.index == 2 ? 1 : 0, &result);
    ASSERT_EQ(result, 0);
    size_t before = rxemu::controls().size();
    int r = 99;
    Console con = capture([&] { r = c.op(handle); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(con.out + con.err, "");
    const std::vector<rxemu::control_record> &ctl = rxemu::controls();
    ASSERT_EQ(ctl.size(), before + 2);
    const rxemu::control_record &reset = ctl[before], &mode = ctl[before + 1];
    for (const rxemu::control_record *rec : {&reset, &mode}) {
      EXPECT_EQ(rec->type, 0x40);
      EXPECT_EQ(rec->request, 0x0B);
      EXPECT_EQ(rec->length, 0);
      EXPECT_EQ(rec->timeout, 5000u);
    }
    EXPECT_EQ(reset.value, 0x0000);
    EXPECT_EQ(reset.index, 1) << "the reset always names port A";
    EXPECT_EQ(mode.value, c.value);
    EXPECT_EQ(mode.index, c.index);
    EXPECT_EQ(rxemu::port_mode(c.port), c.mode);
  }
}

TEST_F(Wire, FailedModeRequestIsReportedAndIgnored) {
  start("bitmodefail");
  int result = 99;
  open(1, &result);
  int r = 99;
  Console con = capture([&] { r = ft2232_set_bitbang_a(handle, 2, 0xAC); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(con.out, "");
  EXPECT_TRUE(std::regex_match(con.err, std::regex("set bitmode: [^\n]+\n"))) << con.err;
}

// The 256 transfers as libusb holds them, and the first submission of each as
// the bus saw it.
TEST_F(Wire, FillTransfersBuildsThePool) {
  start("");
  int result = 99;
  open(0, &result);
  ASSERT_EQ(result, 0);
  static unsigned char data[pool_size * packet_size];
  static xfer_ctx contexts[pool_size];
  static libusb_transfer *transfers[pool_size];
  for (int i = 0; i < pool_size; i++) contexts[i] = xfer_ctx{i, nullptr};
  Console con =
      capture([&] { result = fill_transfers(handle, stream_completion, data, contexts, transfers, 1000); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(con.out, "Filling USB transfer structures...\n");
  for (int i = 0; i < pool_size; i++) {
    const libusb_transfer *t = transfers[i];
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->dev_handle, handle);
    EXPECT_EQ(t->endpoint, 0x81);
    EXPECT_EQ(t->type, LIBUSB_TRANSFER_TYPE_BULK);
    EXPECT_EQ(t->buffer, data + 512 * i);
    EXPECT_EQ(t->length, 512);
    EXPECT_EQ(t->timeout, 1000u);
    EXPECT_EQ(t->callback, &stream_completion);
    EXPECT_EQ(t->user_data, &contexts[i]);
    EXPECT_EQ(t->flags, 0);
    EXPECT_EQ(t->num_iso_packets, 0);
  }
  for (int i = 0; i < pool_size; i++) ASSERT_EQ(libusb_submit_transfer(transfers[i]), 0) << i;
  std::vector<std::string> submits = events("submit");
  ASSERT_EQ(submits.size(), 256u);
  for (const std::string &s : submits) {
    EXPECT_EQ(field(s, "ep"), "129") << s;
    EXPECT_EQ(field(s, "length"), "512") << s;
    EXPECT_EQ(field(s, "timeout"), "1000") << s;
    EXPECT_EQ(field(s, "flags"), "0") << s;
  }
  EXPECT_EQ(rxemu::current_stats().submissions, 256u);
}

// Pools of other shapes: each transfer gets its own slice of the block and
// goes to the bus with the chosen length.
TEST_F(Wire, FillTransfersBuildsAPoolOfTheChosenShape) {
  const pool_shape shapes[] = {{1, 65536}, {3, 1536}, {64, 16384}, {1024, 512}};
  static unsigned char data[1 << 20];
  static xfer_ctx contexts[pool_size_max];
  static libusb_transfer *transfers[pool_size_max + 1];
  int previous = 0;
  for (const pool_shape &shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.count) + " x " + std::to_string(shape.size));
    ASSERT_LE(size_t(shape.count) * size_t(shape.size), sizeof data);
    start("");
    // The reset dropped the previous pool from the bus: it may go now.
    for (int i = 0; i < previous; i++) libusb_free_transfer(transfers[i]);
    std::fill(std::begin(transfers), std::end(transfers), nullptr);
    int result = 99;
    open(0, &result);
    ASSERT_EQ(result, 0);
    for (int i = 0; i < shape.count; i++) contexts[i] = xfer_ctx{i, nullptr};
    Console con = capture(
        [&] { result = fill_transfers(handle, stream_completion, data, contexts, transfers, 1000, shape); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(con.out, "Filling USB transfer structures...\n");
    previous = shape.count;
    for (int i = 0; i < shape.count; i++) {
      const libusb_transfer *t = transfers[i];
      ASSERT_NE(t, nullptr) << i;
      EXPECT_EQ(t->buffer, data + size_t(shape.size) * size_t(i)) << i;
      EXPECT_EQ(t->length, shape.size) << i;
      EXPECT_EQ(t->user_data, &contexts[i]) << i;
      EXPECT_EQ(t->endpoint, 0x81) << i;
      EXPECT_EQ(t->flags, 0) << i;
    }
    EXPECT_EQ(transfers[shape.count], nullptr) << "no transfer beyond the count";
    for (int i = 0; i < shape.count; i++) ASSERT_EQ(libusb_submit_transfer(transfers[i]), 0) << i;
    std::vector<std::string> submits = events("submit");
    ASSERT_EQ(submits.size(), size_t(shape.count));
    for (const std::string &s : submits) EXPECT_EQ(field(s, "length"), std::to_string(shape.size)) << s;
  }
}

TEST_F(Wire, FillTransfersStopsAtAFailedAllocation) {
  start("allocfail=10");
  int result = 99;
  open(0, &result);
  static unsigned char data[pool_size * packet_size];
  static xfer_ctx contexts[pool_size];
  static libusb_transfer *transfers[pool_size];
  Console con =
      capture([&] { result = fill_transfers(handle, stream_completion, data, contexts, transfers, 1000); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(con.out, "Filling USB transfer structures...\n\nSampler: Could not allocate transfer\n");
  for (int i = 0; i < 10; i++) EXPECT_NE(transfers[i], nullptr) << i;
  EXPECT_EQ(transfers[10], nullptr);
}

TEST(TransferTexts, StatusAndErrorCodeTables) {
  std::pair<int, const char *> status[] = {
      {LIBUSB_TRANSFER_ERROR, "General error"},
      {LIBUSB_TRANSFER_TIMED_OUT, "Timeout occured"},
      {LIBUSB_TRANSFER_CANCELLED, "Transfer canceled"},
      {LIBUSB_TRANSFER_STALL, "Stalled"},
      {LIBUSB_TRANSFER_NO_DEVICE, "No device"},
      {LIBUSB_TRANSFER_OVERFLOW, "Overflow"},
      {LIBUSB_TRANSFER_COMPLETED, "Unknown error"},
      // The status is libusb's enum, whose values are 0..7: 7 is the one
      // value it can hold that has no name.
      {7, "Unknown error"},
  };
  for (auto [code, text] : status) {
    libusb_transfer t{};
    t.status = static_cast<libusb_transfer_status>(code);
    Console c = capture([&] { transfer_error(&t); });
    EXPECT_EQ(c.out, std::string("\nAsync transfer error:  ") + text + "\n") << code;
  }
  std::pair<int, const char *> claim[] = {
      {LIBUSB_ERROR_NOT_FOUND, "requested interface does not exist"},
      {LIBUSB_ERROR_NO_DEVICE, "device not connected"},
      {LIBUSB_ERROR_BUSY, "another program has claimed this interface"},
      {LIBUSB_ERROR_ACCESS, "Unknown error"},
      {0, "Unknown error"},
  };
  for (auto [code, text] : claim) {
    Console c = capture([code = code] { claim_error(code); });
    EXPECT_EQ(c.out, std::string("\nClaim interface error:  ") + text + "\n") << code;
  }
  std::pair<int, const char *> alt[] = {
      {LIBUSB_ERROR_NOT_FOUND, "interface not found or wasn't claimed"},
      {LIBUSB_ERROR_NO_DEVICE, "device not connected"},
      {LIBUSB_ERROR_BUSY, "Unknown error"},
  };
  for (auto [code, text] : alt) {
    Console c = capture([code = code] { set_alt_error(code); });
    EXPECT_EQ(c.out, std::string("\nSet alt setting error:  ") + text + "\n") << code;
  }
}

namespace {

// A pool on channel A with a short time-out, submitted, and serviced for a while.
struct Pool {
  unsigned char data[pool_size * packet_size];
  xfer_ctx contexts[pool_size];
  libusb_transfer *transfers[pool_size];
  stream_pool pool;  // the display program's consumer, and the counters
};

void service(libusb_context *ctx, double seconds) {
  double end = rxemu::clock() + seconds;
  while (rxemu::clock() < end) {
    timeval tv{0, 20000};
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
  }
}

}  // namespace

// No data (the FPGA was never configured). Without the latency timer every
// transfer times out, is reported, handed to the parser with nothing in it,
// and resubmitted. With it, the transfer at the head of the queue completes
// every 16 ms with the status bytes alone, silently, and is resubmitted;
// the rest of the pool still waits past its time-out.
TEST_F(Wire, CallbackReportsTimeoutsAndResubmits) {
  for (int latency : {0, 16}) {
    SCOPED_TRACE(latency);
    start("", latency);
    static Pool pool;
    // The reset dropped the pool of the pass before.
    for (libusb_transfer *&t : pool.transfers) libusb_free_transfer(std::exchange(t, nullptr));
    pool.pool.in_flight = 0;
    pool.pool.lost = 0;
    int result = 99;
    open(0, &result);
    pool.pool.consumer = callback;
    for (int i = 0; i < pool_size; i++) pool.contexts[i] = xfer_ctx{i, &pool.pool};
    capture([&] { fill_transfers(handle, stream_completion, pool.data, pool.contexts, pool.transfers, 50); });
    for (libusb_transfer *t : pool.transfers) ASSERT_EQ(libusb_submit_transfer(t), 0);
    auto transfers_lost = [&] { return pool.pool.lost.load(); };
    int32_t lost = transfers_lost();
    Console con = capture([&] { service(context, 0.2); });
    rxemu::stats st = rxemu::current_stats();
    EXPECT_GE(st.timeouts, 200u);
    EXPECT_EQ(st.resubmissions, st.timeouts + st.status_only) << "each completion resubmits its transfer";
    if (latency == 0)
      EXPECT_EQ(st.status_only, 0u);
    else
      EXPECT_GE(st.status_only, 3u);
    std::string block = "\nAsync transfer error:  Timeout occured\n";
    size_t reports = 0;
    for (size_t p = con.out.find(block); p != std::string::npos; p = con.out.find(block, p + block.size()))
      reports++;
    EXPECT_EQ(reports, st.timeouts);
    EXPECT_EQ(con.out.size(), reports * block.size()) << "nothing else is printed";
    EXPECT_EQ(transfers_lost(), lost);
  }
}

using emutest::service_until;

// Unplugged: every transfer completes with "No device" and leaves the pool.
// The unplug comes at a set time after the start; where the open and the 256
// submissions take longer than that (a slow or emulated processor), the run
// starts again with a later unplug, so that all of them come before it.
TEST_F(Wire, UnpluggedPoolDrains) {
  static Pool pool;
  bool submitted = false;
  for (double at = 0.05; at < 20 && !submitted; at *= 2) {
    SCOPED_TRACE("unplug at " + std::to_string(at) + " s");
    // The latency timer off: a silent receiver's transfers all wait for the
    // unplug, none completes just before it (its resubmission would then be
    // refused without a line).
    start(("unplug=" + std::to_string(at)).c_str(), 0);
    int result = 99;
    open(0, &result);
    if (result != 0) continue;  // gone before the open was done: no handle to use
    pool.pool.consumer = callback;
    pool.pool.lost = 0;
    for (int i = 0; i < pool_size; i++) pool.contexts[i] = xfer_ctx{i, &pool.pool};
    capture(
        [&] { fill_transfers(handle, stream_completion, pool.data, pool.contexts, pool.transfers, 1000); });
    submitted = true;
    for (libusb_transfer *t : pool.transfers) {
      if (libusb_submit_transfer(t) != 0) {
        submitted = false;
        break;
      }
    }
  }
  ASSERT_TRUE(submitted) << "the pool was never submitted before the unplug";
  auto transfers_lost = [&] { return pool.pool.lost.load(); };
  const int32_t lost = transfers_lost();
  Console con = capture([&] {
    service_until(
        context, [&] { return transfers_lost() - lost >= pool_size; }, 30);
    // Anything after the last one would show here.
    service(context, 0.05);
  });
  EXPECT_EQ(transfers_lost() - lost, pool_size);
  std::string block = "\nAsync transfer error:  No device\n";
  std::string all;
  for (int i = 0; i < pool_size; i++) all += block;
  EXPECT_EQ(con.out, all);
}

// The preamble pulse on pin 7, the pause, then the body in one transfer; the
// emulated FPGA accepts the image.
TEST_F(Wire, PosljiStreamSendsPreambleAndBody) {
  start("");
  int result = 99;
  open(1, &result);
  ft2232_set_bitbang_a(handle, 2, 0xAC);
  std::string image = rxemu::fpga_make_image(3000);
  std::vector<unsigned char> stream(16 * image.size());
  int32_t n = expand_stream(reinterpret_cast<const unsigned char *>(image.data()),
                            static_cast<int32_t>(image.size()), stream.data());
  Console con = capture([&] { result = poslji_stream(handle, 4, stream.data(), n, 1000); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(con.out, "Sent " + std::to_string(n) + " bytes\n");
  std::vector<std::string> outs = events("bulk_out");
  ASSERT_EQ(outs.size(), 4u);
  const char *preamble[] = {"00", "80", "00"};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(field(outs[i], "ep"), "4") << outs[i];
    EXPECT_EQ(field(outs[i], "length"), "1") << outs[i];
    EXPECT_EQ(field(outs[i], "data"), preamble[i]) << outs[i];
  }
  EXPECT_EQ(field(outs[3], "length"), std::to_string(n));
  EXPECT_EQ(field(outs[3], "sent"), std::to_string(n));
  libusb_close(handle);
  std::vector<std::string> config = events("config");
  ASSERT_FALSE(config.empty());
  EXPECT_EQ(field(config.back(), "result"), "accepted") << config.back();
  EXPECT_TRUE(rxemu::fpga_configured());
}

// An empty file still gets the preamble, then a zero-length stream transfer.
TEST_F(Wire, PosljiStreamOfAnEmptyFile) {
  start("");
  int result = 99;
  open(1, &result);
  ft2232_set_bitbang_a(handle, 2, 0xAC);
  unsigned char stream[1] = {0};
  Console con = capture([&] { result = poslji_stream(handle, 4, stream, 0, 1000); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(con.out, "Sent 0 bytes\n");
  std::vector<std::string> outs = events("bulk_out");
  ASSERT_EQ(outs.size(), 4u);
  EXPECT_EQ(field(outs[1], "data"), "80");
  EXPECT_EQ(field(outs[3], "length"), "0");
}

// A channel B that drains too slowly: the stream transfer times out part-way
// and "Sent" shows what did go.
TEST_F(Wire, PosljiStreamShowsAShortStream) {
  start("slowconfig=100000");
  int result = 99;
  open(1, &result);
  ft2232_set_bitbang_a(handle, 2, 0xAC);
  std::vector<unsigned char> stream(32768, 0x04);
  Console con = capture([&] { result = poslji_stream(handle, 4, stream.data(), 32768, 100); });
  EXPECT_EQ(result, LIBUSB_ERROR_TIMEOUT);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(con.out, m, std::regex("Sent ([0-9]+) bytes\n"))) << con.out;
  int sent = std::stoi(m[1]);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 32768);
}
