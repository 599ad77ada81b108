// SPDX-License-Identifier: MIT
// The frames the display leaves out of its hold after a retune, against
// what the emulated receiver delivers: for pools of every shape the options
// allow (up to the transfers' time-out), a host that stalls until every
// transfer is full and the bridge has backed up sends its tuning command
// then; the frames of the old tuning that still reach it are never more
// than settle_frames says, and at most two fewer.
#include "app/settle.h"
#include "emu/helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

struct shape {
  int transfers, size;
};

TEST(RetuneSettle, NoMoreFramesOfTheOldTuningThanTheCountLeavesOut) {
  for (const shape sh : {shape{1, 512}, shape{2, 512}, shape{256, 512}, shape{31, 4096}, shape{1024, 512},
                         shape{1, 65536}, shape{16, 65536}, shape{64, 65536}}) {
    SCOPED_TRACE(std::to_string(sh.transfers) + " transfers of " + std::to_string(sh.size) + " bytes");
    rxemu::settings s;
    s.configured = true;
    s.usbfs_memory_mb = 0;
    std::string error;
    ASSERT_TRUE(rxemu::reset(s, &error)) << error;
    emutest::bridge b;
    ASSERT_TRUE(b.open(0));
    b.syncfifo();
    emutest::pool p;
    p.keep_stream = false;
    // The receiver starts at word 0; the command tunes it to 10 MHz.
    constexpr uint32_t tuned = 0x280000;
    bool retuned = false;
    int old = 0, fresh = 0;
    p.reader.on_frame = [&](const std::vector<uint16_t> &w) {
      if (!retuned || w.size() < 3) return;
      ((uint32_t(w[1] & 0xFF) << 16 | w[2]) == tuned ? fresh : old)++;
    };
    p.start(b, sh.transfers, 1000, sh.size);
    ASSERT_FALSE(HasFatalFailure());
    b.run(0.1);  // streaming, a frame under way in the parser
    // The stall: longer than the pool takes to fill at 16 MB/s, and than the
    // bridge then takes to back up.
    const double fill_s = double(sh.transfers) * sh.size / 16.0e6;
    std::this_thread::sleep_for(std::chrono::duration<double>(fill_s + 0.02));
    retuned = true;
    unsigned char command[4] = {0x01, 0x28, 0x00, 0x00};
    int sent = 0;
    ASSERT_EQ(libusb_bulk_transfer(b.handle, 0x02, command, 4, &sent, 1000), 0);
    ASSERT_TRUE(b.run_until([&] { return fresh > 0; }, 2.0)) << "no frame of the new tuning";
    const int settle = settle_frames(sh.transfers, sh.size);
    EXPECT_LE(old, settle) << "frames of the old tuning after the command";
    // Beside the pool, the stalled bridge holds more than its FIFO: had it
    // held less at a frame's end, that frame would have been written.
    EXPECT_GE(old, settle - 2);
    RecordProperty("old_" + std::to_string(sh.transfers) + "x" + std::to_string(sh.size),
                   std::to_string(old) + " of " + std::to_string(settle));
  }
}

}  // namespace
