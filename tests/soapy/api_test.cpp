// SPDX-License-Identifier: MIT
// The module linked with the receiver emulator, through SoapySDR's own API
// as SDR programs use it (loaded from SOAPY_SDR_PLUGIN_PATH): the samples
// against the frames the emulator sent, every choice of channels, the time
// and its jump at frames the emulator dropped, tuning seen on the
// emulator's side, the bridge unplugged mid-stream, and every refusal of make.
//
// The emulator reads its settings once a process, so each test sets them
// before its first SoapySDR call; ctest runs each test in a process of its own.
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Time.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

constexpr int frame_samples = 512;
constexpr int frame_words = 4099;

// Words of the frame with counter c in the replayed capture: the counter,
// two header words, then samples from a hash of (c, word), every value of
// 16 bits possible.
uint16_t replay_word(unsigned c, int w) {
  if (w == 0) return uint16_t(c & 0xFFF);
  if (w == 1) return 0x0128;
  if (w == 2) return 0x0000;
  uint32_t h = (c * 2654435761u) ^ (uint32_t(w) * 40503u + 0x9E37u);
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  return uint16_t(h);
}
// I of sample k, channel ch: the real word; Q the imaginary.
int16_t replay_i(unsigned c, int ch, int k) { return int16_t(replay_word(c, 3 + 8 * k + 2 * ch + 1)); }
int16_t replay_q(unsigned c, int ch, int k) { return int16_t(replay_word(c, 3 + 8 * k + 2 * ch)); }

struct temp_dir {
  std::string path;
  temp_dir() {
    char name[] = "/tmp/vz-soapy-XXXXXX";
    path = mkdtemp(name);
  }
  ~temp_dir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
};

int whole_frame(unsigned) { return frame_words; }

// A capture of `frames` frames with counters 0, 1, ..., cut into packets of
// 512 bytes: the bridge's two status bytes and 510 stream bytes each. Frame
// c has words_of(c) words.
std::string write_capture(const std::string &dir, unsigned frames, int (*words_of)(unsigned) = whole_frame) {
  std::string stream;
  for (unsigned c = 0; c < frames; c++) {
    const int words = words_of(c);
    stream += char(0xAA);
    stream += char(0x55);
    stream += char(words >> 8);
    stream += char(words & 0xFF);
    for (int w = 0; w < words; w++) {
      const uint16_t v = replay_word(c, w);
      stream += char(v >> 8);
      stream += char(v & 0xFF);
    }
  }
  std::string file("VZCAPTUR", 8);
  const unsigned char head[8] = {1, 0, 16, 0, 0, 0, 0, 0};
  file.append(reinterpret_cast<const char *>(head), 8);
  for (size_t at = 0; at < stream.size(); at += 510) {
    const size_t n = std::min<size_t>(510, stream.size() - at);
    file += char((n + 2) & 0xFF);
    file += char((n + 2) >> 8);
    file += char(0x31);
    file += char(0x60);
    file.append(stream, at, n);
  }
  const std::string path = dir + "/replay.vzc";
  std::ofstream(path, std::ios::binary) << file;
  return path;
}

void emulator(const std::string &settings) {
  std::istringstream in(settings);
  std::string item;
  while (in >> item) {
    const size_t eq = item.find('=');
    setenv(item.substr(0, eq).c_str(), item.substr(eq + 1).c_str(), 1);
  }
}

// The log lines of SoapySDR, for what the module says.
std::mutex log_lock;
std::vector<std::string> log_lines;
void log_handler(const SoapySDR::LogLevel, const char *message) {
  std::lock_guard<std::mutex> hold(log_lock);
  log_lines.emplace_back(message);
}
std::vector<std::string> logged() {
  std::lock_guard<std::mutex> hold(log_lock);
  return log_lines;
}

struct read_event {
  int ret;
  int flags;
  long long time_ns;
};

// The device, closed and unmade at the end of the test whatever happens.
struct device_fixture {
  SoapySDR::Device *dev = nullptr;
  SoapySDR::Stream *stream = nullptr;
  explicit device_fixture(const std::string &args) {
    SoapySDR::registerLogHandler(log_handler);
    dev = SoapySDR::Device::make(args);
  }
  ~device_fixture() {
    if (stream != nullptr) {
      dev->deactivateStream(stream);
      dev->closeStream(stream);
    }
    if (dev != nullptr) SoapySDR::Device::unmake(dev);
  }
  void open(const std::string &format, const std::vector<size_t> &chans) {
    stream = dev->setupStream(SOAPY_SDR_RX, format, chans);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(dev->activateStream(stream), 0);
  }
  void close() {
    dev->deactivateStream(stream);
    dev->closeStream(stream);
    stream = nullptr;
  }
};

// What the emulated receiver is tuned to: the word in its frames' header
// words 1 and 2, six hex digits, read from a stream of one channel. A new
// word takes effect with the next frame made; frames in flight carry the
// old: at most what the ring (1024 frames) and the pool (64 x 16 KiB) hold,
// however far behind a busy host reads. The word once that many frames more
// have been read, or as soon as it shows `want`.
std::string tuned_word(device_fixture &f, const std::string &want = "") {
  std::vector<int16_t> b(2 * 512);
  void *buffs[1] = {b.data()};
  std::string word;
  for (int i = 0; i < 1024 + 64 * 16384 / 8202 + 64 && (want.empty() || word != want); i++) {
    int flags = 0;
    long long t = 0;
    f.dev->readStream(f.stream, buffs, 512, flags, t, 500000);
    word = f.dev->readSensor("header1").substr(2) + f.dev->readSensor("header2");
  }
  return word;
}

// A 16-bit word in a stream format: CS8 takes its top 8 bits, the others
// the value times `scale`.
template <class T>
T in_format(int16_t v, double scale) {
  if constexpr (std::is_same_v<T, int8_t>)
    return int8_t(v >> 8);
  else
    return T(v * scale);
}

// Checks `n` samples per channel read at sample index `tick` against the
// replayed frames.
template <class T>
void expect_replayed(const std::vector<std::vector<T>> &buffs, const std::vector<size_t> &chans,
                     long long tick, int n, double scale) {
  for (size_t j = 0; j < chans.size(); j++)
    for (int s = 0; s < n; s++) {
      const long long at = tick + s;
      const unsigned c = unsigned((at / frame_samples) % 4096);
      const int k = int(at % frame_samples);
      const int ch = int(chans[j]);
      ASSERT_EQ(buffs[j][size_t(2 * s)], in_format<T>(replay_i(c, ch, k), scale))
          << "I of channel " << ch << " at sample " << at;
      ASSERT_EQ(buffs[j][size_t(2 * s + 1)], in_format<T>(replay_q(c, ch, k), scale))
          << "Q of channel " << ch << " at sample " << at;
    }
}

}  // namespace

TEST(SoapyApi, DescribesTheReceiver) {
  emulator("RXEMU_CONFIGURED=1");
  const auto found = SoapySDR::Device::enumerate("driver=virazodi");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("serial"), "RX000001");
  EXPECT_NE(found[0].at("label").find("RX000001"), std::string::npos);
  EXPECT_TRUE(SoapySDR::Device::enumerate("driver=virazodi,serial=NOPE").empty());

  device_fixture f("driver=virazodi");
  SoapySDR::Device &d = *f.dev;
  EXPECT_EQ(d.getDriverKey(), "virazodi");
  EXPECT_EQ(d.getHardwareInfo().at("serial"), "RX000001");
  EXPECT_FALSE(d.getHardwareInfo().at("version").empty());
  EXPECT_EQ(d.getNumChannels(SOAPY_SDR_RX), 4u);
  EXPECT_EQ(d.getNumChannels(SOAPY_SDR_TX), 0u);
  double full_scale = 0;
  EXPECT_EQ(d.getNativeStreamFormat(SOAPY_SDR_RX, 2, full_scale), SOAPY_SDR_CS16);
  EXPECT_EQ(full_scale, 32768);
  EXPECT_EQ(d.getStreamFormats(SOAPY_SDR_RX, 0),
            (std::vector<std::string>{SOAPY_SDR_CS16, SOAPY_SDR_CF32, SOAPY_SDR_CS8, SOAPY_SDR_CF64}));
  const auto range = d.getFrequencyRange(SOAPY_SDR_RX, 0);
  ASSERT_EQ(range.size(), 1u);
  EXPECT_EQ(range[0].minimum(), 0.0);
  EXPECT_EQ(range[0].maximum(), 32e6);
  EXPECT_EQ(range[0].step(), 64e6 / 16777216.0);
  EXPECT_EQ(d.listFrequencies(SOAPY_SDR_RX, 0), std::vector<std::string>{"RF"});
  EXPECT_EQ(d.listAntennas(SOAPY_SDR_RX, 3), std::vector<std::string>{"RX"});
  EXPECT_TRUE(d.listGains(SOAPY_SDR_RX, 0).empty());
  EXPECT_EQ(d.getSampleRate(SOAPY_SDR_RX, 0), 1e6);
  EXPECT_EQ(d.listSampleRates(SOAPY_SDR_RX, 0), std::vector<double>{1e6});
  EXPECT_EQ(d.getFrequency(SOAPY_SDR_RX, 0), 10e6);
  // The settings are what can change while the device is made, typed: a
  // program that writes back every one it is offered (CubicSDR at each
  // start) is warned about none.
  const auto settings = d.getSettingInfo();
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].key, "ppm");
  EXPECT_EQ(settings[0].type, SoapySDR::ArgInfo::FLOAT);
  const size_t said_before = logged().size();
  for (const auto &setting : settings) d.writeSetting(setting.key, setting.value);
  EXPECT_EQ(logged().size(), said_before);
  d.writeSetting("rate", "2e6");
  EXPECT_EQ(logged().size(), said_before + 1) << "a device argument is given at make";
  EXPECT_EQ(d.readSetting("rate"), "1000000");
  d.setSampleRate(SOAPY_SDR_RX, 0, 2e6);
  EXPECT_EQ(d.getSampleRate(SOAPY_SDR_RX, 0), 1e6) << "the bitstream fixes the rate";
  for (const char *s : {"frames_lost", "frames_short", "frame_counter", "header0", "header1", "header2"}) {
    const auto sensors = d.listSensors();
    EXPECT_NE(std::find(sensors.begin(), sensors.end(), s), sensors.end()) << s;
  }
  const auto stream = d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16);
  EXPECT_GE(d.getStreamMTU(stream), 16384u) << "reads as large as the upstream modules offer";
  EXPECT_EQ(d.getStreamMTU(stream) % 512, 0u) << "whole frames";
  EXPECT_THROW(d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16), std::runtime_error) << "one stream at a time";
  d.closeStream(stream);
  EXPECT_THROW(d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CU8), std::runtime_error);
  EXPECT_THROW(d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {4}), std::runtime_error);
  EXPECT_THROW(d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16), std::runtime_error);
}

// The samples of a replayed capture, bit for bit in CS16, CF32 and CF64 =
// CS16 / 32768 and CS8 = the top 8 bits, for every subset of the channels
// in every order, each read at the time its frame counter gives.
TEST(SoapyApi, SamplesAreTheFramesTheEmulatorSent) {
  temp_dir dir;
  emulator("RXEMU_CONFIGURED=1 RXEMU_REPLAY_LOOP=1 RXEMU_REPLAY=" + write_capture(dir.path, 600));
  device_fixture f("driver=virazodi,transfers=256,size=512");
  std::vector<std::vector<size_t>> choices;
  for (int mask = 1; mask < 16; mask++) {
    std::vector<size_t> chans;
    for (size_t c = 0; c < 4; c++)
      if (mask & (1 << c)) chans.push_back(c);
    do choices.push_back(chans);
    while (std::next_permutation(chans.begin(), chans.end()));
  }
  ASSERT_EQ(choices.size(), 64u);
  const char *formats[] = {SOAPY_SDR_CS16, SOAPY_SDR_CF32, SOAPY_SDR_CS8, SOAPY_SDR_CF64};
  int reads = 0;
  for (size_t i = 0; i < choices.size(); i++) {
    const auto &chans = choices[i];
    const std::string format = formats[i % 4];
    f.open(format, chans);
    std::vector<std::vector<int16_t>> cs(chans.size(), std::vector<int16_t>(2 * 700));
    std::vector<std::vector<float>> cf(chans.size(), std::vector<float>(2 * 700));
    std::vector<std::vector<int8_t>> c8(chans.size(), std::vector<int8_t>(2 * 700));
    std::vector<std::vector<double>> c64(chans.size(), std::vector<double>(2 * 700));
    std::vector<void *> buffs;
    for (size_t j = 0; j < chans.size(); j++)
      buffs.push_back(format == SOAPY_SDR_CF32   ? (void *)cf[j].data()
                      : format == SOAPY_SDR_CS8  ? (void *)c8[j].data()
                      : format == SOAPY_SDR_CF64 ? (void *)c64[j].data()
                                                 : (void *)cs[j].data());
    // Reads of odd sizes, across frames.
    for (int got = 0, tries = 0; got < 1500 && tries < 100; tries++) {
      int flags = 0;
      long long time_ns = 0;
      const int n = f.dev->readStream(f.stream, buffs.data(), 700, flags, time_ns, 1000000);
      if (n == SOAPY_SDR_OVERFLOW) continue;  // the loop's turn from counter 599 to 0
      ASSERT_GT(n, 0) << "read " << reads << ": " << SoapySDR::errToStr(n);
      ASSERT_TRUE(flags & SOAPY_SDR_HAS_TIME);
      const long long tick = SoapySDR::timeNsToTicks(time_ns, 1e6);
      if (format == SOAPY_SDR_CF32)
        expect_replayed(cf, chans, tick, n, 1.0 / 32768.0);
      else if (format == SOAPY_SDR_CS8)
        expect_replayed(c8, chans, tick, n, 0);
      else if (format == SOAPY_SDR_CF64)
        expect_replayed(c64, chans, tick, n, 1.0 / 32768.0);
      else
        expect_replayed(cs, chans, tick, n, 1.0);
      got += n;
      reads++;
    }
    f.close();
  }
  EXPECT_GE(reads, 64 * 2);
}

// channel=N presents receiver channel N alone, as channel 0, for each N
// (0 as well: it is a channel, not "all of them").
TEST(SoapyApi, ChannelArgumentPresentsThatReceiverChannelAlone) {
  temp_dir dir;
  emulator("RXEMU_CONFIGURED=1 RXEMU_REPLAY_LOOP=1 RXEMU_REPLAY=" + write_capture(dir.path, 600));
  for (size_t n = 0; n < 4; n++) {
    SCOPED_TRACE("channel=" + std::to_string(n));
    device_fixture f("driver=virazodi,channel=" + std::to_string(n));
    ASSERT_NE(f.dev, nullptr);
    EXPECT_EQ(f.dev->getNumChannels(SOAPY_SDR_RX), 1u);
    EXPECT_EQ(f.dev->getChannelInfo(SOAPY_SDR_RX, 0)["receiver_channel"], std::to_string(n));
    EXPECT_THROW(f.dev->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {1}), std::runtime_error);
    ASSERT_NO_FATAL_FAILURE(f.open(SOAPY_SDR_CS16, {0}));
    std::vector<std::vector<int16_t>> cs(1, std::vector<int16_t>(2 * 512));
    void *buffs[1] = {cs[0].data()};
    int got = 0;
    for (int tries = 0; got < 2048 && tries < 100; tries++) {
      int flags = 0;
      long long time_ns = 0;
      const int r = f.dev->readStream(f.stream, buffs, 512, flags, time_ns, 1000000);
      if (r == SOAPY_SDR_OVERFLOW) continue;
      ASSERT_GT(r, 0) << SoapySDR::errToStr(r);
      ASSERT_TRUE(flags & SOAPY_SDR_HAS_TIME);
      expect_replayed(cs, {n}, SoapySDR::timeNsToTicks(time_ns, 1e6), r, 1.0);
      got += r;
    }
    EXPECT_GE(got, 2048);
  }
}

// Frames the emulated receiver lost whole (no packet left the bridge for a
// while): the read up to the gap has END_ABRUPT, the next read is OVERFLOW,
// and the time of the one after has jumped by exactly the lost frames'
// samples, as the emulator's log counts them.
// A stall of 3 s is longer than the 12-bit counter's turn (4096 frames at
// 1 MS/s, 2.1 s): its jump is still exact, the turns counted by the clock;
// unless the pool holds more than a turn of the stream (`exact` false): then
// the count is not known, the jump is the least it can be (whole turns
// short), and the module says so.
struct dropped_case {
  const char *name;
  const char *timeouts;
  int read_ms;
  const char *device = "driver=virazodi";
  bool exact = true;
};

std::ostream &operator<<(std::ostream &o, const dropped_case &c) { return o << c.name; }

class SoapyDroppedFrames : public ::testing::TestWithParam<dropped_case> {};

INSTANTIATE_TEST_SUITE_P(
    SoapyApi, SoapyDroppedFrames,
    ::testing::Values(dropped_case{"stall_of_150_ms", "1.0:0.15", 3500},
                      dropped_case{"stall_of_3_s", "1.0:3", 6500},
                      dropped_case{"stall_of_3_s_with_a_pool_deeper_than_a_turn", "1.0:3", 6500,
                                   "driver=virazodi,transfers=1024,size=65536", false}),
    [](const ::testing::TestParamInfo<dropped_case> &i) { return std::string(i.param.name); });

TEST_P(SoapyDroppedFrames, GiveEndAbruptOverflowAndTheExactJump) {
  temp_dir dir;
  const std::string log = dir.path + "/rxemu.log";
  emulator(std::string("RXEMU_CONFIGURED=1 RXEMU_FAULTS=timeouts=") + GetParam().timeouts +
           " RXEMU_LOG=" + log);
  device_fixture f(GetParam().device);
  f.open(SOAPY_SDR_CS16, {0, 1, 2, 3});
  std::vector<std::vector<int16_t>> b(4, std::vector<int16_t>(2 * 512));
  void *buffs[4] = {b[0].data(), b[1].data(), b[2].data(), b[3].data()};
  std::vector<read_event> events;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetParam().read_ms);
  while (std::chrono::steady_clock::now() < until) {
    read_event e{};
    e.ret = f.dev->readStream(f.stream, buffs, 512, e.flags, e.time_ns, 500000);
    events.push_back(e);
  }
  ASSERT_GT(events.size(), 100u);
  ASSERT_GT(events[0].ret, 0);
  const long long first_tick = SoapySDR::timeNsToTicks(events[0].time_ns, 1e6);
  // Every gap in the order that matters, and the sum of their jumps.
  long long next_tick = first_tick, jumped = 0;
  int gaps = 0;
  for (size_t i = 0; i < events.size(); i++) {
    const read_event &e = events[i];
    if (e.ret == SOAPY_SDR_TIMEOUT) continue;
    if (e.ret == SOAPY_SDR_OVERFLOW) {
      gaps++;
      ASSERT_TRUE(i + 1 < events.size());
      ASSERT_GT(events[i + 1].ret, 0) << "data after the overflow";
      continue;
    }
    ASSERT_GT(e.ret, 0) << SoapySDR::errToStr(e.ret);
    ASSERT_TRUE(e.flags & SOAPY_SDR_HAS_TIME);
    const long long tick = SoapySDR::timeNsToTicks(e.time_ns, 1e6);
    ASSERT_GE(tick, next_tick);
    if (tick != next_tick) {
      ASSERT_EQ(events[i - 1].ret, SOAPY_SDR_OVERFLOW) << "a jump without an overflow before it";
      ASSERT_EQ((tick - next_tick) % 512, 0);
      jumped += tick - next_tick;
    }
    if (e.flags & SOAPY_SDR_END_ABRUPT) {
      ASSERT_TRUE(i + 1 < events.size());
      EXPECT_EQ(events[i + 1].ret, SOAPY_SDR_OVERFLOW) << "END_ABRUPT is followed by the overflow";
    }
    next_tick = tick + e.ret;
  }
  EXPECT_GE(gaps, 1);
  // SoapySDR's mark, once for every overflow.
  const auto said = logged();
  EXPECT_EQ(std::count(said.begin(), said.end(), std::string("O")), gaps);
  // The frames the emulator dropped after the first one read.
  std::ifstream in(log);
  std::string line;
  long long dropped = 0;
  while (std::getline(in, line)) {
    if (line.find("\"ev\":\"drop\"") == std::string::npos) continue;
    unsigned long long first = 0, last = 0, count = 0;
    ASSERT_EQ(sscanf(line.c_str() + line.find("\"first\""), "\"first\":%llu,\"last\":%llu,\"count\":%llu",
                     &first, &last, &count),
              3)
        << line;
    if ((long long)first * 512 > first_tick) dropped += (long long)count;
  }
  EXPECT_GT(dropped, 50) << "the fault made the receiver lose frames";
  const auto not_known = std::count_if(said.begin(), said.end(), [](const std::string &m) {
    return m.find("frames lost, count not known") != std::string::npos;
  });
  EXPECT_LE(not_known, gaps);
  if (GetParam().exact) {
    // Every gap counted to the frame. A host that falls behind by about a
    // turn (under qemu beside a CPU hog) cannot tell from the arrivals
    // whether a turn more went by, and the module says the count is not
    // known; its least is then the truth, which is what is asserted here.
    // Whether arrivals that do allow it give a known count is the guard's
    // own test, on fixed arrival times.
    EXPECT_EQ(jumped, dropped * 512);
    EXPECT_EQ(std::stoll(f.dev->readSensor("frames_lost")), dropped);
  } else {
    const long long turn = 4096;
    EXPECT_LT(jumped, dropped * 512);
    EXPECT_EQ((dropped * 512 - jumped) % (turn * 512), 0);
    EXPECT_EQ(dropped - std::stoll(f.dev->readSensor("frames_lost")), (dropped * 512 - jumped) / 512);
    EXPECT_GE(not_known, 1);  // a busy host's short gaps may be among them
  }
}

// What a read of a replayed capture gave: its result, its flags and the
// tick of its first sample.
struct replay_read {
  int n;
  int flags;
  long long tick;
};

// Reads a replayed capture of 200 frames in CS16 into `b`, a buffer for
// each of `chans`, until it ends: every read's samples are the capture's,
// and follow on from the read before or come exactly one frame later.
// `next` is the tick after the last sample read.
void read_replay(device_fixture &f, std::vector<std::vector<int16_t>> &b, const std::vector<size_t> &chans,
                 std::vector<replay_read> &reads, long long &next) {
  std::vector<void *> buffs;
  for (auto &v : b) buffs.push_back(v.data());
  next = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int flags = 0;
    long long t = 0;
    const int n = f.dev->readStream(f.stream, buffs.data(), 512, flags, t, 300000);
    // The capture's end; a host stalled for longer than a read's time-out
    // reads on, for a while.
    if (n == SOAPY_SDR_TIMEOUT && (next >= 199 * frame_samples || std::chrono::steady_clock::now() > until))
      break;
    if (n == SOAPY_SDR_TIMEOUT) continue;
    if (n == SOAPY_SDR_OVERFLOW) {
      reads.push_back({n, flags, -1});
      continue;
    }
    ASSERT_GT(n, 0) << SoapySDR::errToStr(n);
    const long long tick = SoapySDR::timeNsToTicks(t, 1e6);
    if (next >= 0 && tick != next) {
      EXPECT_EQ(tick - next, frame_samples) << "one frame's samples missing";
    }
    expect_replayed(b, chans, tick, n, 1.0);
    reads.push_back({n, flags, tick});
    next = tick + n;
  }
}

// A frame longer or shorter than a whole set of samples is left out, never
// cut or filled out with an earlier frame's words, and its samples are a gap
// of exactly one frame. (A frame is let through once the stream follows it
// with the next sync pair: the capture's last frame, which nothing follows,
// is not.)
int long_and_short(unsigned c) {
  if (c % 40 == 10) return frame_words + 777;
  if (c % 40 == 30) return 2000;
  return frame_words;
}

TEST(SoapyApi, LongAndShortFramesAreAGap) {
  temp_dir dir;
  emulator("RXEMU_CONFIGURED=1 RXEMU_REPLAY=" + write_capture(dir.path, 200, long_and_short));
  device_fixture f("driver=virazodi");
  f.open(SOAPY_SDR_CS16, {3, 0});
  std::vector<std::vector<int16_t>> b(2, std::vector<int16_t>(2 * 512));
  void *buffs[2] = {b[0].data(), b[1].data()};
  std::vector<replay_read> reads;
  long long next = -1;
  read_replay(f, b, {3, 0}, reads, next);
  if (HasFatalFailure()) return;
  int gaps = 0;
  bool abrupt = false;
  for (const replay_read &r : reads) {
    if (r.n == SOAPY_SDR_OVERFLOW) {
      gaps++;
      abrupt = false;
      continue;
    }
    EXPECT_FALSE(abrupt) << "END_ABRUPT is followed by the overflow";
    const unsigned c = unsigned(r.tick / frame_samples);
    EXPECT_NE(c % 40, 30u) << "a short frame was delivered";
    EXPECT_NE(c % 40, 10u) << "a long frame was delivered";
    abrupt = (r.flags & SOAPY_SDR_END_ABRUPT) != 0;
  }
  EXPECT_EQ(next, 199 * frame_samples) << "read to the capture's end";
  EXPECT_EQ(gaps, 10);
  EXPECT_EQ(f.dev->readSensor("frames_short"), "10");
  EXPECT_EQ(f.dev->readSensor("frames_lost"), "10");
  // Counted since the stream was set up: a new activation and a read after
  // it (the capture is through: nothing more comes) keep the count.
  ASSERT_EQ(f.dev->deactivateStream(f.stream), 0);
  ASSERT_EQ(f.dev->activateStream(f.stream), 0);
  int flags = 0;
  long long t = 0;
  EXPECT_EQ(f.dev->readStream(f.stream, buffs, 512, flags, t, 300000), SOAPY_SDR_TIMEOUT);
  EXPECT_EQ(f.dev->readSensor("frames_lost"), "10");
}

// A frame one word short of a whole set of samples is dropped too: its
// last sample would be an earlier frame's word.
int one_word_short(unsigned c) { return c % 40 == 20 ? frame_words - 1 : frame_words; }

TEST(SoapyApi, AFrameOneWordShortIsAGap) {
  temp_dir dir;
  emulator("RXEMU_CONFIGURED=1 RXEMU_REPLAY=" + write_capture(dir.path, 200, one_word_short));
  device_fixture f("driver=virazodi");
  f.open(SOAPY_SDR_CS16, {0, 3});
  std::vector<std::vector<int16_t>> b(2, std::vector<int16_t>(2 * 512));
  std::vector<replay_read> reads;
  long long next = -1, samples = 0;
  read_replay(f, b, {0, 3}, reads, next);
  if (HasFatalFailure()) return;
  for (const replay_read &r : reads) {
    if (r.n == SOAPY_SDR_OVERFLOW) continue;
    EXPECT_NE(r.tick / frame_samples % 40, 20) << "the frame one word short was delivered";
    samples += r.n;
  }
  EXPECT_EQ(next, 199 * frame_samples)
      << "read to the capture's end (its last frame, which nothing follows, is not let through)";
  EXPECT_EQ(samples, 194 * frame_samples);
  EXPECT_EQ(f.dev->readSensor("frames_short"), "5");
  EXPECT_EQ(f.dev->readSensor("frames_lost"), "5");
}

// The emulator's short frames likewise.
TEST(SoapyApi, ShortFramesAreDroppedAndCounted) {
  emulator("RXEMU_CONFIGURED=1 RXEMU_FAULTS=shortframes=1000/50");
  device_fixture f("driver=virazodi");
  f.open(SOAPY_SDR_CF32, {2});
  std::vector<float> b(2 * 512);
  void *buffs[1] = {b.data()};
  int overflows = 0;
  for (int i = 0; i < 600; i++) {
    int flags = 0;
    long long t = 0;
    const int n = f.dev->readStream(f.stream, buffs, 512, flags, t, 500000);
    ASSERT_TRUE(n > 0 || n == SOAPY_SDR_OVERFLOW) << SoapySDR::errToStr(n);
    overflows += n == SOAPY_SDR_OVERFLOW;
  }
  const long long short_frames = std::stoll(f.dev->readSensor("frames_short"));
  EXPECT_GE(short_frames, 5);
  EXPECT_GE(overflows, short_frames - 2);
  EXPECT_GE(std::stoll(f.dev->readSensor("frames_lost")), short_frames - 2);
}

// setFrequency on any channel tunes the one receiver: the emulator's frames
// carry the tuning word in force in their header words 1 and 2. Outside
// 0 ... 32 MHz: clamped, and said.
TEST(SoapyApi, RetuneReachesTheReceiver) {
  emulator("RXEMU_CONFIGURED=1");
  device_fixture f("driver=virazodi");
  f.open(SOAPY_SDR_CS16, {1});
  auto header_after = [&](double hz, size_t channel, const std::string &want) {
    f.dev->setFrequency(SOAPY_SDR_RX, channel, hz);
    return tuned_word(f, want);
  };
  EXPECT_EQ(header_after(14.2e6, 2, "38CCCC"), "38CCCC");  // 3722444
  EXPECT_EQ(f.dev->getFrequency(SOAPY_SDR_RX, 0), 3722444 * 64e6 / 16777216.0);
  EXPECT_EQ(f.dev->getFrequency(SOAPY_SDR_RX, 3), f.dev->getFrequency(SOAPY_SDR_RX, 0));
  EXPECT_EQ(header_after(10000, 0, "000A3D"), "000A3D");  // 2621
  EXPECT_EQ(header_after(40e6, 1, "800000"), "800000");
  EXPECT_EQ(f.dev->getFrequency(SOAPY_SDR_RX, 1), 32e6);
  EXPECT_EQ(header_after(-1, 3, "000000"), "000000");
  EXPECT_EQ(f.dev->getFrequency(SOAPY_SDR_RX, 0), 0.0);
  const auto said = logged();
  EXPECT_EQ(
      std::count_if(said.begin(), said.end(),
                    [](const std::string &l) { return l.find("outside 0 to 32 MHz") != std::string::npos; }),
      2);
}

// A pool that fills the kernel's usbfs memory limit but for 224 bytes (269
// x 62 368 bytes counted under 16 MiB; a tuning command needs 292): the
// command of a retune is refused, said, and getFrequency stays on the word
// the receiver took, as do the frames' header words.
TEST(SoapyApi, ARetuneNotTakenIsSaidAndTheFrequencyStays) {
  emulator("RXEMU_CONFIGURED=1 RXEMU_USBFS_MB=16");
  device_fixture f("driver=virazodi,transfers=269,size=61952");
  const double start = f.dev->getFrequency(SOAPY_SDR_RX, 0);
  EXPECT_EQ(start, 10e6);
  f.open(SOAPY_SDR_CS16, {0});
  std::vector<int16_t> b(2 * 512);
  void *buffs[1] = {b.data()};
  for (int i = 0; i < 50; i++) {
    int flags = 0;
    long long t = 0;
    f.dev->readStream(f.stream, buffs, 512, flags, t, 500000);
  }
  f.dev->setFrequency(SOAPY_SDR_RX, 0, 14.2e6);
  EXPECT_EQ(f.dev->getFrequency(SOAPY_SDR_RX, 0), start);
  for (int i = 0; i < 200; i++) {
    int flags = 0;
    long long t = 0;
    f.dev->readStream(f.stream, buffs, 512, flags, t, 500000);
  }
  EXPECT_EQ(f.dev->readSensor("header1").substr(2) + f.dev->readSensor("header2"), "280000");
  const auto said = logged();
  EXPECT_EQ(
      std::count(said.begin(), said.end(),
                 "virazodi: the tuning command for 14200000 Hz was not taken (LIBUSB_ERROR_NO_MEM: the "
                 "kernel's usbfs memory limit has no room left beside the stream): the receiver stays at "
                 "10000000 Hz"),
      1)
      << (said.empty() ? "" : said.back());
}

// The bridge unplugged mid-stream: the samples so far, then STREAM_ERROR
// and one logged sentence; no crash, and closing and unmaking are clean.
TEST(SoapyApi, UnpluggedMidStream) {
  emulator("RXEMU_CONFIGURED=1 RXEMU_FAULTS=unplug=1.2");
  device_fixture f("driver=virazodi,channel=3");
  EXPECT_EQ(f.dev->getNumChannels(SOAPY_SDR_RX), 1u);
  f.open(SOAPY_SDR_CS16, {0});
  std::vector<int16_t> b(2 * 512);
  void *buffs[1] = {b.data()};
  long long samples = 0;
  int ret = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    int flags = 0;
    long long t = 0;
    ret = f.dev->readStream(f.stream, buffs, 512, flags, t, 200000);
    if (ret == SOAPY_SDR_STREAM_ERROR) break;
    if (ret > 0) samples += ret;
  }
  ASSERT_EQ(ret, SOAPY_SDR_STREAM_ERROR);
  EXPECT_GT(samples, 100000);
  int flags = 0;
  long long t = 0;
  EXPECT_EQ(f.dev->readStream(f.stream, buffs, 512, flags, t, 200000), SOAPY_SDR_STREAM_ERROR);
  const auto said = logged();
  EXPECT_EQ(std::count_if(said.begin(), said.end(),
                          [](const std::string &l) { return l.find("bridge is gone") != std::string::npos; }),
            1);
  f.dev->setFrequency(SOAPY_SDR_RX, 0, 7.1e6);  // said, not thrown
  f.close();
}

// Every refusal of make is one sentence that names the argument or the bridge.
TEST(SoapyApi, MakeRefusesEachBadArgument) {
  emulator("RXEMU_CONFIGURED=1");
  SoapySDR::registerLogHandler(log_handler);
  const struct {
    const char *args, *named;
  } bad[] = {
      {"driver=virazodi,rate=0", "rate="},           {"driver=virazodi,rate=fast", "rate="},
      {"driver=virazodi,transfers=0", "transfers="}, {"driver=virazodi,transfers=2000", "transfers="},
      {"driver=virazodi,size=100", "size="},         {"driver=virazodi,size=70000", "size="},
      {"driver=virazodi,channel=4", "channel="},     {"driver=virazodi,serial=NOPE", "NOPE"},
      {"driver=virazodi,rate=0.5", "rate="},         {"driver=virazodi,rate=1e300", "rate="},
      {"driver=virazodi,rate=inf", "rate="},
  };
  for (const auto &b : bad) {
    try {
      SoapySDR::Device *d = SoapySDR::Device::make(b.args);
      SoapySDR::Device::unmake(d);
      ADD_FAILURE() << b.args << " was made";
    } catch (const std::runtime_error &e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(b.named), std::string::npos) << b.args << ": " << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
  // Still usable after the refusals.
  device_fixture f("driver=virazodi");
  EXPECT_EQ(f.dev->getNumChannels(SOAPY_SDR_RX), 4u);
}

namespace {

// Making a device from `args` fails (else `made` is the failure), with an
// error that says `why`.
void expect_make_refused(const char *args, const char *made, const char *why) {
  try {
    SoapySDR::Device::unmake(SoapySDR::Device::make(args));
    ADD_FAILURE() << made;
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
  }
}

}  // namespace

TEST(SoapyApi, MakeWithoutABridgeSaysSo) {
  emulator("RXEMU_FAULTS=nobridge");
  EXPECT_TRUE(SoapySDR::Device::enumerate("driver=virazodi").empty());
  expect_make_refused("driver=virazodi", "made without a bridge", "FT2232");
}

TEST(SoapyApi, MakeWithTheBridgeHeldSaysSo) {
  emulator("RXEMU_CONFIGURED=1 RXEMU_FAULTS=claimbusy=0");
  expect_make_refused("driver=virazodi", "made with channel A held by another program", "another program");
}

// bitstream= loads the FPGA with the same configuration code as virazodi;
// a file that cannot be used is said, naming the argument.
TEST(SoapyApi, MakeLoadsTheBitstream) {
  emulator("RXEMU_SAMPLE_RATE=1e6");
  expect_make_refused("driver=virazodi,bitstream=/nonexistent/tebo_4c.bin",
                      "made with a bitstream that is not there", "bitstream=/nonexistent/tebo_4c.bin");
  device_fixture f("driver=virazodi,bitstream=" VZ_BUILD_DIR "/demo/tebo_4c.bin");
  f.open(SOAPY_SDR_CS16, {0, 3});
  std::vector<int16_t> a(2 * 512), b(2 * 512);
  void *buffs[2] = {a.data(), b.data()};
  int flags = 0;
  long long t = 0;
  EXPECT_EQ(f.dev->readStream(f.stream, buffs, 512, flags, t, 2000000), 512);
  // Stopped and started again: the stream goes on, from a new start.
  ASSERT_EQ(f.dev->deactivateStream(f.stream), 0);
  ASSERT_EQ(f.dev->activateStream(f.stream), 0);
  EXPECT_EQ(f.dev->readStream(f.stream, buffs, 512, flags, t, 2000000), 512);
  EXPECT_TRUE(flags & SOAPY_SDR_HAS_TIME);
}

// The bytes the emulator handed the host by the first stats line of its log
// (RXEMU_LOG at `log`) to pass `beyond`, written from now on, within `ms`;
// -1 if none came.
static long long delivered_after(const std::string &log, long long beyond, int ms) {
  size_t seen = 0;
  {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) seen++;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(log);
    size_t n = 0;
    for (std::string line; std::getline(in, line); n++) {
      if (n < seen || line.find("\"ev\":\"stats\"") == std::string::npos) continue;
      const size_t at = line.find("\"bytes\":");
      const long long bytes = std::stoll(line.substr(at + 8));
      if (bytes > beyond) return bytes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// A reader too slow for the stream: the ring between the event thread and
// the reader keeps the frames it holds and drops the newer ones whole,
// reported as a gap after those, like the receiver's own (a paced replay
// loses nothing on the bus); the frames after the gap are whole.
TEST(SoapyApi, SlowReaderLosesWholeFramesAsAGap) {
  temp_dir dir;
  const std::string log = dir.path + "/rxemu.log";
  emulator("RXEMU_CONFIGURED=1 RXEMU_LOG=" + log + " RXEMU_REPLAY=" + write_capture(dir.path, 4000));
  device_fixture f("driver=virazodi");
  f.open(SOAPY_SDR_CS16, {1, 2});
  std::vector<std::vector<int16_t>> b(2, std::vector<int16_t>(2 * 512));
  void *buffs[2] = {b[0].data(), b[1].data()};
  std::vector<read_event> events;
  auto read = [&] {
    read_event e{};
    e.ret = f.dev->readStream(f.stream, buffs, 512, e.flags, e.time_ns, 300000);
    if (e.ret > 0) expect_replayed(b, {1, 2}, SoapySDR::timeNsToTicks(e.time_ns, 1e6), e.ret, 1.0);
    if (e.ret != SOAPY_SDR_TIMEOUT) events.push_back(e);
    return e.ret;
  };
  for (int i = 0; i < 20; i++) read();
  // The reader stops for longer than the ring holds (1024 frames, 0.52 s at
  // 1 MS/s): until the emulator's log shows that it handed the module more
  // than the ring and the pool hold since the reads stopped. The replay
  // loses nothing at the bridge, it waits for requests: a host too busy to
  // take the stream in that time is a host the ring could not overflow on.
  const long long frame = 2 * 4099 + 4, more = (1024 + 64 * 16384 / frame + 64) * frame;
  const long long at_stop = delivered_after(log, -1, 3000);
  const long long taken = at_stop < 0 ? -1 : delivered_after(log, at_stop + more, 20000);
  if (taken < 0) {
    while (read() != SOAPY_SDR_TIMEOUT) {
    }
    GTEST_SKIP() << "the emulator's log shows the host fell behind: " << (at_stop < 0 ? 0 : at_stop)
                 << " bytes, then not " << more << " more in 20 s";
  }
  // To the capture's end.
  while (read() != SOAPY_SDR_TIMEOUT) {
  }
  int overflows = 0;
  long long next = -1, jumped = 0;
  for (size_t i = 0; i < events.size(); i++) {
    const read_event &e = events[i];
    if (e.ret == SOAPY_SDR_OVERFLOW) {
      overflows++;
      EXPECT_TRUE(i > 0 && (events[i - 1].flags & SOAPY_SDR_END_ABRUPT));
      continue;
    }
    ASSERT_GT(e.ret, 0) << SoapySDR::errToStr(e.ret);
    const long long tick = SoapySDR::timeNsToTicks(e.time_ns, 1e6);
    if (next >= 0 && tick != next) {
      EXPECT_EQ(events[i - 1].ret, SOAPY_SDR_OVERFLOW);
      jumped += tick - next;
    }
    next = tick + e.ret;
  }
  // The sleep makes one gap; a host slower than the paced replay (qemu) may
  // fall behind again while it reads on, and each such gap is reported the
  // same way.
  EXPECT_GE(overflows, 1);
  EXPECT_GT(jumped, 300 * 512) << "the frames the reader did not take in time";
  EXPECT_EQ(next, 3999 * 512)
      << "the frames after the gap, to the capture's last but one (nothing follows the last)";
  EXPECT_EQ(jumped % 512, 0);
  EXPECT_EQ(std::stoll(f.dev->readSensor("frames_lost")) * 512, jumped);
}

// A read of far more than the MTU returns at most the MTU, what the ring
// holds, and the samples are the frames the emulator sent; a direct-buffer
// read loop gives, sample for sample, what a readStream loop gives, with the
// buffers held until released.
TEST(SoapyApi, LargeReadsAndDirectBuffersGiveTheSameSamples) {
  temp_dir dir;
  emulator("RXEMU_CONFIGURED=1 RXEMU_REPLAY_LOOP=1 RXEMU_REPLAY=" + write_capture(dir.path, 600));
  device_fixture f("driver=virazodi");
  const std::vector<size_t> chans = {3, 0, 2, 1};
  constexpr size_t period = 600 * frame_samples;  // the replay's samples, by counter and position
  for (const char *format : {SOAPY_SDR_CS16, SOAPY_SDR_CF32}) {
    SCOPED_TRACE(format);
    const bool cf32 = std::string(format) == SOAPY_SDR_CF32;
    const size_t bytes = cf32 ? 8 : 4;
    // What each loop saw, by the replay's counter and position: 4 bytes or 8 a sample.
    std::vector<std::vector<std::vector<uint8_t>>> seen(2, std::vector<std::vector<uint8_t>>(chans.size()));
    std::vector<std::vector<bool>> have(2, std::vector<bool>(period));
    for (auto &loop : seen)
      for (auto &c : loop) c.assign(period * bytes, 0);
    for (int direct = 0; direct < 2; direct++) {
      f.open(format, chans);
      const size_t mtu = f.dev->getStreamMTU(f.stream);
      EXPECT_EQ(f.dev->getNumDirectAccessBuffers(f.stream), 4u);
      std::vector<std::vector<uint8_t>> own(chans.size(), std::vector<uint8_t>(100000 * bytes));
      std::vector<void *> buffs;
      for (auto &b : own) buffs.push_back(b.data());
      size_t got = 0;
      for (int tries = 0; got < 3 * period / 2 && tries < 2000; tries++) {
        int flags = 0;
        long long time_ns = 0;
        size_t handle = 99;
        std::vector<const void *> at(chans.size());
        int n;
        if (direct != 0) {
          n = f.dev->acquireReadBuffer(f.stream, handle, at.data(), flags, time_ns, 1000000);
        } else {
          n = f.dev->readStream(f.stream, buffs.data(), 100000, flags, time_ns, 1000000);
          for (size_t j = 0; j < chans.size(); j++) at[j] = buffs[j];
        }
        if (n == SOAPY_SDR_OVERFLOW) continue;  // the replay's turn from counter 599 to 0
        ASSERT_GT(n, 0) << SoapySDR::errToStr(n);
        ASSERT_LE(size_t(n), mtu);
        ASSERT_TRUE(flags & SOAPY_SDR_HAS_TIME);
        if (direct != 0) {
          ASSERT_LT(handle, 4u);
          std::vector<void *> addrs(chans.size());
          ASSERT_EQ(f.dev->getDirectAccessBufferAddrs(f.stream, handle, addrs.data()), 0);
          for (size_t j = 0; j < chans.size(); j++) EXPECT_EQ(addrs[j], at[j]);
        }
        const long long tick = SoapySDR::timeNsToTicks(time_ns, 1e6);
        for (int s2 = 0; s2 < n; s2++) {
          const long long t = tick + s2;
          const size_t key = size_t((t / frame_samples) % 4096) * frame_samples + size_t(t % frame_samples);
          ASSERT_LT(key, period);
          have[size_t(direct)][key] = true;
          for (size_t j = 0; j < chans.size(); j++)
            memcpy(&seen[size_t(direct)][j][key * bytes],
                   static_cast<const uint8_t *>(at[j]) + size_t(s2) * bytes, bytes);
        }
        if (direct != 0) f.dev->releaseReadBuffer(f.stream, handle);
        got += size_t(n);
      }
      ASSERT_GE(got, 3 * period / 2);
      if (direct != 0) {
        // Held buffers stay as they are until released; a fifth is refused.
        std::vector<size_t> held;
        for (int i = 0; i < 5; i++) {
          int flags = 0;
          long long time_ns = 0;
          size_t handle = 99;
          std::vector<const void *> at(chans.size());
          int n;
          do n = f.dev->acquireReadBuffer(f.stream, handle, at.data(), flags, time_ns, 1000000);
          while (n == SOAPY_SDR_OVERFLOW);
          if (i < 4) {
            ASSERT_GT(n, 0) << SoapySDR::errToStr(n);
            held.push_back(handle);
          } else {
            EXPECT_EQ(n, SOAPY_SDR_STREAM_ERROR) << "four buffers held, none is free";
          }
        }
        std::sort(held.begin(), held.end());
        EXPECT_EQ(held, (std::vector<size_t>{0, 1, 2, 3}));
        for (size_t h : held) f.dev->releaseReadBuffer(f.stream, h);
      }
      f.close();
    }
    // Both loops covered every sample of the replay, and saw the same.
    size_t both = 0;
    for (size_t key = 0; key < period; key++) {
      if (!have[0][key] || !have[1][key]) continue;
      both++;
      for (size_t j = 0; j < chans.size(); j++)
        ASSERT_EQ(0, memcmp(&seen[0][j][key * bytes], &seen[1][j][key * bytes], bytes))
            << "channel " << chans[j] << " at frame " << key / frame_samples << " sample "
            << key % frame_samples;
    }
    EXPECT_GT(both, period / 2);
    // And what they saw is the emulator's frames.
    for (size_t key = 0; key < period; key += 97) {
      if (!have[1][key]) continue;
      const unsigned c = unsigned(key / frame_samples);
      const int k = int(key % frame_samples);
      for (size_t j = 0; j < chans.size(); j++) {
        if (cf32) {
          float v[2];
          memcpy(v, &seen[1][j][key * bytes], 8);
          ASSERT_EQ(v[0], float(replay_i(c, int(chans[j]), k)) / 32768.0f);
          ASSERT_EQ(v[1], float(replay_q(c, int(chans[j]), k)) / 32768.0f);
        } else {
          int16_t v[2];
          memcpy(v, &seen[1][j][key * bytes], 4);
          ASSERT_EQ(v[0], replay_i(c, int(chans[j]), k));
          ASSERT_EQ(v[1], replay_q(c, int(chans[j]), k));
        }
      }
    }
  }
}

namespace {

std::string hex_word(int32_t word) {
  char text[16];
  snprintf(text, sizeof text, "%06X", unsigned(word));
  return text;
}

// A call refused with one sentence that says `why`.
template <class Call>
void expect_refused(Call call, const char *what, const char *why) {
  try {
    call();
    ADD_FAILURE() << what << " was taken";
  } catch (const std::runtime_error &e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(why), std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

}  // namespace

// The correction in ppm scales the 64 MHz reference the tuning word is
// computed with; the frequency reported is what that word tunes to. A
// transmit direction, an element other than RF and a channel the device
// does not have are refused, and the receiver stays where it was.
TEST(SoapyApi, FrequencyCorrectionMovesTheTuningWord) {
  emulator("RXEMU_CONFIGURED=1");
  device_fixture f("driver=virazodi");
  f.open(SOAPY_SDR_CS16, {0});
  SoapySDR::Device &d = *f.dev;
  EXPECT_TRUE(d.hasFrequencyCorrection(SOAPY_SDR_RX, 0));
  d.setFrequency(SOAPY_SDR_RX, 1, 14.2e6);
  for (const double ppm : {50.0, -20.5, 0.0, 999.0}) {
    d.setFrequencyCorrection(SOAPY_SDR_RX, 2, ppm);
    const double fref = 64e6 * (1 + ppm / 1e6);
    const auto word = int32_t(14.2e6 / fref * std::pow(2.0, 24));
    EXPECT_EQ(tuned_word(f, hex_word(word)), hex_word(word)) << ppm << " ppm";
    EXPECT_EQ(d.getFrequencyCorrection(SOAPY_SDR_RX, 0), ppm);
    EXPECT_EQ(d.getFrequency(SOAPY_SDR_RX, 3), word * fref / 16777216.0) << ppm << " ppm";
  }
  EXPECT_EQ(hex_word(int32_t(14.2e6 / 64e6 * 16777216.0)), "38CCCC");
  // The same through the setting that SDR programs' settings panels write.
  d.writeSetting("ppm", "-12.5");
  EXPECT_EQ(d.getFrequencyCorrection(SOAPY_SDR_RX, 0), -12.5);
  EXPECT_EQ(d.readSetting("ppm"), "-12.5");
  const std::string corrected = hex_word(int32_t(14.2e6 / (64e6 * (1 - 12.5 / 1e6)) * 16777216.0));
  EXPECT_EQ(tuned_word(f, corrected), corrected);

  const std::string before = tuned_word(f);
  const double reported = d.getFrequency(SOAPY_SDR_RX, 0);
  expect_refused([&] { d.setFrequency(SOAPY_SDR_TX, 0, 7e6); }, "a TX frequency", "no transmit channel");
  expect_refused([&] { d.setFrequency(SOAPY_SDR_RX, 0, "BB", 7e6); }, "a BB frequency", "element BB");
  expect_refused([&] { d.setFrequency(SOAPY_SDR_RX, 0, "CORR", 3); }, "a CORR frequency", "element CORR");
  expect_refused([&] { d.setFrequency(SOAPY_SDR_RX, 4, 7e6); }, "channel 4", "no channel 4");
  expect_refused([&] { d.getFrequency(SOAPY_SDR_RX, 0, "BB"); }, "reading BB", "element BB");
  expect_refused([&] { d.setFrequencyCorrection(SOAPY_SDR_TX, 0, 1); }, "a TX correction",
                 "no transmit channel");
  expect_refused([&] { d.setFrequencyCorrection(SOAPY_SDR_RX, 0, 5000); }, "5000 ppm", "-1000 to 1000 ppm");
  EXPECT_EQ(tuned_word(f), before);
  EXPECT_EQ(d.getFrequency(SOAPY_SDR_RX, 0), reported);
  const auto args = d.getFrequencyArgsInfo(SOAPY_SDR_RX, 0);
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0].key, "OFFSET");
  EXPECT_EQ(args[0].type, SoapySDR::ArgInfo::FLOAT);
}

// setupStream's arguments: the pool and the ring's depth, typed, with the
// make arguments' pool as their defaults; a bad value is refused naming it,
// an unknown key is one warning. A shallow ring fills sooner.
TEST(SoapyApi, StreamArgumentsShapeThePoolAndTheRing) {
  emulator("RXEMU_CONFIGURED=1");
  device_fixture f("driver=virazodi,transfers=32");
  SoapySDR::Device &d = *f.dev;
  const auto info = d.getStreamArgsInfo(SOAPY_SDR_RX, 0);
  ASSERT_EQ(info.size(), 3u);
  const struct {
    const char *key, *value;
    double min, max;
  } expected[] = {{"transfers", "32", 1, 1024}, {"size", "16384", 512, 65536}, {"ring", "1024", 16, 16384}};
  for (size_t i = 0; i < info.size(); i++) {
    EXPECT_EQ(info[i].key, expected[i].key);
    EXPECT_EQ(info[i].value, expected[i].value) << info[i].key;
    EXPECT_EQ(info[i].type, SoapySDR::ArgInfo::INT) << info[i].key;
    EXPECT_EQ(info[i].range.minimum(), expected[i].min) << info[i].key;
    EXPECT_EQ(info[i].range.maximum(), expected[i].max) << info[i].key;
  }
  for (const auto &[key, value] : {std::pair<const char *, const char *>{"ring", "5"},
                                   {"ring", "many"},
                                   {"transfers", "0"},
                                   {"size", "1000"}})
    expect_refused(
        [&, key = key, value = value] {
          d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0}, {{key, value}});
        },
        (std::string(key) + "=" + value).c_str(), (std::string(key) + "=").c_str());

  f.stream = d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0},
                           {{"transfers", "4"}, {"size", "512"}, {"ring", "16"}, {"rnig", "3"}});
  ASSERT_EQ(d.activateStream(f.stream), 0);
  const auto said = logged();
  EXPECT_EQ(std::count_if(said.begin(), said.end(),
                          [](const std::string &l) { return l.find("rnig") != std::string::npos; }),
            1);
  std::vector<int16_t> b(2 * 512);
  void *buffs[1] = {b.data()};
  int flags = 0;
  long long t = 0;
  ASSERT_EQ(d.readStream(f.stream, buffs, 512, flags, t, 2000000), 512);
  // 200 ms of frames do not fit in 16: the ring drops the newer ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int overflows = 0;
  for (int i = 0; i < 40; i++)
    overflows += d.readStream(f.stream, buffs, 512, flags, t, 500000) == SOAPY_SDR_OVERFLOW;
  EXPECT_GE(overflows, 1);
}

// A stream set up and not active (not yet, or no longer) brings nothing,
// and each read waits for its time-out as a stream with no samples does.
TEST(SoapyApi, ReadsWaitWhileTheStreamIsNotActive) {
  emulator("RXEMU_CONFIGURED=1");
  device_fixture f("driver=virazodi");
  SoapySDR::Device &d = *f.dev;
  std::vector<int16_t> b(2 * 512);
  void *buffs[1] = {b.data()};
  auto idle_read = [&](const char *when) {
    int flags = 0;
    long long t = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.readStream(f.stream, buffs, 512, flags, t, 200000), SOAPY_SDR_TIMEOUT) << when;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190)) << when;
    EXPECT_EQ(flags, 0) << when;
  };
  f.stream = d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0});
  idle_read("set up, not yet active");
  ASSERT_EQ(d.activateStream(f.stream), 0);
  int flags = 0;
  long long t = 0;
  ASSERT_EQ(d.readStream(f.stream, buffs, 512, flags, t, 2000000), 512);
  ASSERT_EQ(d.deactivateStream(f.stream), 0);
  idle_read("deactivated");
  d.closeStream(f.stream);
  f.stream = d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0});
  idle_read("set up again after a close");
  // A read that waits is answered by the activation from another thread.
  std::thread activate([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    d.activateStream(f.stream);
  });
  EXPECT_EQ(d.readStream(f.stream, buffs, 512, flags, t, 3000000), 512);
  activate.join();
}

// The hardware time is the end of the newest frame received, also between
// reads; setHardwareTime moves it and the reads' time stamps by one offset.
TEST(SoapyApi, HardwareTimeFollowsTheNewestFrameAndTakesAnOffset) {
  emulator("RXEMU_CONFIGURED=1");
  device_fixture f("driver=virazodi");
  SoapySDR::Device &d = *f.dev;
  EXPECT_EQ(d.listTimeSources(), std::vector<std::string>{"internal"});
  EXPECT_EQ(d.getTimeSource(), "internal");
  expect_refused([&] { d.setTimeSource("gpsdo"); }, "time source gpsdo", "no time source gpsdo");
  EXPECT_FALSE(d.hasHardwareTime("PPS"));
  const auto activated = std::chrono::steady_clock::now();
  f.open(SOAPY_SDR_CS16, {0});
  std::vector<int16_t> b(2 * 512);
  void *buffs[1] = {b.data()};
  int flags = 0;
  long long t = 0;
  // A busy host may lose frames: the read after a gap says OVERFLOW, and the
  // time line goes on after it.
  auto read_frames = [&] {
    int r = d.readStream(f.stream, buffs, 512, flags, t, 2000000);
    for (int tries = 0; r == SOAPY_SDR_OVERFLOW && tries < 100; tries++)
      r = d.readStream(f.stream, buffs, 512, flags, t, 2000000);
    return r;
  };
  int n = read_frames();
  ASSERT_GT(n, 0);
  const long long first = t, read_end = t + n * 1000LL;
  const long long h1 = d.getHardwareTime();
  EXPECT_GE(h1, read_end);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long long h2 = d.getHardwareTime();
  EXPECT_GT(h2, h1) << "the time moves on between reads";
  // No faster than the receiver's frames come: the newest frame was made by
  // now, the first one read no earlier than the stream's activation (the
  // bridge holds less than a frame from before it), however late a busy
  // host took either.
  const auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - activated);
  EXPECT_LE(h2 - first, since.count() + 5000000LL) << "no faster than the receiver's frames come";
  n = read_frames();
  ASSERT_GT(n, 0);
  EXPECT_LE(t, h2) << "the frames read were received before";

  d.setHardwareTime(5000000000LL);
  const long long h3 = d.getHardwareTime();
  EXPECT_GE(h3, 5000000000LL);
  EXPECT_LT(h3, 6000000000LL);
  long long next = -1;
  for (int i = 0; i < 20; i++) {
    n = d.readStream(f.stream, buffs, 512, flags, t, 2000000);
    if (n == SOAPY_SDR_OVERFLOW) {
      next = -1;  // a gap: the next read starts after it
      continue;
    }
    ASSERT_GT(n, 0) << SoapySDR::errToStr(n);
    EXPECT_GT(t, 4000000000LL);
    EXPECT_LE(t, d.getHardwareTime());
    if (next >= 0) {
      EXPECT_EQ(t, next);
    }
    next = (flags & SOAPY_SDR_END_ABRUPT) != 0 ? -1 : t + n * 1000LL;
  }
  expect_refused([&] { d.getHardwareTime("PPS"); }, "hardware time PPS", "no hardware time PPS");
}

// SoapySDR hands the device made already back for the same bridge; with
// other arguments that is said, once. An unknown key is one warning.
TEST(SoapyApi, MakeTwiceAndUnknownKeysAreSaid) {
  emulator("RXEMU_CONFIGURED=1");
  device_fixture f("driver=virazodi,seria=NOPE,label=mine");
  auto count = [](const char *text) {
    const auto said = logged();
    return std::count_if(said.begin(), said.end(),
                         [&](const std::string &l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("seria"), 1);
  EXPECT_EQ(count("label"), 0);
  SoapySDR::Device *same = SoapySDR::Device::make("driver=virazodi");
  EXPECT_EQ(count("made already"), 0);
  SoapySDR::Device *other = SoapySDR::Device::make("driver=virazodi,channel=2");
  EXPECT_EQ(other, f.dev) << "SoapySDR's cache";
  EXPECT_EQ(count("made already"), 1);
  EXPECT_EQ(count("channel=2"), 1);
  SoapySDR::Device::unmake(other);
  SoapySDR::Device::unmake(same);
}

// While no read services the stream, the event thread does: frames keep
// coming into the ring during a pause of the reader (a read that does not
// wait takes them, without servicing anything itself), none is lost, and
// the reads go on from there without a gap.
TEST(SoapyApi, TheEventThreadTakesOverWhileNoReadServicesTheStream) {
  emulator("RXEMU_CONFIGURED=1 RXEMU_SAMPLE_RATE=250000");
  device_fixture f("driver=virazodi,rate=250000");
  f.open(SOAPY_SDR_CS16, {0});
  std::vector<int16_t> b(2 * 40000);
  void *buffs[1] = {b.data()};
  int flags = 0;
  long long t = 0;
  long long next = -1;
  for (int i = 0; i < 50; i++) {
    const int n = f.dev->readStream(f.stream, buffs, 40000, flags, t, 500000);
    ASSERT_GT(n, 0) << SoapySDR::errToStr(n);
    next = SoapySDR::timeNsToTicks(t, 250000) + n;
  }
  // A second: 488 frames; the deep pool holds a quarter of that, the ring 1024.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long long waiting = 0;
  for (;;) {
    const int n = f.dev->readStream(f.stream, buffs, 40000, flags, t, 0);
    if (n == SOAPY_SDR_TIMEOUT) break;
    ASSERT_GT(n, 0) << SoapySDR::errToStr(n);
    EXPECT_EQ(SoapySDR::timeNsToTicks(t, 250000), next) << "no gap";
    next = SoapySDR::timeNsToTicks(t, 250000) + n;
    waiting += n;
  }
  EXPECT_GT(waiting, 200 * frame_samples) << "the frames of the pause came into the ring meanwhile";
  EXPECT_EQ(f.dev->readSensor("frames_lost"), "0");
}

// Another FT2232 first on the bus (a JTAG adapter) and no serial= given:
// the first is taken, as the programs take it, and one warning names the
// serials and how to choose, at every listing (SoapySDR's make lists
// first); with serial= nothing is said.
TEST(SoapyApi, SeveralBridgesWithoutASerialAreSaid) {
  emulator("RXEMU_CONFIGURED=1 RXEMU_FAULTS=jtagfirst");
  SoapySDR::registerLogHandler(log_handler);
  const auto found = SoapySDR::Device::enumerate("driver=virazodi");
  ASSERT_EQ(found.size(), 2u);
  auto told = [] {
    const auto said = logged();
    return std::count_if(said.begin(), said.end(), [](const std::string &l) {
      return l.find("2 FT2232 on the bus") != std::string::npos && l.find("serial=") != std::string::npos;
    });
  };
  EXPECT_EQ(told(), 1) << "told when they are listed";
  {
    device_fixture f("driver=virazodi,serial=RX000001");
    EXPECT_EQ(told(), 1);
  }
  try {
    SoapySDR::Device::unmake(SoapySDR::Device::make("driver=virazodi"));
  } catch (const std::runtime_error &) {
    // The adapter may refuse what the receiver's bridge takes: the warning came before.
  }
  EXPECT_EQ(told(), 2);
}

// Each failure of make says what failed, in one sentence: a refused mode,
// a kernel driver that will not let go (not an access-rights problem), a
// channel another program holds, a configuration that did not go through.
struct make_failure {
  const char *name, *settings, *args, *why, *not_why;
};
void PrintTo(const make_failure &p, std::ostream *out) { *out << p.settings << " " << p.args; }
class SoapyMakeFailure : public ::testing::TestWithParam<make_failure> {};

TEST_P(SoapyMakeFailure, SaysWhatFailed) {
  const make_failure &p = GetParam();
  emulator(p.settings);
  SoapySDR::registerLogHandler(log_handler);
  try {
    SoapySDR::Device::unmake(SoapySDR::Device::make(p.args));
    ADD_FAILURE() << "made with " << p.settings;
  } catch (const std::runtime_error &e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(p.why), std::string::npos) << what;
    EXPECT_EQ(what.find(p.not_why), std::string::npos) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SoapyApi, SoapyMakeFailure,
    ::testing::Values(make_failure{"fifo_mode", "RXEMU_CONFIGURED=1 RXEMU_FAULTS=bitmodefail",
                                   "driver=virazodi", "synchronous FIFO mode", "bitstream"},
                      make_failure{"kernel_driver", "RXEMU_CONFIGURED=1 RXEMU_FAULTS=kdriver=both,detachfail",
                                   "driver=virazodi", "kernel driver", "access rights"},
                      make_failure{"open_refused", "RXEMU_CONFIGURED=1 RXEMU_FAULTS=openrefused",
                                   "driver=virazodi", "access rights", "kernel driver"},
                      make_failure{"channel_a_held", "RXEMU_CONFIGURED=1 RXEMU_FAULTS=claimbusy=0",
                                   "driver=virazodi", "another program holds it", "access rights"},
                      make_failure{"bitbang_mode", "RXEMU_FAULTS=bitmodefail",
                                   "driver=virazodi,bitstream=" VZ_BUILD_DIR "/demo/tebo_4c.bin",
                                   "bit-bang mode", "FIFO"},
                      make_failure{"channel_b_held", "RXEMU_FAULTS=claimbusy=1",
                                   "driver=virazodi,bitstream=" VZ_BUILD_DIR "/demo/tebo_4c.bin",
                                   "channel B cannot be claimed", "channel A"},
                      make_failure{"bitstream_under_held_channel_a", "RXEMU_FAULTS=claimbusy=0",
                                   "driver=virazodi,bitstream=" VZ_BUILD_DIR "/demo/tebo_4c.bin",
                                   "channel A is held by another program", "cannot be opened"}),
    [](const ::testing::TestParamInfo<make_failure> &i) { return std::string(i.param.name); });

// Another program streams from channel A: make with bitstream= touches
// nothing of the bridge but the question, so the FPGA and the modes under
// that stream stay as they are: no claim of channel B, no bit-mode request
// (not even the reset, which goes to channel A), no byte of the bitstream.
// The make runs in a child process, whose exit writes out the emulator's log.
TEST(SoapyApi, MakeWithABitstreamLeavesAHeldReceiverAlone) {
  temp_dir dir;
  const std::string log = dir.path + "/rxemu.log";
  emulator("RXEMU_FAULTS=claimbusy=0 RXEMU_LOG=" + log);
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 1;
    try {
      SoapySDR::Device::unmake(
          SoapySDR::Device::make("driver=virazodi,bitstream=" VZ_BUILD_DIR "/demo/tebo_4c.bin"));
    } catch (const std::runtime_error &) {
      status = 0;
    }
    exit(status);  // not _exit: the emulator's log is written out at exit
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the make ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "made with channel A held by another program";
  std::ifstream in(log);
  std::string line;
  int asked = 0;
  while (std::getline(in, line)) {
    if (line.find("\"ev\":\"claim\",\"iface\":0,") != std::string::npos)
      asked += line.find("\"result\":-6") != std::string::npos ? 1 : 0;
    EXPECT_EQ(line.find("\"ev\":\"claim\",\"iface\":1,"), std::string::npos) << "channel B claimed: " << line;
    EXPECT_EQ(line.find("\"ev\":\"control\""), std::string::npos) << "a bit-mode request went out: " << line;
    EXPECT_EQ(line.find("\"ev\":\"bulk_out\""), std::string::npos) << "bytes went to the bridge: " << line;
    EXPECT_EQ(line.find("\"attempted\":true"), std::string::npos) << "the FPGA was configured: " << line;
  }
  EXPECT_EQ(asked, 1) << "channel A's claim, refused as busy, in the log";
}

// A value the host program gave (a device or stream argument, a key, a
// setting, a name) or a bridge's own string appears in the module's refusals and log lines with each
// control character escaped, as the programs show a user's value: the line
// stays one line and no terminal sequence reaches the host's terminal.
TEST(SoapyApi, ValuesGivenAreEscapedInWhatIsSaid) {
  // A second bridge whose strings hold control characters.
  emulator("RXEMU_CONFIGURED=1 RXEMU_FAULTS=twobridges,oddstrings");
  SoapySDR::registerLogHandler(log_handler);
  const std::string v = "x\n\x1b[31m\x7f";     // as given
  const std::string e = "x\\n\\x1b[31m\\x7f";  // as said
  auto make = [](const std::string &key, const std::string &value) {
    return [=](SoapySDR::Device *) {
      SoapySDR::Device::unmake(
          SoapySDR::Device::make(SoapySDR::Kwargs{{"driver", "virazodi"}, {key, value}}));
    };
  };
  const struct {
    const char *name;
    bool on_device;  // else a make, before the device is made (SoapySDR then hands that back)
    std::function<void(SoapySDR::Device *)> act;
    std::string said;  // what() of the refusal, or a log line
  } rows[] = {
      {"the bridges' serials", false,
       [](SoapySDR::Device *) { SoapySDR::Device::enumerate("driver=virazodi"); },
       "virazodi: 2 FT2232 on the bus, serials RX000001, FT\\x1b[31m02; using the first, RX000001; choose "
       "one "
       "with serial=SERIAL"},
      {"rate", false, make("rate", v),
       "virazodi: rate= needs a sample rate from 1 to 1000000000 samples per second, not '" + e + "'"},
      {"transfers", false, make("transfers", v),
       "virazodi: transfers= needs a number of transfers from 1 to 1024, not '" + e + "'"},
      {"size", false, make("size", v),
       "virazodi: size= needs a multiple of 512 from 512 to 65536 bytes, not '" + e + "'"},
      {"channel", false, make("channel", v),
       "virazodi: channel= needs a receiver channel from 0 to 3, not '" + e + "'"},
      {"serial", false, make("serial", v),
       "virazodi: No sample stream: FT2232 channel A cannot be opened (no FT2232 with serial " + e +
           " is on the bus)"},
      {"bitstream", false, make("bitstream", "/nonexistent/" + v + ".bin"),
       "virazodi: Firmware file /nonexistent/" + e + ".bin not found!"},
      {"unknown device key", false, make(v, "1"),
       "virazodi: device argument " + e +
           " is not known and ignored (known: serial, bitstream, rate, transfers, size, channel)"},
      {"a make with other arguments", true, make("bitstream", v),
       "virazodi: the receiver RX000001 is made already: a make with bitstream=" + e +
           " gets that device, made without them (unmake it first)"},
      {"stream format", true, [&](SoapySDR::Device *d) { d->setupStream(SOAPY_SDR_RX, v); },
       "virazodi: stream format " + e + " is not offered: CS16, CF32, CS8 or CF64"},
      {"ring", true,
       [&](SoapySDR::Device *d) {
         d->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0}, {{"ring", v}});
       },
       "virazodi: ring= needs a number of frames from 16 to 16384, not '" + e + "'"},
      {"unknown stream key", true,
       [&](SoapySDR::Device *d) {
         d->closeStream(d->setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, {0}, {{v, "1"}}));
       },
       "virazodi: stream argument " + e + " is not known and ignored (known: transfers, size, ring)"},
      {"time source", true, [&](SoapySDR::Device *d) { d->setTimeSource(v); },
       "virazodi: there is no time source " + e +
           ": the receiver's frame counter (internal) is the only one"},
      {"hardware time", true, [&](SoapySDR::Device *d) { d->getHardwareTime(v); },
       "virazodi: there is no hardware time " + e},
      {"antenna", true, [&](SoapySDR::Device *d) { d->setAntenna(SOAPY_SDR_RX, 0, v); },
       "virazodi: there is no antenna " + e + ", only RX"},
      {"tunable element", true, [&](SoapySDR::Device *d) { d->getFrequencyRange(SOAPY_SDR_RX, 0, v); },
       "virazodi: there is no tunable element " + e + ": the receiver tunes only RF"},
      {"sensor", true, [&](SoapySDR::Device *d) { d->readSensor(v); }, "virazodi: there is no sensor " + e},
      {"sensor info", true, [&](SoapySDR::Device *d) { d->getSensorInfo(v); },
       "virazodi: there is no sensor " + e},
      {"ppm", true, [&](SoapySDR::Device *d) { d->writeSetting("ppm", v); },
       "virazodi: ppm needs -1000 to 1000, not '" + e + "'"},
      {"setting", true, [&](SoapySDR::Device *d) { d->writeSetting(v, "1"); },
       "virazodi: there is no setting " + e + " (settings: ppm)"},
  };
  std::unique_ptr<device_fixture> f;
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    if (r.on_device && f == nullptr) {
      f = std::make_unique<device_fixture>("driver=virazodi");
      ASSERT_NE(f->dev, nullptr);
    }
    const size_t logged_before = logged().size();
    std::vector<std::string> said;
    try {
      r.act(r.on_device ? f->dev : nullptr);
    } catch (const std::runtime_error &ex) {
      said.emplace_back(ex.what());
    }
    const std::vector<std::string> lines = logged();
    said.insert(said.end(), lines.begin() + std::ptrdiff_t(logged_before), lines.end());
    EXPECT_TRUE(std::find(said.begin(), said.end(), r.said) != said.end()) << ::testing::PrintToString(said);
    for (const std::string &s : said)
      for (char raw : {'\n', '\x1b', '\x7f'}) EXPECT_EQ(s.find(raw), std::string::npos) << s;
  }
}
