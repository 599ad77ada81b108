// SPDX-License-Identifier: MIT
// The stream session against the receiver emulator, in this process, as a
// front end other than the two programs uses it: its stages return their
// failures, a consumer it does not know gets the stream, the end undoes
// everything, and a session after it starts from zero.
#include "session/session.h"
#include "usb/usb.h"

#include "rxemu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

struct Tally {
  std::atomic<int> transfers{0};
  std::atomic<long> bytes{0};
};

void count(libusb_transfer *transfer, void *user) {
  auto *t = static_cast<Tally *>(user);
  t->transfers++;
  if (transfer->status == LIBUSB_TRANSFER_COMPLETED) t->bytes += transfer->actual_length;
}

void start(const char *faults, bool configured) {
  rxemu::settings s;
  s.faults = faults;
  s.configured = configured;
  std::string error;
  ASSERT_TRUE(rxemu::reset(s, &error)) << error;
}

// Services the session until `done` holds or `limit` seconds of model time
// have passed.
template <typename F>
bool service_until(stream_session *s, F done, double limit) {
  const double end = rxemu::clock() + limit;
  while (!done()) {
    if (rxemu::clock() >= end) return false;
    session_service(s, 20000);
  }
  return true;
}

// Up to the first submission, with a small pool.
void open_and_submit(stream_session *s, Tally *tally, pool_shape shape) {
  ASSERT_TRUE(session_map_pool(s, shape).ok());
  ASSERT_TRUE(session_open(s, nullptr).ok());
  ASSERT_TRUE(session_fill(s, count, tally).ok());
  ASSERT_TRUE(session_submit(s).ok());
}

}  // namespace

// Two sessions, one after the other, as a module that is made, unmade and
// made again: each streams to its own consumer, counts from zero, and ends
// with every transfer back and nothing left open.
TEST(Session, StreamsToItsConsumerEndsAndStartsAgain) {
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    start("", true);
    static stream_session s;
    Tally tally;
    // What a session before it may leave in its counters: transfers whose
    // resubmission was refused (an unplug), and a count in flight.
    s.pool.lost.store(5);
    s.pool.in_flight.store(-3);
    testing::internal::CaptureStdout();
    open_and_submit(&s, &tally, pool_shape{16, 1024});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Found a FT2232\nFilling USB transfer structures...\nSubmitting transfers...\n");
    EXPECT_EQ(s.submitted, 16);
    EXPECT_EQ(s.pool.in_flight.load(), 16);
    EXPECT_EQ(s.pool.lost.load(), 0) << "the counters are the session's own";
    ASSERT_TRUE(service_until(
        &s, [&] { return tally.bytes.load() > 100000; }, 10));
    EXPECT_EQ(s.pool.in_flight.load(), 16) << "every completion went back into the pool";
    EXPECT_FALSE(session_gone(&s));

    const int handed = tally.transfers.load();
    EXPECT_TRUE(session_end(&s));
    EXPECT_EQ(s.pool.in_flight.load(), 0);
    EXPECT_EQ(tally.transfers.load(), handed) << "nothing is handed on once the end has begun";
    EXPECT_EQ(s.handle, nullptr);
    EXPECT_EQ(s.context, nullptr);
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.filled, 0);
  }
}

// Each stage's failure comes back with its stop text; the process goes on,
// and the end undoes what the stages before it did.
TEST(Session, StagesReturnTheirFailures) {
  {
    start("nobridge", true);
    stream_session s;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(session_map_pool(&s, pool_shape{}).ok());
    stage_result r = session_open(&s, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(r.why, stop_channel_a);
    EXPECT_TRUE(session_end(&s));
  }
  {
    start("allocfail=3", true);
    stream_session s;
    Tally tally;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(session_map_pool(&s, pool_shape{}).ok());
    ASSERT_TRUE(session_open(&s, nullptr).ok());
    stage_result r = session_fill(&s, count, &tally);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(r.why, stop_pool_alloc);
    EXPECT_EQ(s.filled, 3) << "the transfers allocated before the failed one";
    EXPECT_TRUE(session_end(&s));
  }
  {
    start("nobridge", false);
    testing::internal::CaptureStdout();
    stage_result r = configure_fpga(nullptr, "no-such-bitstream.bin", false);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(r.why, stop_channel_b);
    EXPECT_EQ(r.hint, no_bridge_hint);
  }
  {
    start("", false);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    stage_result r = configure_fpga(nullptr, "no-such-bitstream.bin", false);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(r.why, stop_bitstream);
    EXPECT_EQ(r.hint, nullptr);
  }
}

// A step that fails while the stage goes on (the programs stream on past it,
// as they always have) comes back as the stage's fault, with its code; what
// the stage said comes back with it, and goes to the console's sink, not to
// standard output, when a front end sets one.
struct fault_case {
  const char *name;
  const char *faults;
  bool open;  // session_open, else configure_fpga
  const char *why;
  const char *fault;
  int code;
  const char *said_err;  // in what the stage said on standard error
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class StageFault : public ::testing::TestWithParam<fault_case> {};

std::string sunk;
void sink(console_stream to, const char *text, size_t length, void * /*user*/) {
  sunk += to == console_stream::out ? "out:" : "err:";
  sunk.append(text, length);
}

TEST_P(StageFault, IsTheStagesFaultAndItsLinesAreKept) {
  const fault_case &c = GetParam();
  start(c.faults, !c.open);
  sunk.clear();
  console_set_sink(sink, nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  stream_session s;
  stage_result r =
      c.open ? session_open(&s, nullptr) : configure_fpga(nullptr, "no-such-bitstream.bin", false);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  console_set_sink(nullptr, nullptr);
  EXPECT_EQ(out, "") << "a front end's sink takes every line";
  EXPECT_EQ(err, "");
  EXPECT_STREQ(r.why, c.why);
  EXPECT_STREQ(r.fault, c.fault);
  EXPECT_EQ(r.fault, c.fault) << "one address a text: a front end may compare with ==";
  EXPECT_EQ(r.code, c.code);
  EXPECT_EQ(r.whole(), c.why == nullptr && c.fault == nullptr);
  std::string replayed;
  for (int i = 0; i < r.said.count; i++) {
    const console_lines::piece &p = r.said.pieces[i];
    replayed += p.to == console_stream::out ? "out:" : "err:";
    replayed.append(r.said.text + p.at, p.length);
  }
  EXPECT_FALSE(r.said.cut);
  EXPECT_EQ(replayed, sunk) << "what the stage kept is what it said, in order";
  char said_err[1024];
  console_text(r.said, console_stream::err, said_err, sizeof said_err);
  EXPECT_NE(std::string(said_err).find(c.said_err), std::string::npos) << said_err;
  session_end(&s);
}

const fault_case fault_cases[] = {
    {"a_clean_open", "", true, nullptr, nullptr, 0, ""},
    {"channel_A_held", "claimbusy=0", true, nullptr, fault_claim_a, LIBUSB_ERROR_BUSY, "claim: "},
    {"FIFO_mode_refused", "bitmodefail", true, nullptr, fault_fifo_mode, LIBUSB_ERROR_IO, "set bitmode: "},
    {"channel_B_held", "claimbusy=1", false, stop_bitstream, fault_claim_b, LIBUSB_ERROR_BUSY, "claim: "},
};
INSTANTIATE_TEST_SUITE_P(Session, StageFault, ::testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The module's way: the events serviced on a thread of their own, the stop
// answered within one bounded wait. The tuning command goes out while no
// other thread is in the library (the emulator serves one thread at a time;
// the real libusb any number).
TEST(Session, ServicedFromAnotherThreadAndTuned) {
  start("", true);
  static stream_session s;
  Tally tally;
  testing::internal::CaptureStdout();
  open_and_submit(&s, &tally, pool_shape{});
  testing::internal::GetCapturedStdout();

  const uint64_t commands = rxemu::current_stats().commands;
  int sent = -1;
  EXPECT_EQ(session_tune(&s, 14200000.0, &sent), 0);
  EXPECT_EQ(sent, 4);
  EXPECT_EQ(rxemu::current_stats().commands, commands + 1);

  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop.load()) session_service(&s, loop_wait_us);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (tally.bytes.load() < 100000 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  events.join();
  EXPECT_GE(tally.bytes.load(), 100000);
  EXPECT_TRUE(session_end(&s));
}

// The bridges on the bus, without claiming anything.
TEST(Session, FindsTheBridgesWithoutClaiming) {
  start("jtagfirst", true);
  ft2232_found found[4];
  ASSERT_EQ(ft2232_find(found, 4), 2);
  EXPECT_STREQ(found[0].serial, "FT000002");
  EXPECT_EQ(found[0].address, 4);
  EXPECT_STREQ(found[1].serial, "RX000001");
  EXPECT_EQ(found[1].serial_state, 1);
  EXPECT_EQ(found[1].bus, 1);
  EXPECT_EQ(found[1].address, 5);
  // Still free: a session opens channel A as if no one had looked.
  stream_session s;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(session_open(&s, "RX000001").ok());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no claim failed";
  EXPECT_TRUE(session_end(&s));

  start("nobridge", true);
  EXPECT_EQ(ft2232_find(found, 4), 0);
}
