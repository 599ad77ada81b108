// SPDX-License-Identifier: MIT
// The frame guard against streams made here: clean runs, a packet lost inside
// a frame (a splice), a stall longer than a turn of the 12-bit counter, noise
// with false sync pairs, counters the clock does not allow, frames of the
// wrong length, and a capture read back without a clock. Every frame the
// guard lets through must be a frame that was sent, at its place.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "dsp/frame_guard.h"

namespace {

constexpr double fps_1ms = 1e6 / 512;  // 1 MS/s
constexpr int frame_bytes_on_wire = 4 + 2 * frame_words;

// Frame number `n` of the stream as the receiver sends it: its counter in
// word 0, n itself in words 1 and 2 (not interpreted by the guard) and
// sample words that differ from frame to frame.
std::vector<uint16_t> frame_words_of(uint64_t n) {
  std::vector<uint16_t> w(static_cast<size_t>(frame_words));
  w[0] = uint16_t(0x3000 | (n & 0xFFF));
  w[1] = uint16_t(n >> 16);
  w[2] = uint16_t(n & 0xFFFF);
  // No 0xAA in the samples: a false sync pair inside a frame that a splice
  // leaves the parser hunting in would make the counts of the cases below
  // depend on chance (the noise cases bring such pairs on purpose).
  for (size_t k = 3; k < w.size(); k++) w[k] = uint16_t(((n * 2654435761u + k * 40503u) >> 7) & 0x7F7F);
  return w;
}

uint64_t number_of(const uint16_t *w) { return uint64_t(w[1]) << 16 | w[2]; }

// The stream's bytes with, for each, the time (ns) the receiver had made it.
struct stream {
  std::vector<uint8_t> bytes;
  std::vector<int64_t> made;
  double fps = fps_1ms;

  void frame(uint64_t n, unsigned count = unsigned(frame_words)) {
    const std::vector<uint16_t> w = frame_words_of(n);
    const int64_t t = int64_t(double(n + 1) / fps * 1e9);
    auto put = [&](uint8_t b) {
      bytes.push_back(b);
      made.push_back(t);
    };
    put(sync_first);
    put(sync_second);
    put(uint8_t(count >> 8));
    put(uint8_t(count & 0xFF));
    for (unsigned k = 0; k < count; k++) {
      const uint16_t v = k < w.size() ? w[k] : uint16_t(0x1234);
      put(uint8_t(v >> 8));
      put(uint8_t(v & 0xFF));
    }
  }
  void frames(uint64_t first, uint64_t last) {
    for (uint64_t n = first; n <= last; n++) frame(n);
  }
  // Noise after the last frame, with false sync pairs in it: each
  // announces 4099 words or 7, and the noise goes on.
  void noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    const int64_t t = made.empty() ? 0 : made.back();
    for (size_t i = 0; i < n; i++) {
      uint8_t b = uint8_t(rng());
      const size_t at = i % 37, pair = i / 37;
      if (at == 5) b = sync_first;
      if (at == 6) b = sync_second;
      if (at == 7) b = pair % 2 == 0 ? uint8_t(frame_words >> 8) : 0;
      if (at == 8) b = pair % 2 == 0 ? uint8_t(frame_words & 0xFF) : 7;
      bytes.push_back(b);
      made.push_back(t);
    }
  }
};

// The guard's view of one frame it let through.
struct passed {
  uint64_t number;  // the frame's own number (words 1 and 2)
  uint64_t index, missing, left_out;
  bool known;
  bool sent;  // its words are exactly those of frame `number`
};

struct run {
  std::vector<passed> out;
  guard_totals totals;
};

// What the guard passed on: the frame, where and what it says of the gap
// before it, and whether its words are that frame's.
void record(run &r, const guard_frame &f) {
  const uint64_t n = number_of(f.words);
  const std::vector<uint16_t> w = frame_words_of(n);
  r.out.push_back(
      {n, f.index, f.missing, f.left_out, f.count_known, std::equal(w.begin(), w.end(), f.words)});
}

// The stream in packets of 510 bytes behind the two status bytes, each
// arriving `late_ns` after its last byte was made; `drop` lists packets
// (numbered from 0) that never arrive. `clock`: the guard is given the
// arrival times.
// `held_bytes`: what the guard is told can wait between the receiver and it.
run guard_run(const stream &s, std::vector<size_t> drop = {}, bool clock = true, int64_t late_ns = 300000,
              double nominal_fps = 0, uint64_t held_bytes = 0) {
  frame_guard g;
  frame_guard_settings set;
  set.frames_per_s = nominal_fps > 0 ? nominal_fps : s.fps;
  set.clock = clock;
  set.held_bytes = held_bytes;
  guard_reset(g, set);
  run r;
  auto take = [&](const guard_frame &f) { record(r, f); };
  constexpr size_t payload = size_t(packet_size - status_bytes);
  for (size_t at = 0, p = 0; at < s.bytes.size(); at += payload, p++) {
    const size_t n = std::min(payload, s.bytes.size() - at);
    if (std::find(drop.begin(), drop.end(), p) != drop.end()) continue;
    unsigned char pkt[packet_size] = {0x31, 0x60};
    std::copy(s.bytes.begin() + long(at), s.bytes.begin() + long(at + n), pkt + status_bytes);
    guard_packets(g, pkt, int(n) + status_bytes, s.made[at + n - 1] + late_ns, take);
  }
  guard_flush(g, take);
  r.totals = g.totals;
  return r;
}

// Every frame let through is one that was sent, and its place in the stream
// is its number from the first frame let through.
void expect_true_frames(const run &r) {
  ASSERT_FALSE(r.out.empty());
  const uint64_t first = r.out[0].number;
  for (const passed &p : r.out) {
    EXPECT_TRUE(p.sent) << "frame " << p.number << " let through with words it was not sent with";
    EXPECT_EQ(p.index, p.number - first) << "frame " << p.number;
  }
}

TEST(FrameGuard, CleanStreamPassesEveryFrameFromAnyFirstCounter) {
  stream s;
  s.frames(3000, 3000 + 40);  // the counter turns at 4096 on the way
  s.frames(3041, 3041 + 1100);
  const run r = guard_run(s);
  expect_true_frames(r);
  EXPECT_EQ(r.out.size(), 1142u);
  EXPECT_EQ(r.out.front().index, 0u);  // the first frame sets the counter
  EXPECT_EQ(r.totals.missing, 0u);
  EXPECT_EQ(r.totals.spliced + r.totals.unbelieved + r.totals.wrong_length, 0u);
}

// One table: each way the stream goes wrong, and what must come through.
struct fault_case {
  const char *name;
  stream s;
  std::vector<size_t> drop;
  bool clock;
  uint64_t passed_frames;  // frames let through
  uint64_t missing;        // frames missing in total
  bool known;              // every gap's count is known
  double nominal_fps = 0;  // the rate the guard is told, when not the stream's
};

std::ostream &operator<<(std::ostream &o, const fault_case &c) { return o << c.name; }

std::vector<fault_case> fault_cases() {
  std::vector<fault_case> v;
  {
    // Packet 100 lies inside frame 6 (8202 bytes a frame, 510 a packet):
    // frame 6 takes the start of frame 7, frame 7's rest is skipped.
    fault_case c{"spliced packet", {}, {100}, true, 0, 0, true};
    c.s.frames(0, 19);
    c.passed_frames = 18, c.missing = 2;
    v.push_back(c);
  }
  {
    // Three packets in a row, and a lone one later.
    fault_case c{"spliced packets", {}, {40, 41, 42, 300}, true, 0, 0, true};
    c.s.frames(0, 39);
    // Packets 40-42 hold bytes 20400 ... 21929: frame 2 and the start of 3
    // (frames are 8202 bytes); packet 300, bytes 153000 ... 153509, frame 18.
    c.passed_frames = 40 - 4, c.missing = 4;
    v.push_back(c);
  }
  {
    // A stall of 3 s at 1 MS/s: 5859 frames never made, more than a turn.
    fault_case c{"stall of 3 s", {}, {}, true, 0, 0, true};
    c.s.frames(0, 29);
    c.s.frames(30 + 5859, 30 + 5859 + 29);
    c.passed_frames = 60, c.missing = 5859;
    v.push_back(c);
  }
  {
    // The same stall, with the frame the bridge held through it: it comes
    // out with the first ones made after it, 3 s late, and is still the
    // next frame.
    fault_case c{"frame held through a stall of 3 s", {}, {}, true, 0, 0, true};
    c.s.frames(0, 29);
    const size_t held = c.s.bytes.size();
    c.s.frame(30);
    c.s.frames(31 + 5858, 31 + 5858 + 29);
    for (size_t i = held; i < held + size_t(frame_bytes_on_wire); i++) c.s.made[i] = c.s.made.back();
    c.passed_frames = 61, c.missing = 5858;
    v.push_back(c);
  }
  {
    // Told 1 MS/s, the stream comes at 250 kS/s with two frames lost every
    // 60 for 3 s: the guard times the stream itself, across the short gaps,
    // and counts no turn that did not happen.
    fault_case c{"short gaps at a quarter of the rate told", {}, {}, true, 0, 0, true};
    c.s.fps = 250e3 / 512;
    uint64_t n = 0;
    for (int k = 0; k < 24; k++, n += 2) {
      c.s.frames(n, n + 57);
      n += 58;
    }
    c.nominal_fps = fps_1ms;
    c.passed_frames = 24 * 58, c.missing = 23 * 2;
    v.push_back(c);
  }
  {
    // The first frame waited in the bridge until the transfers were there,
    // while the 99 after it were lost: it arrives with frame 100, and the
    // gap is counted, and known.
    fault_case c{"first frame that waited", {}, {}, true, 0, 0, true};
    c.s.frame(0);
    const size_t first = c.s.bytes.size();
    c.s.frames(100, 115);
    for (size_t i = 0; i < first; i++) c.s.made[i] = c.s.made[first];
    c.passed_frames = 17, c.missing = 99;
    v.push_back(c);
  }
  {
    // The same stall at 3.31 MS/s: 19 394 frames, four turns and more.
    fault_case c{"stall of 3 s at 3.31 MS/s", {}, {}, true, 0, 0, true};
    c.s.fps = 3.31e6 / 512;
    c.s.frames(0, 29);
    c.s.frames(30 + 19394, 30 + 19394 + 29);
    c.passed_frames = 60, c.missing = 19394;
    v.push_back(c);
  }
  {
    // Noise with false sync pairs after frames 5 and 12: the frame before
    // the noise is not followed by a sync pair, and what the noise makes up
    // is never a frame.
    fault_case c{"noise with false sync pairs", {}, {}, true, 0, 0, true};
    c.s.frames(0, 5);
    c.s.noise(64, 1);
    c.s.frames(6, 12);
    c.s.noise(3000, 2);
    c.s.frames(13, 40);
    v.push_back(c);
  }
  {
    // Frames of 3 words and of 65535 words: neither is let through.
    fault_case c{"wrong lengths", {}, {}, true, 0, 0, true};
    c.s.frames(0, 9);
    c.s.frame(10, 3);
    c.s.frames(11, 19);
    c.s.frame(20, 4100);
    c.s.frames(21, 29);
    c.passed_frames = 28, c.missing = 2;
    v.push_back(c);
  }
  {
    // Read back without a clock: a gap is what the counter shows, and its
    // count is not known.
    fault_case c{"no clock", {}, {}, false, 0, 0, false};
    c.s.frames(0, 9);
    c.s.frames(10 + 5000, 10 + 5000 + 9);
    c.passed_frames = 20, c.missing = 5000 - 4096;
    v.push_back(c);
  }
  return v;
}

class FrameGuardFaults : public testing::TestWithParam<fault_case> {};

TEST_P(FrameGuardFaults, LetsThroughSentFramesAtTheirPlaces) {
  const fault_case &c = GetParam();
  const run r = guard_run(c.s, c.drop, c.clock, 300000, c.nominal_fps);
  if (c.clock || c.known) expect_true_frames(r);
  for (const passed &p : r.out) EXPECT_TRUE(p.sent) << "frame " << p.number;
  bool known = true;
  for (const passed &p : r.out) known = known && p.known;
  EXPECT_EQ(known, c.known);
  if (c.passed_frames > 0) {
    EXPECT_EQ(r.out.size(), c.passed_frames);
    EXPECT_EQ(r.totals.missing, c.missing);
  } else {
    // Noise: every frame around it that the stream follows directly.
    EXPECT_GE(r.out.size(), 30u);
    EXPECT_EQ(r.out.back().number, 40u);
    EXPECT_EQ(r.out.back().index, 40u);
  }
  // What is missing is what is missing in the numbers.
  uint64_t missing = 0;
  for (size_t i = 1; i < r.out.size(); i++) {
    EXPECT_EQ(r.out[i].missing, r.out[i].index - r.out[i - 1].index - 1);
    EXPECT_LE(r.out[i].left_out, r.out[i].missing);
    missing += r.out[i].missing;
  }
  EXPECT_EQ(missing, r.totals.missing);
}

// The same table, the guard told what the module's default pool holds: a
// host on time gives the same frames and counts.
TEST_P(FrameGuardFaults, LetsThroughTheSameFramesWhenToldWhatCanWait) {
  const fault_case &c = GetParam();
  const run plain = guard_run(c.s, c.drop, c.clock, 300000, c.nominal_fps);
  const run told = guard_run(c.s, c.drop, c.clock, 300000, c.nominal_fps, guard_held_bytes(64, 16384));
  ASSERT_EQ(told.out.size(), plain.out.size());
  for (size_t i = 0; i < told.out.size(); i++) {
    EXPECT_EQ(told.out[i].number, plain.out[i].number);
    EXPECT_EQ(told.out[i].index, plain.out[i].index) << "frame " << told.out[i].number;
    EXPECT_EQ(told.out[i].known, plain.out[i].known) << "frame " << told.out[i].number;
  }
  EXPECT_EQ(told.totals.missing, plain.totals.missing);
  EXPECT_EQ(told.totals.unbelieved, plain.totals.unbelieved);
}

INSTANTIATE_TEST_SUITE_P(Table, FrameGuardFaults, testing::ValuesIn(fault_cases()),
                         [](const testing::TestParamInfo<fault_case> &i) {
                           std::string n = i.param.name;
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(FrameGuard, CounterThatTheClockDoesNotAllowIsNotBelieved) {
  // Frame 10 carries the counter of frame 1500, 0.77 s too soon; the
  // stream goes on with 11.
  stream s;
  s.frames(0, 9);
  const size_t at = s.bytes.size();
  s.frame(10);
  s.frames(11, 30);
  // Word 0 of frame 10 (after its sync pair and count).
  s.bytes[at + 4] = uint8_t(0x30 | (1500 >> 8));
  s.bytes[at + 5] = uint8_t(1500 & 0xFF);
  const run r = guard_run(s);
  ASSERT_EQ(r.out.size(), 30u);
  for (const passed &p : r.out) EXPECT_NE(p.number, 10u);
  EXPECT_EQ(r.totals.unbelieved, 1u);
  EXPECT_EQ(r.out.back().index, 30u);
  EXPECT_EQ(r.totals.missing, 1u);
}

TEST(FrameGuard, ARateTimedByALateArrivalStillBelievesTheFrameAfterAGap) {
  // The host is busy at the end of the first run (its last 40 frames
  // arrive together, 30 ms late), so the run seems 9 % slower than it is;
  // then 0.4 s of frames are lost. The frame after the gap is the next
  // frame that was sent, its count known.
  stream s;
  s.frames(0, 599);
  const size_t late_from = s.bytes.size() - 40 * size_t(frame_bytes_on_wire);
  const int64_t late_at = s.made.back() + int64_t(30e6);
  for (size_t i = late_from; i < s.bytes.size(); i++) s.made[i] = late_at;
  const uint64_t lost = uint64_t(0.4 * s.fps);
  s.frames(600 + lost, 600 + lost + 50);
  const run r = guard_run(s);
  expect_true_frames(r);
  EXPECT_EQ(r.out.size(), 651u);
  EXPECT_EQ(r.totals.unbelieved, 0u);
  EXPECT_EQ(r.totals.missing, lost);
  for (const passed &p : r.out) EXPECT_TRUE(p.known) << "frame " << p.number;
}

constexpr int64_t ms = 1000000;

// Frames first ... last, none arriving before `at_ns` (0: each as it is made;
// later: a host that handles them only then).
struct lag_part {
  uint64_t first, last;
  int64_t at_ns;
};

// A host that lags behind the stream before a stall longer than a turn of
// the counter: its frames arrive late, the frames after the stall on time.
// Told what can wait, the guard counts the stall whole, or says that it
// cannot; never a turn short or over.
struct lag_case {
  const char *name;
  double fps;
  std::vector<lag_part> parts;
  uint64_t held_bytes;
  uint64_t missing;  // the frames the receiver lost
  bool known;        // the guard can tell
};

std::ostream &operator<<(std::ostream &o, const lag_case &c) { return o << c.name; }

// The case's frames in packets of 510 bytes behind the status bytes, each
// arriving 0.3 ms after its last byte was made, or at its part's time;
// made as they go (a second of frames is 16 MB).
run lag_run(const lag_case &c) {
  frame_guard g;
  frame_guard_settings set;
  set.frames_per_s = c.fps;
  set.held_bytes = c.held_bytes;
  guard_reset(g, set);
  run r;
  auto take = [&](const guard_frame &f) { record(r, f); };
  unsigned char pkt[packet_size] = {0x31, 0x60};
  int fill = status_bytes;
  for (const lag_part &part : c.parts)
    for (uint64_t n = part.first; n <= part.last; n++) {
      const int64_t at = std::max(int64_t(double(n + 1) / c.fps * 1e9) + 300000, part.at_ns);
      const std::vector<uint16_t> w = frame_words_of(n);
      std::vector<uint8_t> bytes = {sync_first, sync_second, uint8_t(frame_words >> 8),
                                    uint8_t(frame_words & 0xFF)};
      for (uint16_t v : w) {
        bytes.push_back(uint8_t(v >> 8));
        bytes.push_back(uint8_t(v & 0xFF));
      }
      for (uint8_t b : bytes) {
        pkt[fill++] = b;
        if (fill == packet_size) {
          guard_packets(g, pkt, fill, at, take);
          fill = status_bytes;
        }
      }
      if (n == part.last && &part == &c.parts.back() && fill > status_bytes)
        guard_packets(g, pkt, fill, at, take);
    }
  guard_flush(g, take);
  r.totals = g.totals;
  return r;
}

std::vector<lag_case> lag_cases() {
  const uint64_t pool = guard_held_bytes(64, 16384);  // the module's: 128 frames, 65 ms at 1 MS/s
  return {
      // The stall begins at 1 s; the host handles the frames made in its
      // last 60 ms only 60 ms into it (they waited in its transfers): the
      // stream, timed by arrivals, seems 6 % slower than it is.
      {"frames 60 ms late before a stall of 3 s",
       fps_1ms,
       {{0, 1835, 0}, {1836, 1952, 1060 * ms}, {1953 + 5859, 1953 + 5859 + 40, 0}},
       pool,
       5859,
       true},
      // The host is away from 1 s to 2 s: its transfers hold the first 127
      // frames of that second, the FIFO one more, the rest are lost; at 2 s,
      // as it comes back, the bus stalls for 3 s, and the frame in the FIFO
      // comes out after it. The frames before the gap arrive a second late.
      {"a second behind before a stall of 3 s",
       fps_1ms,
       {{0, 1952, 0}, {1953, 2079, 2000 * ms}, {2080, 2080, 5000 * ms}, {9766, 9766 + 40, 0}},
       pool,
       9766 - 2081,
       true},
      // The same, 0.3 s into the stream: too soon for the runs to bound
      // the rate, and the rate timed by the arrivals is 17 % low.
      {"frames 60 ms late before a stall of 3 s at 0.3 s",
       fps_1ms,
       {{0, 468, 0}, {469, 585, 360 * ms}, {586 + 5859, 586 + 5859 + 40, 0}},
       pool,
       5859,
       true},
      // The same stall at 3.31 MS/s (a turn is 0.63 s), the host away for
      // its last 40 ms before it (the pool holds 20 ms there).
      {"frames 40 ms late before a stall of 3 s at 3.31 MS/s",
       3.31e6 / 512,
       {{0, 6339, 0}, {6340, 6463, 1020 * ms}, {6464 + 19394, 6464 + 19394 + 40, 0}},
       pool,
       19394,
       true},
      // Transfers that hold 4 s of the stream, more than a turn: the host
      // may have been any part of that behind, so the count is not known.
      {"a second behind, with transfers deeper than a turn",
       fps_1ms,
       {{0, 1952, 0}, {1953, 3905, 2000 * ms}, {3906 + 5859, 3906 + 5859 + 40, 0}},
       guard_held_bytes(1024, 65536),
       5859,
       false},
  };
}

class FrameGuardLag : public testing::TestWithParam<lag_case> {};

TEST_P(FrameGuardLag, CountsTheStallOrSaysItCannot) {
  const lag_case &c = GetParam();
  const run r = lag_run(c);
  EXPECT_EQ(r.totals.unbelieved + r.totals.spliced, 0u);
  uint64_t sent = 0;
  for (const lag_part &p : c.parts) sent += p.last - p.first + 1;
  ASSERT_EQ(r.out.size(), sent);
  for (const passed &p : r.out) EXPECT_TRUE(p.sent) << "frame " << p.number;
  EXPECT_EQ(r.totals.gaps, 1u);
  EXPECT_EQ(r.totals.gaps_unknown, c.known ? 0u : 1u);
  if (c.known) {
    expect_true_frames(r);
    EXPECT_EQ(r.totals.missing, c.missing);
  } else {
    // The least the gap can be.
    EXPECT_LT(r.totals.missing, c.missing);
    EXPECT_EQ(r.totals.missing % (frame_counter_mask + 1), c.missing % (frame_counter_mask + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FrameGuardLag, testing::ValuesIn(lag_cases()),
                         [](const testing::TestParamInfo<lag_case> &i) {
                           std::string n = i.param.name;
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(FrameGuard, SameCounterAgainIsNoNewFrame) {
  stream s;
  s.frames(0, 5);
  s.frame(5);
  s.frames(6, 9);
  const run r = guard_run(s);
  EXPECT_EQ(r.out.size(), 10u);
  EXPECT_EQ(r.totals.unbelieved, 1u);
  EXPECT_EQ(r.totals.missing, 0u);
}

TEST(FrameGuard, TakesTheStreamUpAgainAfterAFirstFrameThatWasMadeUp) {
  // The first frame the guard sees is noise that happens to be whole; the
  // real stream that follows is not allowed by it, then taken up.
  stream s;
  s.frame(2000);
  const size_t fake_end = s.bytes.size();
  s.frames(0, 20);
  for (size_t i = 0; i < fake_end; i++) s.made[i] = s.made[fake_end];
  const run r = guard_run(s);
  EXPECT_EQ(r.totals.resyncs, 1u);
  ASSERT_GE(r.out.size(), 19u);
  EXPECT_EQ(r.out.back().number, 20u);
  EXPECT_FALSE(r.out[1].known);
  for (size_t i = 2; i < r.out.size(); i++) EXPECT_EQ(r.out[i].missing, 0u);
}

TEST(FrameGuard, FramesThatWaitedInTheHostArriveTogetherWithoutFalseTurns) {
  // The host is away for 0.8 s: 16 frames wait in its transfers, the rest
  // of the time's frames are lost, and the first new frame comes right
  // after the old ones. The gap is counted from when the old frames were
  // made, not from when they arrived.
  stream s;
  s.frames(0, 99);
  const size_t old_end = s.bytes.size();
  s.frames(100, 115);
  s.frames(116 + 1500, 116 + 1500 + 20);
  const int64_t away = int64_t(0.8e9);
  for (size_t i = old_end; i < s.bytes.size(); i++)
    if (s.made[i] < s.made[old_end] + away) s.made[i] = s.made[old_end] + away;
  const run r = guard_run(s);
  expect_true_frames(r);
  EXPECT_EQ(r.totals.missing, 1500u);
}

TEST(FrameGuard, AStreamFasterThanTheClockLosesNoFrameAndSaysWhereItCannotCount) {
  // A replay without pacing: every frame arrives at once, with gaps of 100
  // frames that the clock cannot allow.
  stream s;
  s.frames(0, 9);
  s.frames(110, 119);
  s.frames(220, 229);
  for (int64_t &t : s.made) t = 0;
  const run r = guard_run(s);
  expect_true_frames(r);
  EXPECT_EQ(r.out.size(), 30u);
  EXPECT_EQ(r.totals.missing, 200u);
  EXPECT_EQ(r.totals.gaps_unknown, 2u);
}

TEST(FrameGuard, SplitAtEveryByteGivesTheSameFrames) {
  // Transfers of every length from 3 to 40 bytes hand on the same frames.
  stream s;
  s.frames(0, 3);
  for (int cut = 1; cut <= 38; cut++) {
    frame_guard g;
    guard_reset(g, frame_guard_settings{});
    std::vector<uint64_t> got;
    auto take = [&](const guard_frame &f) { got.push_back(number_of(f.words)); };
    for (size_t at = 0; at < s.bytes.size(); at += size_t(cut)) {
      const size_t n = std::min(size_t(cut), s.bytes.size() - at);
      unsigned char pkt[64] = {0x31, 0x60};
      std::copy(s.bytes.begin() + long(at), s.bytes.begin() + long(at + n), pkt + 2);
      guard_packets(g, pkt, int(n) + 2, s.made[at + n - 1], take);
    }
    guard_flush(g, take);
    EXPECT_EQ(got, (std::vector<uint64_t>{0, 1, 2, 3})) << "transfers of " << cut << " bytes";
  }
}

}  // namespace
