// SPDX-License-Identifier: MIT
// The SoapySDR module's own computation, directly: the samples of a frame in
// every choice of channels, the device arguments, the frame counter as a
// clock, the ring between two threads, and the reader's order at a gap.
#include "soapy/soapy.h"
#include "usb/usb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>

using namespace vzsoapy;

namespace {

constexpr double fps = 1e6 / frame_samples;  // frames per second at 1 MS/s
constexpr int64_t frame_ns = 512000;         // one frame at 1 MS/s

// A frame whose every word says where it is: header words, then sample k of
// channel c as imaginary 0x1000 * c + k + 0x8000 * (k odd) ... distinct words.
std::array<uint16_t, frame_words> pattern_frame(unsigned counter) {
  std::array<uint16_t, frame_words> w{};
  w[0] = uint16_t(0xA000 | (counter & counter_mask));
  w[1] = 0x0128;
  w[2] = 0x0000;
  for (int k = 0; k < frame_samples; k++)
    for (int c = 0; c < channels; c++) {
      w[size_t(imag_word(c, k))] = uint16_t(0x4000 * c + 2 * k + ((k & 1) ? 0x8000 : 0));
      w[size_t(real_word(c, k))] = uint16_t(0x4000 * c + 2 * k + 1 + ((k & 2) ? 0x8000 : 0));
    }
  return w;
}

}  // namespace

TEST(SoapySamples, WordLayoutIsImaginaryThenRealPerChannel) {
  EXPECT_EQ(imag_word(0, 0), 3);
  EXPECT_EQ(real_word(0, 0), 4);
  EXPECT_EQ(imag_word(3, 0), 9);
  EXPECT_EQ(real_word(3, 0), 10);
  EXPECT_EQ(real_word(3, frame_samples - 1), frame_words - 1);
}

// Every subset of the four channels in every order, a part of a frame at an
// offset in the buffers: I is the real word, Q the imaginary one, CF32 the
// same values / 32768 exactly.
TEST(SoapySamples, EverySubsetAndOrderInBothFormats) {
  const auto frame = pattern_frame(7);
  int tried = 0;
  for (int mask = 1; mask < 16; mask++) {
    std::vector<int> chans;
    for (int c = 0; c < channels; c++)
      if (mask & (1 << c)) chans.push_back(c);
    do {
      const int nchan = int(chans.size());
      constexpr int first = 100, count = 37, offset = 5;
      std::vector<std::vector<int16_t>> cs(size_t(nchan), std::vector<int16_t>(2 * (offset + count), 0x5555));
      std::vector<std::vector<float>> cf(size_t(nchan), std::vector<float>(2 * (offset + count), -9.0f));
      std::vector<void *> bs, bf;
      for (int j = 0; j < nchan; j++) {
        bs.push_back(cs[size_t(j)].data());
        bf.push_back(cf[size_t(j)].data());
      }
      samples_cs16(frame.data(), first, count, chans.data(), nchan, bs.data(), offset);
      samples_cf32(frame.data(), first, count, chans.data(), nchan, bf.data(), offset);
      for (int j = 0; j < nchan; j++) {
        const int c = chans[size_t(j)];
        EXPECT_EQ(cs[size_t(j)][0], 0x5555) << "written before the offset";
        for (int k = 0; k < count; k++) {
          const int16_t i = int16_t(frame[size_t(real_word(c, first + k))]);
          const int16_t q = int16_t(frame[size_t(imag_word(c, first + k))]);
          ASSERT_EQ(cs[size_t(j)][size_t(2 * (offset + k))], i) << "channel " << c << " sample " << k;
          ASSERT_EQ(cs[size_t(j)][size_t(2 * (offset + k) + 1)], q);
          ASSERT_EQ(cf[size_t(j)][size_t(2 * (offset + k))], float(i) / 32768.0f);
          ASSERT_EQ(cf[size_t(j)][size_t(2 * (offset + k) + 1)], float(q) / 32768.0f);
        }
      }
      tried++;
    } while (std::next_permutation(chans.begin(), chans.end()));
  }
  EXPECT_EQ(tried, 4 + 12 + 24 + 24);
}

TEST(SoapySamples, FullScaleWordsAreTwosComplement) {
  std::array<uint16_t, frame_words> w{};
  w[size_t(real_word(0, 0))] = 0x8000;
  w[size_t(imag_word(0, 0))] = 0x7FFF;
  w[size_t(real_word(0, 1))] = 0xFFFF;
  const int chan = 0;
  int16_t cs[4];
  float cf[4];
  void *bs = cs, *bf = cf;
  samples_cs16(w.data(), 0, 2, &chan, 1, &bs, 0);
  samples_cf32(w.data(), 0, 2, &chan, 1, &bf, 0);
  EXPECT_EQ(cs[0], -32768);
  EXPECT_EQ(cs[1], 32767);
  EXPECT_EQ(cs[2], -1);
  EXPECT_EQ(cf[0], -1.0f);
  EXPECT_EQ(cf[1], 32767.0f / 32768.0f);
  EXPECT_EQ(cf[2], -1.0f / 32768.0f);
}

// Every vector path the processor offers writes what the plain code writes,
// to the byte, on random frames: every part of a frame (a start and count
// that leave tails of every length), random choices of channels in random
// order, at random offsets, and nothing outside what it was asked to write.
TEST(SoapySamples, EveryVectorPathEqualsThePlainCode) {
  const auto paths = samples_paths();
  ASSERT_GE(paths.size(), 1u);
  EXPECT_STREQ(paths[0].name, "plain");
#if defined(__x86_64__) || defined(__aarch64__)
  EXPECT_GE(paths.size(), 2u) << "SSE2 or NEON is part of every such processor";
#endif
  std::mt19937 rng(20270103);
  std::array<uint16_t, frame_words> frame{};
  constexpr size_t guard = 40;
  for (int round = 0; round < 400; round++) {
    for (auto &w : frame) w = uint16_t(rng());
    const int first = round < 8 ? 0 : int(rng() % frame_samples);
    const int count = round < 8 ? frame_samples - round : 1 + int(rng() % unsigned(frame_samples - first));
    const size_t offset = rng() % 7;
    int chans[channels] = {0, 1, 2, 3};
    std::shuffle(chans, chans + channels, rng);
    const int nchan = 1 + int(rng() % channels);
    for (int cf32 = 0; cf32 < 2; cf32++) {
      const size_t bytes = (2 * (offset + size_t(count)) + guard) * (cf32 ? 4 : 2);
      std::vector<std::vector<uint8_t>> want(size_t(nchan), std::vector<uint8_t>(bytes, 0xA5));
      std::vector<void *> wp;
      for (auto &b : want) wp.push_back(b.data());
      (cf32 ? paths[0].cf32 : paths[0].cs16)(frame.data(), first, count, chans, nchan, wp.data(), offset);
      for (const samples_path &p : paths) {
        std::vector<std::vector<uint8_t>> got(size_t(nchan), std::vector<uint8_t>(bytes, 0xA5));
        std::vector<void *> gp;
        for (auto &b : got) gp.push_back(b.data());
        (cf32 ? p.cf32 : p.cs16)(frame.data(), first, count, chans, nchan, gp.data(), offset);
        ASSERT_EQ(got, want) << p.name << (cf32 ? " CF32" : " CS16") << ", samples " << first << " + "
                             << count << ", " << nchan << " channels, offset " << offset;
      }
    }
  }
}

// --- arguments ---------------------------------------------------------------

TEST(SoapyArgs, DefaultsAndEveryArgument) {
  device_args a;
  std::string error;
  std::vector<std::string> unknown;
  ASSERT_TRUE(parse_args({{"driver", "virazodi"}, {"label", "x"}, {"nchan", "4"}, {"remote:format", "CS8"}},
                         &a, &error, &unknown))
      << error;
  EXPECT_TRUE(unknown.empty()) << "SoapySDR's and the hosts' own keys";
  EXPECT_EQ(a.serial, "");
  EXPECT_EQ(a.bitstream, "");
  EXPECT_EQ(a.rate, 1e6);
  EXPECT_EQ(a.transfers, 64);
  EXPECT_EQ(a.size, 16384);
  EXPECT_EQ(a.channel, -1);
  ASSERT_TRUE(parse_args({{"serial", "RX000001"},
                          {"bitstream", "/tmp/tebo_4c.bin"},
                          {"rate", "3.31e6"},
                          {"transfers", "1024"},
                          {"size", "512"},
                          {"channel", "3"}},
                         &a, &error))
      << error;
  EXPECT_EQ(a.serial, "RX000001");
  EXPECT_EQ(a.bitstream, "/tmp/tebo_4c.bin");
  EXPECT_EQ(a.rate, 3.31e6);
  EXPECT_EQ(a.transfers, 1024);
  EXPECT_EQ(a.size, 512);
  EXPECT_EQ(a.channel, 3);
  // The rates virazodi-link's --rate takes, and no others.
  for (const char *rate : {"1", "1e9"}) EXPECT_TRUE(parse_args({{"rate", rate}}, &a, &error)) << rate;
  ASSERT_TRUE(parse_args({{"seria", "NOPE"}, {"rate", "2e6"}, {"chanel", "1"}}, &a, &error, &unknown));
  EXPECT_EQ(unknown, (std::vector<std::string>{"seria", "chanel"}));
}

TEST(SoapyArgs, StreamArgumentsOverTheDevicesPool) {
  stream_args defaults;
  defaults.transfers = 8;
  stream_args a;
  std::string error;
  std::vector<std::string> unknown;
  ASSERT_TRUE(parse_stream_args({}, defaults, &a, &error));
  EXPECT_EQ(a.transfers, 8);
  EXPECT_EQ(a.size, 16384);
  EXPECT_EQ(a.ring, 1024);
  ASSERT_TRUE(
      parse_stream_args({{"size", "512"}, {"ring", "16384"}, {"rnig", "1"}}, defaults, &a, &error, &unknown));
  EXPECT_EQ(a.transfers, 8);
  EXPECT_EQ(a.size, 512);
  EXPECT_EQ(a.ring, 16384);
  EXPECT_EQ(unknown, std::vector<std::string>{"rnig"});
  for (const char *ring : {"15", "16385", "", "+16", "-16", "64k", "1e3"}) {
    EXPECT_FALSE(parse_stream_args({{"ring", ring}}, defaults, &a, &error)) << ring;
    EXPECT_NE(error.find("ring="), std::string::npos) << error;
  }
  EXPECT_FALSE(parse_stream_args({{"transfers", "0"}}, defaults, &a, &error));
  EXPECT_NE(error.find("transfers="), std::string::npos) << error;
}

// The correction scales the 64 MHz reference; without one the word is the
// receiver's own.
TEST(SoapyArgs, FrequencyCorrectionScalesTheReference) {
  EXPECT_EQ(corrected_reference(0), 64e6);
  EXPECT_DOUBLE_EQ(corrected_reference(100), 64006400.0);
  for (const double f : {0.0, 10000.0, 10e6, 14.2e6, 32e6})
    EXPECT_EQ(corrected_word(f, 0), receiver_word(f)) << f;
  // 14.2 MHz against 64.0032 MHz: 3722258.68..., truncated.
  EXPECT_EQ(corrected_word(14.2e6, 50), 3722258);
  EXPECT_DOUBLE_EQ(corrected_word_frequency(3722258, 50), 3722258 * 64003200.0 / 16777216.0);
}

TEST(SoapyArgs, EachBadValueIsOneSentenceNamingItsArgument) {
  const struct {
    const char *key, *value;
  } bad[] = {
      {"serial", ""},         {"bitstream", ""},  {"rate", "0"},         {"rate", "-1e6"},
      {"rate", "fast"},       {"rate", "1e6Hz"},  {"rate", "nan"},       {"rate", "inf"},
      {"rate", ""},           {"transfers", "0"}, {"transfers", "1025"}, {"transfers", "-1"},
      {"transfers", "8x"},    {"size", "511"},    {"size", "1000"},      {"size", "65537"},
      {"size", "131072"},     {"channel", "4"},   {"channel", "-1"},     {"channel", "01"},
      {"channel", "a"},       {"channel", ""},    {"rate", "0.5"},       {"rate", "1e300"},
      {"rate", "1000000001"},
  };
  for (const auto &b : bad) {
    device_args a;
    a.transfers = 7;
    std::string error;
    EXPECT_FALSE(parse_args({{b.key, b.value}}, &a, &error)) << b.key << "=" << b.value;
    EXPECT_EQ(error.rfind("virazodi: ", 0), 0u) << error;
    EXPECT_NE(error.find(std::string(b.key) + "="), std::string::npos) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 0) << error;
    EXPECT_EQ(a.transfers, 7) << "a refused argument list changes nothing";
  }
}

// --- the frame counter as a clock -------------------------------------------

TEST(SoapyClock, CounterStepsWithTheHostClockForLongGaps) {
  const struct {
    unsigned prev, counter;
    double frames_elapsed;  // by the host's clock
    uint64_t want;
  } cases[] = {
      {10, 11, 1, 1},
      {4095, 0, 1, 1},
      {10, 13, 3, 3},
      {100, 99, 4095, 4095},
      {100, 99, 0.5, 4095},
      {5, 5, 0.2, 0},
      {5, 5, 4096, 4096},
      {5, 10, 2 * 4096.0 + 5, 2 * 4096 + 5},
      // The host's error of a few milliseconds does not move the turn.
      {5, 10, 4096 + 5 + 40, 4096 + 5},
      {5, 10, 4096 + 5 - 40, 4096 + 5},
      {5, 4000, 3995 + 30, 3995},
  };
  for (const auto &c : cases)
    EXPECT_EQ(frames_between(c.prev, c.counter, c.frames_elapsed / fps, fps), c.want)
        << c.prev << " -> " << c.counter << " after " << c.frames_elapsed << " frames";
}

// --- the ring --------------------------------------------------------------

TEST(SoapyRing, FullRingDropsWholeFramesAndKeepsOrder) {
  frame_ring r;
  ring_init(r, 4);
  for (unsigned i = 0; i < 6; i++) {
    frame_slot *s = ring_slot(r);
    if (i >= 4) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    s->words[0] = uint16_t(i);
    ring_publish(r);
  }
  EXPECT_EQ(r.dropped.load(), 2u);
  for (unsigned i = 0; i < 4; i++) {
    const frame_slot *f = ring_front(r, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->words[0], i);
    ring_pop(r);
  }
  EXPECT_EQ(ring_front(r, 0), nullptr);
  EXPECT_EQ(ring_front(r, 20000), nullptr) << "nothing within the wait";
}

// A producer thread and a consumer thread: every frame that is published
// arrives whole and in order, the rest are counted as dropped.
TEST(SoapyRing, TwoThreadsMoveFramesWhole) {
  frame_ring r;
  ring_init(r, 8);
  constexpr unsigned total = 20000;
  std::thread producer([&r] {
    for (unsigned i = 0; i < total; i++) {
      frame_slot *s = ring_slot(r);
      if (s == nullptr) continue;
      for (size_t k = 0; k < s->words.size(); k++) s->words[k] = uint16_t(i + k);
      s->host_ns = i;
      ring_publish(r);
    }
  });
  unsigned got = 0;
  int64_t last = -1;
  while (got + r.dropped.load() < total) {
    const frame_slot *f = ring_front(r, 100000);
    if (f == nullptr) continue;
    const unsigned i = unsigned(f->host_ns);
    ASSERT_GT(int64_t(i), last);
    for (size_t k = 0; k < f->words.size(); k += 97) ASSERT_EQ(f->words[k], uint16_t(i + k));
    ASSERT_EQ(f->words.back(), uint16_t(i + f->words.size() - 1));
    last = i;
    ring_pop(r);
    got++;
  }
  producer.join();
  EXPECT_EQ(got + r.dropped.load(), total);
  EXPECT_GT(got, 0u);
}

TEST(SoapyRing, WakeEndsAWaitEarly) {
  frame_ring r;
  ring_init(r, 4);
  std::thread waker([&r] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ring_wake(r);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ring_front(r, 20000000), nullptr);
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// --- the reader ------------------------------------------------------------

namespace {

struct reader_fixture {
  frame_ring ring;
  reader_state st;
  int chans[channels] = {0, 1, 2, 3};
  std::vector<std::vector<int16_t>> out =
      std::vector<std::vector<int16_t>>(4, std::vector<int16_t>(2 * 100000));
  void *buffs[channels];
  int64_t t = 1000000000;
  bool first = true;
  uint64_t index = 0;

  reader_fixture() {
    ring_init(ring, 64);
    for (int j = 0; j < channels; j++) buffs[j] = out[size_t(j)].data();
  }
  // Frame with this counter, `places` after the last in the stream (the
  // frame guard's place; the first is at 0), arriving as many frame times
  // later.
  void push(unsigned counter, uint64_t places = 1, bool known = true) {
    t += int64_t(places) * frame_ns;
    index = first ? 0 : index + places;
    first = false;
    frame_slot *s = ring_slot(ring);
    ASSERT_NE(s, nullptr);
    s->words = pattern_frame(counter);
    s->host_ns = t;
    s->index = index;
    s->count_known = known;
    ring_publish(ring);
  }
  read_result read(int n, long timeout_us = 0) {
    return read_frames(st, ring, chans, channels, buffs, n, samples_cs16, timeout_us);
  }
};

}  // namespace

TEST(SoapyReader, ContinuousFramesGiveContinuousTime) {
  reader_fixture f;
  for (unsigned c = 4094; c < 4094 + 5; c++) f.push(c & counter_mask);
  // The first frame starts the clock at its counter.
  read_result r = f.read(300);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_EQ(r.samples, 300);
  EXPECT_FALSE(r.end_abrupt);
  EXPECT_EQ(r.first_tick, 4094u * 512);
  // Across a frame's end: the rest of the first, the start of the next.
  r = f.read(512);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_EQ(r.first_tick, 4094u * 512 + 300);
  EXPECT_EQ(f.out[2][0], int16_t(pattern_frame(4094)[size_t(real_word(2, 300))]));
  EXPECT_EQ(f.out[2][2 * 212], int16_t(pattern_frame(4095)[size_t(real_word(2, 0))]));
  // The counter wraps, the clock does not.
  r = f.read(2 * 512);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_EQ(r.first_tick, 4095u * 512 + 300);
  EXPECT_EQ(f.st.lost, 0u);
}

// At a gap: the samples up to it with END_ABRUPT, then OVERFLOW, then the
// frame beyond it, its time ahead by exactly the lost frames' samples.
TEST(SoapyReader, GapGivesEndAbruptThenOverflowThenTheJump) {
  reader_fixture f;
  f.push(10);
  f.push(11);
  f.push(14, 3);  // 12 and 13 lost
  f.push(15);
  read_result r = f.read(512);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_FALSE(r.end_abrupt);
  r = f.read(600);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_EQ(r.samples, 512) << "only the samples up to the gap";
  EXPECT_TRUE(r.end_abrupt);
  EXPECT_EQ(r.first_tick, 11u * 512);
  r = f.read(600);
  EXPECT_EQ(r.kind, read_kind::overflow);
  r = f.read(600);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_FALSE(r.end_abrupt);
  EXPECT_EQ(r.first_tick, 14u * 512);
  EXPECT_EQ(r.first_tick - (11u * 512 + 512), 2u * 512);
  EXPECT_EQ(f.out[0][0], int16_t(pattern_frame(14)[size_t(real_word(0, 0))]));
  EXPECT_EQ(f.st.lost, 2u);
}

// A read that ends where a frame ends looks at the next frame first, so the
// gap after it is flagged on that read; when the next frame is not there
// yet, the gap comes as an overflow at the start of a later read, with the
// same jump.
TEST(SoapyReader, GapAtTheStartOfARead) {
  reader_fixture f;
  f.push(20);
  f.push(21);
  read_result r = f.read(1024);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_FALSE(r.end_abrupt);
  r = f.read(10);
  EXPECT_EQ(r.kind, read_kind::timeout);
  f.push(30, 9);
  r = f.read(10);
  EXPECT_EQ(r.kind, read_kind::overflow);
  r = f.read(10);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_EQ(r.first_tick, 30u * 512);
  EXPECT_EQ(f.st.lost, 8u);
}

// A gap longer than the counter's turn (the guard's place counts the turns
// by the host's clock).
TEST(SoapyReader, GapLongerThanTheCounterTurn) {
  reader_fixture f;
  f.push(100);
  f.push(101);
  f.push(105, 2 * 4096 + 4);
  f.push(106);
  ASSERT_EQ(f.read(1024).kind, read_kind::data);
  EXPECT_TRUE(f.read(512).kind == read_kind::overflow);
  const read_result r = f.read(512);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_EQ(r.first_tick, (101u + 2 * 4096 + 4) * 512);
  EXPECT_EQ(f.st.lost, 2u * 4096 + 3);
}

// A gap whose count the guard could not know: the overflow says so, with
// the least count, which the time after it jumps by; a gap whose count is
// known says it is.
TEST(SoapyReader, AGapNotCountedSaysSoAtItsOverflow) {
  reader_fixture f;
  f.push(100);
  f.push(101);
  f.push(105, 4 + 4096, false);  // at least 4099 lost
  f.push(106);
  f.push(108, 2);
  ASSERT_EQ(f.read(1024).kind, read_kind::data);
  read_result r = f.read(512);
  ASSERT_EQ(r.kind, read_kind::overflow);
  EXPECT_FALSE(r.gap_known);
  EXPECT_EQ(r.gap_frames, 4096u + 3);
  r = f.read(1024);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_EQ(r.first_tick, (101u + 4096 + 4) * 512);
  r = f.read(512);
  ASSERT_EQ(r.kind, read_kind::overflow);
  EXPECT_TRUE(r.gap_known);
  EXPECT_EQ(r.gap_frames, 1u);
}

// After activation: what the bridge held from before (a frame, then the gap
// of the frames it could not take) is left out, and the clock starts at the
// first frame its successor follows.
TEST(SoapyReader, StaleFramesBeforeTheFirstGapAreLeftOut) {
  reader_fixture f;
  f.push(3);
  f.push(40, 37);
  f.push(41);
  f.push(42);
  const read_result r = f.read(512);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_EQ(r.first_tick, 40u * 512);
  EXPECT_EQ(f.st.stale, 1u);
  EXPECT_EQ(f.st.lost, 0u);
  EXPECT_EQ(f.read(512).first_tick, 41u * 512);
}

TEST(SoapyReader, RepeatedPlaceIsDroppedAndTimeGoesOn) {
  reader_fixture f;
  f.push(6);
  f.push(7);
  f.push(7, 0);
  f.push(8);
  ASSERT_EQ(f.read(1024).first_tick, 6u * 512);
  const read_result r = f.read(512);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_EQ(r.first_tick, 8u * 512);
  EXPECT_EQ(f.st.repeated, 1u);
  EXPECT_EQ(f.st.lost, 0u);
}

TEST(SoapyReader, NothingWithinTheTimeoutIsATimeout) {
  reader_fixture f;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.read(512, 30000).kind, read_kind::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
}

// A read returns what the ring holds: a read of far more than it holds takes
// the frames there and does not wait out its time for more; only a read that
// finds nothing waits.
TEST(SoapyReader, AReadTakesWhatTheRingHoldsAndWaitsForNoMore) {
  reader_fixture f;
  f.push(50);
  f.push(51);
  f.push(52);
  const auto t0 = std::chrono::steady_clock::now();
  const read_result r = f.read(100000, 30000000);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_EQ(r.samples, 3 * 512);
  EXPECT_EQ(r.first_tick, 50u * 512);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "it waited for more";
  std::thread later([&f] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    f.push(53);
  });
  const read_result w = f.read(100000, 30000000);
  later.join();
  ASSERT_EQ(w.kind, read_kind::data);
  EXPECT_EQ(w.samples, 512);
  EXPECT_EQ(w.first_tick, 53u * 512);
}

// A ring with a waiter of its own waits through it (the stream services the
// USB library there), and the waiter's "no more" ends the wait.
TEST(SoapyRing, AWaiterOfItsOwnIsAskedAndItsEndEndsTheWait) {
  frame_ring r;
  ring_init(r, 4);
  struct calls {
    int asked = 0;
    bool publish = false;
  } c;
  r.waiter_user = &c;
  r.waiter = [](void *user, frame_ring &ring, uint64_t behind, long) {
    auto &k = *static_cast<calls *>(user);
    k.asked++;
    EXPECT_EQ(behind, 0u);
    EXPECT_FALSE(ring_has(ring, 0));
    if (k.publish && k.asked == 3) {
      ring_slot(ring)->words[0] = 0xA123;
      ring_publish(ring);
    }
    return k.asked < 5;
  };
  c.publish = true;
  const frame_slot *s = ring_front(r, 20000000);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->words[0], 0xA123);
  EXPECT_EQ(c.asked, 3);
  ring_pop(r);
  c = calls{};
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ring_front(r, 20000000), nullptr);
  EXPECT_EQ(c.asked, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// A read that services the library on its own thread takes the frames that
// follow on directly straight into its buffers (the ring's sink), and leaves
// to the ring what does not: a gap, a frame that does not fit, frames after
// those. Samples, time and the gap's order are those of the ring's path.
TEST(SoapyReader, FramesStraightIntoAWaitingReadAreThoseOfTheRing) {
  reader_fixture f;
  f.push(9);
  ASSERT_EQ(f.read(512).first_tick, 9u * 512);
  struct producer {
    reader_fixture *f;
    std::vector<std::pair<unsigned, uint64_t>> frames;  // counter, places after the last
    int sunk = 0, ringed = 0;
  } p{&f, {{10, 1}, {11, 1}, {12, 1}, {15, 3}, {16, 1}}};
  f.ring.waiter_user = &p;
  f.ring.waiter = [](void *user, frame_ring &ring, uint64_t, long) {
    auto &q = *static_cast<producer *>(user);
    ring.producer_is_consumer.store(true);
    for (auto [counter, places] : q.frames) {
      reader_fixture &x = *q.f;
      x.index += places;
      x.t += int64_t(places) * frame_ns;
      const auto words = pattern_frame(counter);
      if (ring.sink != nullptr && !ring_has(ring, 0) &&
          frame_sink_take(*ring.sink, words.data(), x.index, x.t)) {
        q.sunk++;
        continue;
      }
      q.ringed++;
      frame_slot *s = ring_slot(ring);
      s->words = words;
      s->host_ns = x.t;
      s->index = x.index;
      ring_publish(ring);
    }
    q.frames.clear();
    ring.producer_is_consumer.store(false);
    return true;
  };
  read_result r = f.read(100000, 20000000);
  EXPECT_EQ(p.sunk, 3);
  EXPECT_EQ(p.ringed, 2);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_EQ(r.samples, 3 * 512);
  EXPECT_EQ(r.first_tick, 10u * 512);
  EXPECT_TRUE(r.end_abrupt) << "the frame after them is beyond a gap";
  for (int k = 0; k < 3 * 512; k += 101)
    for (int c = 0; c < channels; c++) {
      const auto w = pattern_frame(unsigned(10 + k / 512));
      ASSERT_EQ(f.out[size_t(c)][size_t(2 * k)], int16_t(w[size_t(real_word(c, k % 512))]));
      ASSERT_EQ(f.out[size_t(c)][size_t(2 * k + 1)], int16_t(w[size_t(imag_word(c, k % 512))]));
    }
  EXPECT_EQ(f.read(100000, 20000000).kind, read_kind::overflow);
  r = f.read(100000, 20000000);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_EQ(r.samples, 2 * 512);
  EXPECT_EQ(r.first_tick, 15u * 512);
  EXPECT_EQ(f.out[1][0], int16_t(pattern_frame(15)[size_t(real_word(1, 0))]));
  EXPECT_EQ(f.st.lost, 2u);
  // A read too small for a whole frame leaves it to the ring, and reads on
  // from there.
  p.frames = {{17, 1}, {18, 1}};
  p.sunk = p.ringed = 0;
  r = f.read(300, 20000000);
  EXPECT_EQ(p.sunk, 0);
  ASSERT_EQ(r.kind, read_kind::data);
  EXPECT_EQ(r.first_tick, 17u * 512);
  EXPECT_EQ(r.samples, 300);
  r = f.read(100000, 20000000);
  EXPECT_EQ(r.first_tick, 17u * 512 + 300);
  EXPECT_EQ(r.samples, 212 + 512);
}
