// SPDX-License-Identifier: MIT
// The sample stream of channel A as the host receives it: paced frames with
// consecutive counters, whole-frame loss when the host stops, time-outs,
// completions inside a synchronous transfer, the unpaced mode, unplugging,
// and the packet and frame faults.
#include "helpers.h"

#include "emu/model.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>

using emutest::bridge;
using emutest::pool;
using emutest::restart;
using emutest::stream_for;

namespace {

// 250 kS/s: a quarter of the default rate, so that 256 transfers hold 32 ms
// of stream and a busy test machine does not lose frames.
constexpr double test_rate = 250e3;
constexpr double frames_per_s = test_rate / 512;

TEST(Stream, PacedFramesWithConsecutiveCounters) {
  // A quarter of the tests' rate: the pool then holds 128 ms of stream, more
  // than a test host on a loaded machine is ever held up for.
  const double rate = test_rate / 4;
  restart("", rate, true);
  bridge b;
  ASSERT_TRUE(b.open(0));
  pool p;
  // The timer runs from the submission: the time is taken before it.
  double t0 = rxemu::clock();
  p.start(b);
  // No stream before port A is in synchronous FIFO mode: only the latency
  // timer's status bytes, one packet each time it runs out.
  b.run(0.05);
  EXPECT_EQ(p.completions, p.status_only);
  EXPECT_LE(p.completions, (rxemu::clock() - t0) / 0.016 + 1);
  const int before = p.completions;
  b.syncfifo();
  t0 = rxemu::clock();
  b.run(0.4);
  double took = rxemu::clock() - t0;
  // Frames come every 8 ms: the timer never runs out again.
  EXPECT_EQ(p.status_only, before);

  const vz_test::stream_oracle &r = p.reader;
  ASSERT_GT(r.counters.size(), 10u);
  EXPECT_EQ(r.counters[0], 0u);
  EXPECT_EQ(r.gaps(), 0u);
  EXPECT_EQ(r.skipped, 0u);
  for (int c : r.counts) ASSERT_EQ(c, rxemu::frame_words);
  EXPECT_EQ(p.bad_head, 0);
  EXPECT_NEAR(double(r.counters.size()), took * rate / 512, 0.1 * took * rate / 512 + 3);
  for (size_t i = size_t(before); i + 1 < p.lengths.size(); i++) ASSERT_EQ(p.lengths[i], 512) << i;

  rxemu::stats st = rxemu::current_stats();
  EXPECT_EQ(st.frames_dropped, 0u);
  EXPECT_EQ(st.timeouts, 0u);
  EXPECT_EQ(st.packets, uint64_t(p.completions));
  EXPECT_EQ(st.resubmissions, st.submissions - pool::size);
}

TEST(Stream, TailOfAFrameWaitsForTheLatencyTimer) {
  // Four frames a second: each frame goes out as 16 full packets, and its
  // last 42 bytes in a short packet once they have waited 16 ms.
  restart("", 2048, true);
  bridge b;
  ASSERT_TRUE(b.open(0));
  // The stream starts with synchronous FIFO mode: the first frame is whole a
  // period (250 ms) later, and its tail can leave no sooner than 16 ms after
  // the full packets. A host held up by a loaded machine only sees it later,
  // so that is the bound to check, not the gap the host happens to see.
  double synced = rxemu::clock();
  b.syncfifo();
  pool p;
  p.start(b, 32);
  // Between frames the FIFO is empty: the timer sends the status bytes alone.
  while (rxemu::clock() - synced < 3 && p.data_lengths().size() < 17) libusb_handle_events(b.ctx);
  double tail_seen = rxemu::clock();
  // A host held up for a whole period may have the next frame's packets as well.
  const std::vector<int> lengths = p.data_lengths();
  ASSERT_GE(lengths.size(), 17u);
  for (size_t i = 0; i < 16; i++) EXPECT_EQ(lengths[i], 512);
  EXPECT_EQ(lengths[16], 2 + 8202 - 16 * 510);
  EXPECT_GT(tail_seen - synced, 0.25 + 0.010);
  EXPECT_GE(p.status_only, 10) << "the 250 ms before the first frame";
  EXPECT_LE(p.status_only, (tail_seen - synced) / 0.016 + 1);
  ASSERT_GE(p.reader.counters.size(), 1u);
  EXPECT_EQ(p.reader.counters[0], 0u);
  if (lengths.size() == 17) {
    EXPECT_EQ(p.reader.counters.size(), 1u);
  }

  // A cancelled transfer completes as such at the next event handling.
  libusb_transfer *t = p.transfers[0];  // completed first, resubmitted, pending again
  ASSERT_EQ(libusb_cancel_transfer(t), 0);
  EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND);
  p.resubmit = false;
  timeval tv{0, 0};
  libusb_handle_events_timeout(b.ctx, &tv);
  EXPECT_EQ(p.statuses[LIBUSB_TRANSFER_CANCELLED], 1);
}

TEST(Stream, HostThatStopsLosesWholeFramesAndTheGapShowsIt) {
  restart("", test_rate, true);
  bridge b;
  pool p;
  ASSERT_TRUE(stream_for(b, p, 0.1));
  // No event handling for a while: the 256 transfers fill, then the FIFO.
  struct timespec pause = {0, 300 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  b.run(0.1);

  rxemu::stats st = rxemu::current_stats();
  const vz_test::stream_oracle &r = p.reader;
  EXPECT_GT(st.frames_dropped, 0.2 * frames_per_s);
  EXPECT_EQ(r.gaps(), st.frames_dropped);
  EXPECT_EQ(r.skipped, 0u);  // never part of a frame on the wire
  for (int c : r.counts) ASSERT_EQ(c, rxemu::frame_words);
  uint64_t logged = 0;
  for (const std::string &l : rxemu::exchange("drop")) {
    size_t at = l.find("\"count\":");
    ASSERT_NE(at, std::string::npos);
    logged += std::stoull(l.substr(at + 8));
  }
  EXPECT_EQ(logged, st.frames_dropped);
  EXPECT_EQ(st.frames_produced, st.frames_sent + st.frames_dropped);
}

// With the latency timer off, a silent receiver's transfers time out.
TEST(Stream, TransfersWithoutDataTimeOut) {
  restart("", test_rate, false, false, 0);  // FPGA not configured: the receiver is silent
  bridge b;
  ASSERT_TRUE(b.open(0));
  b.syncfifo();
  pool p;
  p.resubmit = false;
  double t0 = rxemu::clock();
  p.start(b, 4, 150);
  while (p.completions < 4 && rxemu::clock() - t0 < 2) libusb_handle_events(b.ctx);
  double took = rxemu::clock() - t0;
  EXPECT_EQ(p.completions, 4);
  EXPECT_EQ(p.statuses[LIBUSB_TRANSFER_TIMED_OUT], 4);
  EXPECT_EQ(std::accumulate(p.lengths.begin(), p.lengths.end(), 0), 0);
  EXPECT_GT(took, 0.145);
  EXPECT_LT(took, 0.4);
  EXPECT_EQ(rxemu::current_stats().timeouts, 4u);

  // A bounded wait with nothing pending returns at its time-out.
  t0 = rxemu::clock();
  timeval tv{0, 50000};
  EXPECT_EQ(libusb_handle_events_timeout_completed(b.ctx, &tv, nullptr), 0);
  took = rxemu::clock() - t0;
  EXPECT_GT(took, 0.045);
  EXPECT_LT(took, 0.2);
}

// With its latency timer on (as the chip always has it), the bridge answers
// a silent receiver with the status bytes alone each time the timer runs
// out: one request a period completes short, whatever its size, and none
// times out. The other IN endpoint (channel B) is answered the same way.
TEST(Stream, ASilentReceiverGetsStatusPacketsFromTheLatencyTimer) {
  struct Case {
    int latency_ms;
    int bytes;  // of each transfer
  } cases[] = {{16, 512}, {16, 16384}, {40, 512}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.latency_ms) + " ms, transfers of " + std::to_string(c.bytes));
    restart("", test_rate, false, false, c.latency_ms);
    bridge b;
    ASSERT_TRUE(b.open(0));
    b.syncfifo();
    pool p;
    const double t0 = rxemu::clock();
    p.start(b, 4, 1000, c.bytes);
    b.run(0.4);
    const double took = rxemu::clock() - t0;
    EXPECT_GE(p.completions, 4);
    EXPECT_LE(p.completions, took / (c.latency_ms * 1e-3) + 2);
    EXPECT_EQ(p.status_only, p.completions);
    EXPECT_EQ(p.statuses[LIBUSB_TRANSFER_COMPLETED], p.completions);
    EXPECT_EQ(p.bad_head, 0);
    EXPECT_TRUE(p.reader.counters.empty());
    rxemu::stats st = rxemu::current_stats();
    EXPECT_EQ(st.timeouts, 0u);
    EXPECT_EQ(st.status_only, uint64_t(p.completions));
    EXPECT_EQ(st.packets, st.status_only);
  }
  for (int latency : {16, 0}) {
    SCOPED_TRACE(latency);
    restart("", test_rate, true, false, latency);
    bridge b;
    ASSERT_TRUE(b.open(1));
    unsigned char in[512];
    int got = -1;
    const int r = libusb_bulk_transfer(b.handle, rxemu::ep_b_in, in, sizeof in, &got, 200);
    if (latency > 0) {
      EXPECT_EQ(r, 0);
      ASSERT_EQ(got, 2);
      EXPECT_EQ(in[0], rxemu::status_byte_0);
      EXPECT_EQ(in[1], rxemu::status_byte_1);
    } else {
      EXPECT_EQ(r, LIBUSB_ERROR_TIMEOUT);
      EXPECT_EQ(got, 0);
    }
  }
}

// A mode change of port A starts its latency timer again: the status
// packet after it comes a whole period after the change, however long ago
// the last one went.
TEST(Stream, AModeChangeOfPortARestartsTheLatencyTimer) {
  restart("", test_rate, false, false, 200);
  bridge b;
  ASSERT_TRUE(b.open(0));
  b.syncfifo();
  unsigned char in[512];
  int got = -1;
  ASSERT_EQ(libusb_bulk_transfer(b.handle, rxemu::ep_stream, in, sizeof in, &got, 1000), 0);
  ASSERT_EQ(got, 2);
  // Well into the next period, and not past it on a quick host.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  // Before the change: a host slow to come back from it cannot move the
  // bound past the packet.
  const double changed = rxemu::clock();
  b.syncfifo();
  ASSERT_EQ(libusb_bulk_transfer(b.handle, rxemu::ep_stream, in, sizeof in, &got, 1000), 0);
  EXPECT_EQ(got, 2);
  EXPECT_GE(rxemu::clock() - changed, 0.2 - 1e-3)
      << "the status packet came before a period after the change";
}

// A time-out that falls just after a batch of completions was signalled
// waits for the next batch, and a host waiting for events is woken for it
// even though nothing else is pending.
TEST(Stream, ATimeOutJustAfterABatchIsSignalledWithTheNextBatch) {
  restart("", test_rate, false, false, 0);  // silent receiver, no latency timer: time-outs
  bridge b;
  ASSERT_TRUE(b.open(0));
  b.syncfifo();
  pool p;
  p.resubmit = false;
  auto spin = [](double seconds) {
    double end = rxemu::clock() + seconds;
    while (rxemu::clock() < end) {
    }
  };
  p.start(b, 1, 50);
  spin(400e-6);  // the second deadline 0.4 ms after the first
  p.start(b, 1, 50);
  timeval tv{1, 0};
  libusb_handle_events_timeout_completed(b.ctx, &tv, nullptr);
  ASSERT_GE(p.completions, 1);
  if (p.completions == 1) {
    spin(500e-6);  // past the second deadline, inside the batch interval (1 ms)
    double t0 = rxemu::clock();
    libusb_handle_events_timeout_completed(b.ctx, &tv, nullptr);
    EXPECT_LT(rxemu::clock() - t0, 0.1);
  }
  EXPECT_EQ(p.completions, 2);
  EXPECT_EQ(p.statuses[LIBUSB_TRANSFER_TIMED_OUT], 2);
}

TEST(Stream, BurstOfSilenceTimesOutAndThenLosesFrames) {
  restart("timeouts=0.1:0.4", test_rate, true);
  bridge b;
  pool p;
  ASSERT_TRUE(stream_for(b, p, 0.7, 256, 200));
  EXPECT_GT(p.statuses[LIBUSB_TRANSFER_TIMED_OUT], 0);
  EXPECT_GT(p.statuses[LIBUSB_TRANSFER_COMPLETED], 0);
  EXPECT_GT(rxemu::current_stats().frames_dropped, 0.3 * frames_per_s);
  // Every gap the host sees is a drop; drops after the last frame it received
  // (a test host starved at the end of the run) show no gap yet.
  EXPECT_GT(p.reader.gaps(), 0.3 * frames_per_s);
  EXPECT_LE(p.reader.gaps(), rxemu::current_stats().frames_dropped);
  std::vector<std::string> f = rxemu::exchange("fault");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_NE(f[0].find("\"kind\":\"timeouts\",\"from\":0.100000,\"to\":0.500000"), std::string::npos) << f[0];
}

// The receiver configured, streaming at the test rate: the bridge in
// synchronous FIFO mode and the whole pool in flight.
void stream_configured(bridge &b, pool &p) {
  restart("", test_rate, true);
  ASSERT_TRUE(b.open(0));
  b.syncfifo();
  p.start(b);
}

TEST(Stream, SynchronousTransferRunsDueCompletions) {
  bridge b;
  pool p;
  ASSERT_NO_FATAL_FAILURE(stream_configured(b, p));
  struct timespec pause = {0, 20 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  ASSERT_EQ(p.completions, 0);
  // The tuning command: the callbacks of what arrived meanwhile run inside it.
  unsigned char cmd[4] = {0x01, 0x38, 0xCC, 0xCC};
  int sent = 0;
  ASSERT_EQ(libusb_bulk_transfer(b.handle, 0x02, cmd, 4, &sent, 1000), 0);
  EXPECT_EQ(sent, 4);
  EXPECT_GT(p.completions, 20);
  std::vector<std::string> tune = rxemu::exchange("tune");
  ASSERT_EQ(tune.size(), 1u);
  EXPECT_NE(tune[0].find("\"word\":3722444"), std::string::npos) << tune[0];
  EXPECT_EQ(rxemu::current_stats().commands, 1u);
}

// Several threads, one event handler at a time, as libusb documents it: the
// holder of the event lock handles events and completes the transfers of
// every thread (a synchronous one of another thread among them); a waiter
// wakes when a transfer completes or the lock is given up, and times out
// when neither happens; an interruption ends the handler's wait early.
TEST(Stream, EventHandlingIsOneThreadAtATimeAsLibusbDocuments) {
  bridge b;
  pool p;
  ASSERT_NO_FATAL_FAILURE(stream_configured(b, p));
  using clock = std::chrono::steady_clock;
  const auto seconds_since = [](clock::time_point t) {
    return std::chrono::duration<double>(clock::now() - t).count();
  };

  // Nobody handles events: a waiter times out.
  libusb_lock_event_waiters(b.ctx);
  timeval short_wait{0, 20000};
  EXPECT_EQ(libusb_wait_for_event(b.ctx, &short_wait), 1);
  libusb_unlock_event_waiters(b.ctx);
  EXPECT_EQ(libusb_event_handler_active(b.ctx), 0);

  ASSERT_EQ(libusb_try_lock_events(b.ctx), 0);
  EXPECT_EQ(libusb_event_handler_active(b.ctx), 1);
  EXPECT_EQ(libusb_event_handling_ok(b.ctx), 1);
  // Another thread: the lock is taken; as a waiter it wakes at a completion.
  int other_try = -1, woke = -1, tuned = -1, sent = 0;
  double woke_after = 99;
  std::atomic<bool> other_done{false};
  std::thread other([&] {
    other_try = libusb_try_lock_events(b.ctx);
    libusb_lock_event_waiters(b.ctx);
    timeval long_wait{20, 0};
    const auto t0 = clock::now();
    woke = libusb_wait_for_event(b.ctx, &long_wait);
    woke_after = seconds_since(t0);
    libusb_unlock_event_waiters(b.ctx);
    // A tuning command from this thread, completed by the holder's handling.
    unsigned char cmd[4] = {0x01, 0x38, 0xCC, 0xCC};
    tuned = libusb_bulk_transfer(b.handle, 0x02, cmd, 4, &sent, 5000);
    other_done = true;
  });
  const auto t0 = clock::now();
  while (!other_done && seconds_since(t0) < 30) {
    timeval tv{0, 20000};
    libusb_handle_events_locked(b.ctx, &tv);
  }
  other.join();
  EXPECT_EQ(other_try, 1) << "the lock is held";
  EXPECT_EQ(woke, 0);
  EXPECT_LT(woke_after, 10) << "woken by a completion, not by the time-out";
  EXPECT_EQ(tuned, 0);
  EXPECT_EQ(sent, 4);
  EXPECT_EQ(rxemu::current_stats().commands, 1u);
  EXPECT_GT(p.completions, 0);

  // An interruption ends the holder's wait long before its time-out: with
  // nothing in flight, nothing else would.
  p.resubmit = false;
  timeval very_long{20, 0};
  const auto t1 = clock::now();
  while (p.in_flight > 0 && seconds_since(t1) < 10) {
    timeval tv{0, 20000};
    libusb_handle_events_locked(b.ctx, &tv);
  }
  ASSERT_EQ(p.in_flight, 0);
  std::thread interrupter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    libusb_interrupt_event_handler(b.ctx);
  });
  const auto t2 = clock::now();
  EXPECT_EQ(libusb_handle_events_locked(b.ctx, &very_long), 0);
  EXPECT_LT(seconds_since(t2), 10) << "the interruption ends the wait";
  interrupter.join();

  // Giving the lock up wakes a waiter.
  std::atomic<bool> waiting{false};
  double unlocked_after = 99;
  std::thread waiter([&] {
    libusb_lock_event_waiters(b.ctx);
    waiting = true;
    timeval long_wait{20, 0};
    const auto t3 = clock::now();
    EXPECT_EQ(libusb_wait_for_event(b.ctx, &long_wait), 0);
    unlocked_after = seconds_since(t3);
    libusb_unlock_event_waiters(b.ctx);
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  libusb_unlock_events(b.ctx);
  waiter.join();
  EXPECT_LT(unlocked_after, 10);
  EXPECT_EQ(libusb_event_handler_active(b.ctx), 0);
}

// Times the calling thread gave up its processor (a sleep, a wait), which
// the scheduler's preemption of a busy thread does not count.
long waits_of_this_thread() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// Unpaced, the receiver has the next packet ready whenever the host asks:
// the host never waits for the stream, whatever its speed, where the paced
// stream makes it wait for each batch of completions.
TEST(Stream, UnpacedDeliversAsFastAsTheHostTakes) {
  struct run {
    long waits;
    rxemu::stats st;
    size_t gaps, skipped;
  };
  auto stream = [](bool unpaced) {
    restart("", 1e6, true, unpaced);
    bridge b;
    run r{};
    if (!b.open(0)) return r;
    b.syncfifo();
    pool p;
    p.keep_stream = false;
    p.start(b);
    long w0 = waits_of_this_thread();
    b.run(0.3);
    r.waits = waits_of_this_thread() - w0;
    r.st = rxemu::current_stats();
    r.gaps = p.reader.gaps();
    r.skipped = p.reader.skipped;
    return r;
  };
  const run paced = stream(false), unpaced = stream(true);
  // Paced at 16 MB/s, the host wakes a few hundred times a second.
  EXPECT_GT(paced.waits, 30) << "the paced stream never made the host wait";
  EXPECT_LT(unpaced.waits * 10, paced.waits)
      << unpaced.waits << " waits unpaced, " << paced.waits << " paced";
  EXPECT_GT(unpaced.st.bytes, 0u);
  EXPECT_EQ(unpaced.st.frames_dropped, 0u);
  EXPECT_EQ(unpaced.gaps, 0u);
  EXPECT_EQ(unpaced.skipped, 0u);
  EXPECT_EQ(unpaced.st.timeouts, 0u);
  printf("[   info   ] unpaced: %.1f MB/s, %ld waits; paced: %ld waits\n", double(unpaced.st.bytes) / 0.3e6,
         unpaced.waits, paced.waits);
}

// The unplug comes at a set time `at` after the start: the stream runs until
// 3/4 of it, then the bridge sends nothing, so that every transfer the host
// has resubmitted by then is still waiting at the unplug (a host slower than
// the stream, as under an emulated processor, would otherwise have none in
// flight). Where the set-up takes more than half of `at`, or the host has not
// caught up by the unplug, the run starts again with a later one.
TEST(Stream, UnplugEndsEveryTransferAndRefusesNewOnes) {
  for (double at = 0.15;; at *= 2) {
    ASSERT_LT(at, 20.0) << "the set-up never came before the unplug";
    restart(("unplug=" + std::to_string(at) + ",timeouts=" + std::to_string(at * 0.75) + ":100").c_str(),
            test_rate, true);
    bridge b;
    if (!b.open(0) || b.bitmode(0, 0, 1) != 0 || b.bitmode(0x40, 0, 1) != 0 || rxemu::clock() > at / 2)
      continue;
    pool p;
    p.resubmit = true;
    p.start(b, pool::size, 60000);  // no time-out before the unplug, however late
    // Each transfer leaves the pool once: completed with "no device", or
    // completed before and then refused on resubmission.
    EXPECT_TRUE(b.run_until([&] { return p.lost == pool::size; }, 30.0));
    if (p.statuses[LIBUSB_TRANSFER_NO_DEVICE] == 0 && at < 10) continue;
    EXPECT_GT(p.statuses[LIBUSB_TRANSFER_COMPLETED], 0);
    EXPECT_GT(p.statuses[LIBUSB_TRANSFER_NO_DEVICE], 0);
    EXPECT_EQ(p.lost, pool::size);
    EXPECT_EQ(p.statuses[LIBUSB_TRANSFER_TIMED_OUT], 0) << "no request waited for its time-out";
    errno = 0;
    EXPECT_EQ(libusb_submit_transfer(p.transfers[0]), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(b.bitmode(0x40, 0, 1), LIBUSB_ERROR_NO_DEVICE);
    int sent = 0;
    unsigned char cmd[4] = {1, 0, 0, 0};
    EXPECT_EQ(libusb_bulk_transfer(b.handle, 0x02, cmd, 4, &sent, 100), LIBUSB_ERROR_NO_DEVICE);
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(b.ctx, &list);
    for (ssize_t i = 0; i < n; i++) {
      libusb_device_descriptor d{};
      libusb_get_device_descriptor(list[i], &d);
      EXPECT_NE(d.idVendor, 0x0403);
    }
    libusb_free_device_list(list, 1);
    return;
  }
}

// A packet fault and what the host sees of the transfer it hits.
struct packet_fault {
  const char *faults;
  int status;       // of the hit transfer
  int length;       // its actual length
  int stream_loss;  // data bytes missing from the stream
};

// Packet faults, each seen by the host as the transfer it hits.
TEST(Stream, PacketFaults) {
  using row = packet_fault;
  for (const row &r : {row{"drop@5", LIBUSB_TRANSFER_COMPLETED, 512, 510},
                       row{"short=102@5", LIBUSB_TRANSFER_COMPLETED, 102, 410},
                       row{"stall@5", LIBUSB_TRANSFER_STALL, 0, 0}}) {
    SCOPED_TRACE(r.faults);
    restart(r.faults, test_rate, true);
    bridge b;
    pool p;
    ASSERT_TRUE(stream_for(b, p, 0.08, 64));
    ASSERT_GT(p.lengths.size(), 20u);
    // The hit transfer is the fifth completion (a dropped packet never completes one).
    if (r.stream_loss != 510) {
      EXPECT_EQ(p.lengths[4], r.length);
      EXPECT_EQ(p.statuses[r.status] >= 1, true);
    }
    for (size_t i = 0; i < 20; i++) {
      bool hit = i == 4 && r.stream_loss != 510;
      EXPECT_EQ(p.lengths[i], hit ? r.length : 512) << i;
    }
    // The stream is intact but for the bytes the fault took: 8202-byte frames
    // line up again after a gap of exactly that many bytes.
    const std::vector<uint8_t> &s = p.stream;
    size_t second = 8202 - size_t(r.stream_loss);
    ASSERT_GT(s.size(), second + 4);
    EXPECT_EQ(s[second], 0xAA);
    EXPECT_EQ(s[second + 1], 0x55);
    EXPECT_EQ(rxemu::exchange("fault").size(), 1u);
  }
}

// Hostile streams: the bytes on the wire around frame counter 1.
TEST(Stream, HostileFrames) {
  struct row {
    const char *faults;
    int count;      // count field of frame 1
    size_t length;  // its bytes on the wire, through the start of frame 2
  };
  for (const row &r :
       {row{"count0@2", 0, 8202}, row{"count65535@2", 65535, 8202}, row{"shortframes=10@2", 10, 24},
        row{"garbage=100@2", 4099, 8302}, row{"sync-in-payload@2", 4099, 8202}}) {
    SCOPED_TRACE(r.faults);
    // Unpaced: a test host starved by a loaded machine must not lose the
    // frames this test looks at.
    restart(r.faults, test_rate, true, true);
    bridge b;
    pool p;
    ASSERT_TRUE(stream_for(b, p, 0.06, 128));
    const std::vector<uint8_t> &s = p.stream;
    ASSERT_GT(s.size(), 8202 + r.length + 4);
    const uint8_t *f1 = s.data() + 8202;
    EXPECT_EQ(f1[0], 0xAA);
    EXPECT_EQ(f1[1], 0x55);
    EXPECT_EQ(f1[2] << 8 | f1[3], r.count);
    // Frame 2 follows at once, a plain frame again.
    const uint8_t *f2 = f1 + r.length;
    EXPECT_EQ(f2[0], 0xAA);
    EXPECT_EQ(f2[1], 0x55);
    EXPECT_EQ(f2[2] << 8 | f2[3], rxemu::frame_words);
    EXPECT_EQ((f2[4] << 8 | f2[5]) & 0x0FFF, 2);
    if (std::string(r.faults).rfind("sync", 0) == 0) {
      EXPECT_EQ(f1[10], 0xAA);
      EXPECT_EQ(f1[11], 0x55);
      EXPECT_EQ(f1[14], 0x55);
    }
  }
}

}  // namespace

// --- transfers of several packets ----------------------------------------------

// The bus fills a transfer of several packets one packet after another, each
// led by the bridge's status bytes, and completes it once full: the stream
// arrives whole, paced and unpaced.
TEST(Stream, DeepTransfersCompleteFullAndCarryTheStreamWhole) {
  struct row {
    int count, bytes;
    bool unpaced;
  };
  for (const row &r : {row{16, 16384, false}, row{4, 65536, false}, row{32, 1536, false}, row{8, 65536, true},
                       row{64, 16384, true}}) {
    SCOPED_TRACE(std::to_string(r.count) + " x " + std::to_string(r.bytes) + (r.unpaced ? " unpaced" : ""));
    restart("", test_rate, true, r.unpaced);
    bridge b;
    pool p;
    p.keep_stream = false;
    ASSERT_TRUE(stream_for(b, p, 0.3, r.count, 1000, r.bytes));
    ASSERT_GT(p.completions, 2 * r.count);
    EXPECT_EQ(p.statuses[LIBUSB_TRANSFER_COMPLETED], p.completions);
    for (size_t i = 0; i < p.lengths.size(); i++) ASSERT_EQ(p.lengths[i], r.bytes) << i;
    EXPECT_EQ(p.bad_head, 0);
    EXPECT_EQ(p.reader.skipped, 0u);
    for (int c : p.reader.counts) ASSERT_EQ(c, rxemu::frame_words);
    rxemu::stats st = rxemu::current_stats();
    // A host too slow to take the stream (the suite under qemu on a busy
    // machine) loses whole frames in the bridge's FIFO; the transfers must
    // lose nothing more. Frames dropped after the last one delivered show
    // no gap yet.
    EXPECT_LE(p.reader.gaps(), st.frames_dropped);
    if (st.frames_dropped == 0) {
      EXPECT_EQ(p.reader.gaps(), 0u);
    }
    // Those of the completed transfers, and some of those still filling.
    EXPECT_GE(st.packets, uint64_t(p.completions) * uint64_t(r.bytes / 512));
    EXPECT_LT(st.packets, uint64_t(p.completions + r.count) * uint64_t(r.bytes / 512));
  }
}

// A time-out ends a transfer with the whole packets that arrived before it;
// the stream goes on in the next transfer without a gap.
TEST(Stream, ADeepTransferTimesOutWithThePacketsSoFar) {
  // 4 MB/s: 64 KiB take 16 ms, more than the 5 ms time-out.
  restart("", test_rate, true);
  bridge b;
  pool p;
  ASSERT_TRUE(stream_for(b, p, 0.2, 4, 5, 65536));
  ASSERT_GT(p.statuses[LIBUSB_TRANSFER_TIMED_OUT], 0);
  int with_data = 0;
  for (int len : p.lengths) {
    ASSERT_LT(len, 65536);
    ASSERT_EQ(len % 512, 0) << "only whole packets";
    if (len > 0) with_data++;
  }
  EXPECT_GT(with_data, 0);
  EXPECT_EQ(p.bad_head, 0);
  EXPECT_EQ(p.reader.skipped, 0u);
  // Only the FIFO loses frames (a slow host); frames dropped after the last
  // one delivered show no gap yet.
  const uint64_t dropped = rxemu::current_stats().frames_dropped;
  EXPECT_LE(p.reader.gaps(), dropped);
  if (dropped == 0) {
    EXPECT_EQ(p.reader.gaps(), 0u);
  }
}

// A packet fault in the fifth packet of a transfer of 32: a short packet ends
// the transfer there, a stall ends it with the packets before it, a dropped
// packet leaves it to fill on. The next transfer starts with the next packet.
TEST(Stream, PacketFaultsInADeepTransfer) {
  using row = packet_fault;  // the hit transfer is the first
  for (const row &r : {row{"short=102@5", LIBUSB_TRANSFER_COMPLETED, 4 * 512 + 102, 410},
                       row{"stall@5", LIBUSB_TRANSFER_STALL, 4 * 512, 0},
                       row{"drop@5", LIBUSB_TRANSFER_COMPLETED, 16384, 510}}) {
    SCOPED_TRACE(r.faults);
    restart(r.faults, test_rate, true);
    bridge b;
    pool p;
    ASSERT_TRUE(stream_for(b, p, 0.1, 8, 1000, 16384));
    ASSERT_GT(p.lengths.size(), 3u);
    EXPECT_EQ(p.lengths[0], r.length);
    EXPECT_EQ(p.statuses[r.status] >= 1, true);
    for (size_t i = 1; i < 3; i++) EXPECT_EQ(p.lengths[i], 16384) << i;
    EXPECT_EQ(p.bad_head, 0);
    const std::vector<uint8_t> &s = p.stream;
    size_t second = 8202 - size_t(r.stream_loss);
    ASSERT_GT(s.size(), second + 4);
    EXPECT_EQ(s[second], 0xAA);
    EXPECT_EQ(s[second + 1], 0x55);
  }
}

// A request whose length is no multiple of the packet: a packet that does
// not fit in what is left of the buffer overflows it; the packets before it
// stay, the one that did not fit is lost.
TEST(Stream, APacketThatDoesNotFitOverflowsTheTransfer) {
  struct row {
    int bytes, actual;
  };
  for (const row &r : {row{100, 0}, row{700, 512}, row{1600, 1536}}) {
    SCOPED_TRACE(r.bytes);
    restart("", test_rate, true);
    bridge b;
    pool p;
    ASSERT_TRUE(stream_for(b, p, 0.05, 1, 1000, r.bytes));
    ASSERT_GT(p.lengths.size(), 1u);
    EXPECT_EQ(p.statuses[LIBUSB_TRANSFER_OVERFLOW], p.completions);
    for (int len : p.lengths) ASSERT_EQ(len, r.actual);
  }
}

// The host controller signals completions once about a quarter of the pool's
// packets are full: pools of as many packets get the same batches, however
// the packets are grouped into transfers.
TEST(Stream, CompletionBatchesFollowThePoolsPacketsNotItsTransfers) {
  struct row {
    int count, bytes;
  };
  // 200 packets: 0.25 x 200 x 510 bytes at 16 MB/s, 1.59 ms, between the
  // batches' bounds of 1 and 2 ms.
  const double expected = 0.25 * 200 * 510 * (512 / 1e6) / 8202;
  for (const row &r : {row{200, 512}, row{100, 1024}, row{25, 4096}, row{2, 51200}}) {
    SCOPED_TRACE(std::to_string(r.count) + " x " + std::to_string(r.bytes));
    restart("", 1e6, true);
    bridge b;
    ASSERT_TRUE(b.open(0));
    b.syncfifo();
    pool p;
    p.resubmit = false;
    p.start(b, r.count, 1000, r.bytes);
    EXPECT_NEAR(rxemu::model_batch_interval(), expected, 1e-9);
  }
}

namespace {

// The kernel's usbfs memory limit: what usbfs counts of the transfers not
// yet taken back (the buffer, 288 bytes of the kernel's own records per URB,
// and 32 bytes per scatter-gather piece of 16 KiB beyond the first) may not
// exceed it, and a submission beyond it is refused with LIBUSB_ERROR_NO_MEM
// (ENOMEM) until a transfer is taken back. 0 is no limit.
TEST(Stream, SubmissionsBeyondTheUsbfsMemoryLimitAreRefused) {
  struct Case {
    int limit_mb, count, bytes, admitted;
  } cases[] = {// 65 952 bytes each: 16 MiB of buffers alone would take 256
               {16, 1024, 65536, 254},
               {16, 256, 65536, 254},
               // 800 bytes each: the default pool counts 200 KiB
               {16, 256, 512, 256},
               // 16 672 bytes each: one piece, no scatterlist
               {1, 80, 16384, 62},
               // 17 248 bytes each: two pieces
               {1, 80, 16896, 60},
               {0, 1024, 65536, 1024}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.bytes) + " under " +
                 std::to_string(c.limit_mb) + " MiB");
    rxemu::settings s;
    s.sample_rate = test_rate;
    s.usbfs_memory_mb = c.limit_mb;
    s.latency_ms = 0;  // nothing completes meanwhile: the receiver is silent, and no status packet frees room
    ASSERT_TRUE(rxemu::reset(s));
    bridge b;
    ASSERT_TRUE(b.open(0));
    std::vector<unsigned char> data(size_t(c.bytes));
    std::vector<libusb_transfer *> ts;
    int admitted = 0, refused = 0;
    for (int i = 0; i < c.count; i++) {
      libusb_transfer *t = libusb_alloc_transfer(0);
      libusb_fill_bulk_transfer(
          t, b.handle, rxemu::ep_stream, data.data(), c.bytes, [](libusb_transfer *) {}, nullptr, 60000);
      const int r = libusb_submit_transfer(t);
      (r == 0 ? admitted : refused)++;
      if (r != 0) {
        EXPECT_EQ(r, LIBUSB_ERROR_NO_MEM);
      }
      ts.push_back(t);
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(rxemu::current_stats().refused_memory, uint64_t(refused));
    // One cancelled and done: its room is free again. Done is when the host
    // has taken its completion, which a loaded host may do a call later.
    if (refused > 0) {
      ASSERT_EQ(libusb_cancel_transfer(ts[0]), 0);
      int r = LIBUSB_ERROR_NO_MEM;
      for (const double end = rxemu::clock() + 10; r == LIBUSB_ERROR_NO_MEM && rxemu::clock() < end;) {
        timeval tv{0, 10000};
        libusb_handle_events_timeout(b.ctx, &tv);
        r = libusb_submit_transfer(ts[size_t(admitted)]);
      }
      EXPECT_EQ(r, 0);
      EXPECT_EQ(libusb_submit_transfer(ts[size_t(admitted) + 1]), LIBUSB_ERROR_NO_MEM);
    }
    for (libusb_transfer *t : ts) libusb_cancel_transfer(t);
    timeval tv{0, 0};
    libusb_handle_events_timeout(b.ctx, &tv);
    for (libusb_transfer *t : ts) libusb_free_transfer(t);
  }
}

// A synchronous transfer is counted while it runs, as libusb submits it: a
// 4-byte tuning command counts 292 bytes. Pools that leave less than that
// under the limit refuse it, one that leaves exactly that takes it; a
// stream transfer that has completed still counts until it is taken back;
// once one is, the command goes.
TEST(Stream, ASynchronousTransferNeedsRoomUnderTheUsbfsLimit) {
  struct Case {
    int limit_mb, count, bytes;
    bool refused;
  } cases[] = {// 26 x 40 320 bytes: 256 bytes left under 1 MiB
               {1, 26, 39936, true},
               // 269 x 62 368 bytes: 224 left under 16 MiB
               {16, 269, 61952, true},
               // 15 x 65 952 bytes, then 3 x 16 672 and 8 988: 292 bytes left, just the command's
               {1, 15, 65536, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.bytes) + " under " +
                 std::to_string(c.limit_mb) + " MiB");
    rxemu::settings s;
    s.sample_rate = test_rate;
    s.usbfs_memory_mb = c.limit_mb;
    s.latency_ms = 0;
    ASSERT_TRUE(rxemu::reset(s));
    bridge b;
    ASSERT_TRUE(b.open(0));
    ASSERT_NO_FATAL_FAILURE(b.syncfifo());
    std::vector<unsigned char> data(size_t(c.count) * size_t(c.bytes));
    std::vector<libusb_transfer *> ts;
    auto submit = [&](unsigned char *at, int bytes) {
      libusb_transfer *t = libusb_alloc_transfer(0);
      libusb_fill_bulk_transfer(
          t, b.handle, rxemu::ep_stream, at, bytes, [](libusb_transfer *) {}, nullptr, 60000);
      ts.push_back(t);
      return libusb_submit_transfer(t);
    };
    for (int i = 0; i < c.count; i++)
      ASSERT_EQ(submit(data.data() + size_t(i) * size_t(c.bytes), c.bytes), 0) << i;
    // The last case fills 1 MiB but 292 bytes: 989 280 + 3 x 16 672 + 8 988 = 1 048 284.
    if (!c.refused) {
      for (int i = 0; i < 3; i++) ASSERT_EQ(submit(data.data() + size_t(i) * 16384, 16384), 0) << i;
      ASSERT_EQ(submit(data.data() + 3 * 16384, 8700), 0);
    }
    ASSERT_EQ(submit(data.data(), 512), LIBUSB_ERROR_NO_MEM) << "the limit is full";
    unsigned char cmd[4] = {rxemu::opcode_tune, 0x28, 0x00, 0x00};
    int moved = -1;
    if (!c.refused) {
      EXPECT_EQ(libusb_bulk_transfer(b.handle, rxemu::ep_command, cmd, 4, &moved, 1000), 0);
      EXPECT_EQ(moved, 4);
    } else {
      EXPECT_EQ(libusb_bulk_transfer(b.handle, rxemu::ep_command, cmd, 4, &moved, 1000), LIBUSB_ERROR_NO_MEM);
      EXPECT_EQ(moved, 0);
      EXPECT_EQ(rxemu::current_stats().refused_memory, 2u);
      // Completed, not yet taken: still counted, as the kernel counts a URB
      // until it is reaped.
      ASSERT_EQ(libusb_cancel_transfer(ts[0]), 0);
      EXPECT_EQ(libusb_bulk_transfer(b.handle, rxemu::ep_command, cmd, 4, &moved, 1000), LIBUSB_ERROR_NO_MEM);
      int r = LIBUSB_ERROR_NO_MEM;
      for (const double end = rxemu::clock() + 10; r == LIBUSB_ERROR_NO_MEM && rxemu::clock() < end;) {
        timeval tv{0, 10000};
        libusb_handle_events_timeout(b.ctx, &tv);
        r = libusb_bulk_transfer(b.handle, rxemu::ep_command, cmd, 4, &moved, 1000);
      }
      EXPECT_EQ(r, 0);
      EXPECT_EQ(moved, 4);
      // Its room is free again once it is done: the cancelled transfer goes back.
      EXPECT_EQ(libusb_submit_transfer(ts[0]), 0);
    }
    for (libusb_transfer *t : ts) libusb_cancel_transfer(t);
    timeval tv{0, 0};
    libusb_handle_events_timeout(b.ctx, &tv);
    for (libusb_transfer *t : ts) libusb_free_transfer(t);
  }
}

}  // namespace
