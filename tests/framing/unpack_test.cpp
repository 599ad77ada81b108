// SPDX-License-Identifier: MIT
// `unpack` bound to its real consumers: the lost-frame count of the spectrum
// processing and the centre-frequency labels, drawn into a private X server.
#include "support/xvfb.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/virazodi.h"
#include "display/display.h"
#include "dsp/dsp.h"
#include "dsp/frame_path.h"

namespace {

using bytes = std::vector<unsigned char>;

// A short frame whose word 0 carries the 12-bit counter; short frames are
// enough here, as fewer than 101 frames are never analysed.
void append_frame(bytes &s, uint16_t counter, uint16_t fill) {
  const uint16_t w[] = {counter, 0x0102, 0x0304, fill, uint16_t(fill ^ 0xAA55)};
  s.insert(s.end(), {0xAA, 0x55, 0x00, 0x05});
  for (uint16_t x : w) s.insert(s.end(), {uint8_t(x >> 8), uint8_t(x)});
}

// Feeds the stream in 512-byte transfers (510 stream bytes after the
// bridge's status bytes), the last one short.
void feed(const bytes &stream, tuning_state *t) {
  for (size_t at = 0; at < stream.size(); at += 510) {
    unsigned char tr[512] = {0x31, 0x60};
    const size_t n = std::min<size_t>(510, stream.size() - at);
    std::copy(stream.begin() + long(at), stream.begin() + long(at + n), tr + 2);
    unpack(tr, int(n + 2), t);
  }
}

// Feeds the stream as the bridge sends it, in packets of the given lengths
// (status bytes included, cycled), gathered into transfers of up to `depth`
// packets; a short packet ends its transfer.
void feed_packets(const bytes &stream, const std::vector<int> &lengths, int depth, tuning_state *t) {
  std::vector<unsigned char> tr;
  int in_transfer = 0;
  size_t k = 0;
  for (size_t at = 0; at < stream.size(); k++) {
    const int len = lengths[k % lengths.size()];
    const size_t n = std::min<size_t>(size_t(len - 2), stream.size() - at);
    tr.insert(tr.end(), {0x31, 0x60});
    tr.insert(tr.end(), stream.begin() + long(at), stream.begin() + long(at + n));
    at += n;
    in_transfer++;
    if (n + 2 < 512 || in_transfer == depth || at == stream.size()) {
      unpack(tr.data(), int(tr.size()), t);
      tr.clear();
      in_transfer = 0;
    }
  }
}

vz_test::PixelRegion screen_now() {
  XSync(dis, False);
  return vz_test::read_region(dis, win, 0, 0, 1000, 690);
}

std::string run_captured(const bytes &stream, tuning_state *t) {
  testing::internal::CaptureStdout();
  feed(stream, t);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// One frame, its counter `counter` and its words `fill`, fed with the tuning
// at `freq`: what it printed.
std::string frame_at(tuning_state *t, double freq, uint16_t counter, uint16_t fill) {
  t->freq = freq;
  bytes frame;
  append_frame(frame, counter, fill);
  return run_captured(frame, t);
}

// The program's window on a private X server, tuned to 10 MHz.
class unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << x.error();
    x.export_display();
    init_x(1000, 690, "tebo_fft_4x16c_UI", "VIRAZODI");
    setpal16(barva);
    t.freq = 10000000.0;
  }
  void TearDown() override {
    if (dis) XCloseDisplay(dis);
    dis = nullptr;
  }

  vz_test::Xvfb x;
  tuning_state t{};
};

TEST_F(unpack, each_complete_frame_reaches_the_spectrum_processing_and_redraws_the_labels) {
  const vz_test::PixelRegion blank = screen_now();

  // Half a frame: nothing to consume yet, nothing drawn.
  bytes first;
  append_frame(first, 1, 0x1111);
  const bytes head(first.begin(), first.begin() + 7);
  EXPECT_EQ(run_captured(head, &t), "");
  EXPECT_TRUE(screen_now().pixels == blank.pixels);

  // The rest of it, then frames 2 and 3, a gap of three, and frame 7 split
  // across two transfers.
  bytes rest(first.begin() + 7, first.end());
  append_frame(rest, 2, 0x2222);
  append_frame(rest, 3, 0x3333);
  append_frame(rest, 7, 0x7777);
  EXPECT_EQ(run_captured(rest, &t), "3 lost packets!\n");
  EXPECT_EQ(paket[0], 7);
  EXPECT_EQ(paket[3], 0x7777);
  EXPECT_EQ(paket[4], 0x7777 ^ 0xAA55);

  const vz_test::PixelRegion at_10mhz = screen_now();
  EXPECT_FALSE(at_10mhz.pixels == blank.pixels) << "no labels drawn";

  // The labels follow the tuning record, one frame later.
  EXPECT_EQ(frame_at(&t, 12345000.0, 8, 0x8888), "");
  const vz_test::PixelRegion at_12mhz = screen_now();
  EXPECT_FALSE(at_12mhz.pixels == at_10mhz.pixels) << "labels not redrawn for the new frequency";

  // Back at 10 MHz the labels are exactly those drawn before.
  EXPECT_EQ(frame_at(&t, 10000000.0, 9, 0x9999), "");
  EXPECT_TRUE(screen_now().pixels == at_10mhz.pixels);
}

// A frame of `n` words longer than a packet, its counter in word 0.
void append_long_frame(bytes &s, uint16_t counter, int n) {
  s.insert(s.end(), {0xAA, 0x55, uint8_t(n >> 8), uint8_t(n)});
  s.insert(s.end(), {uint8_t(counter >> 8), uint8_t(counter)});
  for (int i = 1; i < n; i++) s.insert(s.end(), {uint8_t(i >> 8), uint8_t(0x11 * (i & 7))});
}

// The same lossy stream in one-packet transfers and in deep ones, with short
// packets ending transfers early: the same "lost packets" lines and the same
// last frame.
TEST_F(unpack, deep_transfers_report_the_lost_frames_of_one_packet_transfers) {
  // Frames 100 ... 140 less 105 ... 107 and 120 lost whole in the receiver,
  // and three bytes cut out of frame 125 (a lost piece of a packet), whose
  // frame then absorbs the head of 126. With these lengths packet heads fall
  // inside the sync pair or the count of some frames.
  bytes s;
  for (uint16_t c = 100; c <= 140; c++) {
    if ((c >= 105 && c <= 107) || c == 120) continue;
    append_long_frame(s, c, 180 + 9 * (c % 3));
    if (c == 125) s.erase(s.end() - 40, s.end() - 37);
  }
  bytes last;
  append_long_frame(last, 140, 180 + 9 * (140 % 3));
  const std::string expected = "3 lost packets!\n1 lost packets!\n1 lost packets!\n";

  struct way {
    const char *name;
    std::vector<int> lengths;
    int depth;
  };
  const way ways[] = {
      {"one packet a transfer", {512}, 1},
      {"32 packets a transfer", {512}, 32},
      {"32 packets, short packets among them", {512, 512, 512, 200, 512, 2, 512, 512, 512, 512, 511}, 32},
      {"4 packets a transfer", {512, 512, 512, 512, 512, 77}, 4},
  };
  for (const way &w : ways) {
    SCOPED_TRACE(w.name);
    // Each run starts after frame 99, so the counter check starts alike.
    bytes lead;
    append_long_frame(lead, 99, 3);
    run_captured(lead, &t);
    testing::internal::CaptureStdout();
    feed_packets(s, w.lengths, w.depth, &t);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    for (size_t i = 0; i + 4 < last.size(); i += 2)
      ASSERT_EQ(paket[i / 2], last[i + 4] << 8 | last[i + 5]) << "word " << i / 2;
  }
}

}  // namespace
