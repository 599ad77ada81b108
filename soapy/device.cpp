// SPDX-License-Identifier: MIT
// The SoapySDR module driver=virazodi: finding the receivers, making a
// device, and the Device subclass that SoapySDR's API demands, a thin shell
// over the module's arguments, reader and stream.
#include "soapy/module.h"

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Registry.hpp>
#include <SoapySDR/Time.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#ifndef VIRAZODI_VERSION
#error "VIRAZODI_VERSION comes from the project's version in CMakeLists.txt"
#endif

namespace vzsoapy {

namespace {

constexpr double tune_min = freq_min, tune_max = freq_max;
constexpr double start_freq = freq_start;
// Frames between the event thread and the reader: 0.52 s at 1 MS/s.
constexpr size_t ring_frames = 1024;

std::string label_for(const bridge_found &f) {
  char text[160];
  if (f.serial.empty())
    snprintf(text, sizeof text, "virazodi receiver (bus %d, address %d)", f.bus, f.address);
  else
    snprintf(text, sizeof text, "virazodi receiver %s (bus %d, address %d)", f.serial.c_str(), f.bus,
             f.address);
  return text;
}

class device final : public SoapySDR::Device {
 public:
  explicit device(const device_args &a) : args_(a) {
    std::string error;
    if (!bridge_open(dev_, args_, &error)) throw std::runtime_error(error);
    // As the display program starts: at 10 MHz, so that the frequency the
    // module reports is the one the receiver has.
    word_ = receiver_word(start_freq);
    bridge_tune(dev_, start_freq);
  }
  ~device() override {
    close_stream();
    bridge_close(dev_);
  }

  std::string getDriverKey() const override { return "virazodi"; }
  std::string getHardwareKey() const override { return "virazodi"; }
  SoapySDR::Kwargs getHardwareInfo() const override {
    return {{"serial", dev_.serial}, {"version", VIRAZODI_VERSION}, {"origin", "virazodi"}};
  }

  size_t getNumChannels(const int direction) const override {
    if (direction != SOAPY_SDR_RX) return 0;
    return args_.channel >= 0 ? 1 : size_t(channels);
  }
  bool getFullDuplex(const int, const size_t) const override { return false; }
  SoapySDR::Kwargs getChannelInfo(const int direction, const size_t channel) const override {
    if (direction != SOAPY_SDR_RX || channel >= getNumChannels(direction)) return {};
    return {{"receiver_channel", std::to_string(receiver_channel(channel))}};
  }

  // --- streams ---------------------------------------------------------------

  std::vector<std::string> getStreamFormats(const int, const size_t) const override {
    return {SOAPY_SDR_CS16, SOAPY_SDR_CF32};
  }
  std::string getNativeStreamFormat(const int, const size_t, double &full_scale) const override {
    full_scale = 32768;
    return SOAPY_SDR_CS16;
  }

  SoapySDR::Stream *setupStream(const int direction, const std::string &format,
                                const std::vector<size_t> &chans, const SoapySDR::Kwargs &) override {
    if (direction != SOAPY_SDR_RX) throw std::runtime_error("virazodi: the receiver has no transmit channel");
    if (format != SOAPY_SDR_CS16 && format != SOAPY_SDR_CF32)
      throw std::runtime_error("virazodi: stream format " + format + " is not offered: CS16 or CF32");
    if (setup_) throw std::runtime_error("virazodi: the receiver has one stream, and it is set up already");
    const std::vector<size_t> chosen = chans.empty() ? std::vector<size_t>{0} : chans;
    nchan_ = 0;
    for (size_t c : chosen) {
      if (c >= getNumChannels(SOAPY_SDR_RX))
        throw std::runtime_error("virazodi: there is no channel " + std::to_string(c) + " (channels 0 to " +
                                 std::to_string(getNumChannels(SOAPY_SDR_RX) - 1) + ")");
      if (nchan_ == channels) throw std::runtime_error("virazodi: at most four channels in a stream");
      chans_[nchan_++] = receiver_channel(c);
    }
    write_ = format == SOAPY_SDR_CF32 ? samples_cf32 : samples_cs16;
    std::string error;
    if (!stream_setup(stream_, dev_, args_.transfers, args_.size, ring_frames, &error)) {
      stream_free(stream_);
      throw std::runtime_error(error);
    }
    setup_ = true;
    setup_direct(format);
    return reinterpret_cast<SoapySDR::Stream *>(&stream_);
  }

  void closeStream(SoapySDR::Stream *) override { close_stream(); }
  size_t getStreamMTU(SoapySDR::Stream *) const override { return read_mtu; }

  int activateStream(SoapySDR::Stream *, const int flags, const long long, const size_t) override {
    if (!setup_) return SOAPY_SDR_STREAM_ERROR;
    if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
    if (active_) return 0;
    reader_ = reader_state{};
    reader_.lost = lost_.load();
    std::string error;
    if (!stream_start(stream_, &error)) {
      SoapySDR::logf(SOAPY_SDR_ERROR, "%s", error.c_str());
      return SOAPY_SDR_STREAM_ERROR;
    }
    active_ = true;
    told_gone_ = false;
    told_silent_ = false;
    activated_ = std::chrono::steady_clock::now();
    frames_at_activation_ = stream_.counters.frames.load();
    return 0;
  }

  int deactivateStream(SoapySDR::Stream *, const int flags, const long long) override {
    if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
    if (active_) stream_stop(stream_);
    active_ = false;
    return 0;
  }

  int readStream(SoapySDR::Stream *, void *const *buffs, const size_t num_elems, int &flags,
                 long long &time_ns, const long timeout_us) override {
    return read_into(buffs, num_elems, flags, time_ns, timeout_us);
  }

  // Direct buffer access: the reads land in the module's own buffers, one
  // block of a read's worth per handle, which the caller holds until it
  // releases them.
  size_t getNumDirectAccessBuffers(SoapySDR::Stream *) override { return setup_ ? direct_buffers : 0; }
  int getDirectAccessBufferAddrs(SoapySDR::Stream *, const size_t handle, void **buffs) override {
    if (!setup_ || handle >= direct_buffers) return SOAPY_SDR_NOT_SUPPORTED;
    for (int j = 0; j < nchan_; j++) buffs[j] = direct_at(handle, j);
    return 0;
  }
  int acquireReadBuffer(SoapySDR::Stream *, size_t &handle, const void **buffs, int &flags,
                        long long &time_ns, const long timeout_us) override {
    flags = 0;
    if (!setup_) return SOAPY_SDR_STREAM_ERROR;
    size_t h = direct_next_;
    for (size_t i = 0; i < direct_buffers && direct_held_[h]; i++) h = (h + 1) % direct_buffers;
    if (direct_held_[h]) {
      SoapySDR::log(SOAPY_SDR_ERROR, "virazodi: every direct buffer is held: release one before the next");
      return SOAPY_SDR_STREAM_ERROR;
    }
    void *into[channels];
    for (int j = 0; j < nchan_; j++) into[j] = direct_at(h, j);
    const int n = read_into(into, read_mtu, flags, time_ns, timeout_us);
    if (n <= 0) return n;
    direct_held_[h] = true;
    direct_next_ = (h + 1) % direct_buffers;
    handle = h;
    for (int j = 0; j < nchan_; j++) buffs[j] = into[j];
    return n;
  }
  void releaseReadBuffer(SoapySDR::Stream *, const size_t handle) override {
    if (handle < direct_buffers) direct_held_[handle] = false;
  }

  // --- time: the sample clock from the frame counter -------------------------

  bool hasHardwareTime(const std::string &what) const override { return what.empty(); }
  long long getHardwareTime(const std::string &) const override {
    return SoapySDR::ticksToTimeNs(static_cast<long long>(next_tick_.load()), args_.rate);
  }

  // --- antenna, gain, frequency, rate ----------------------------------------

  std::vector<std::string> listAntennas(const int, const size_t) const override { return {"RX"}; }
  void setAntenna(const int, const size_t, const std::string &name) override {
    if (name != "RX")
      SoapySDR::logf(SOAPY_SDR_WARNING, "virazodi: there is no antenna %s, only RX", name.c_str());
  }
  std::string getAntenna(const int, const size_t) const override { return "RX"; }
  std::vector<std::string> listGains(const int, const size_t) const override { return {}; }

  std::vector<std::string> listFrequencies(const int, const size_t) const override { return {"RF"}; }
  SoapySDR::RangeList getFrequencyRange(const int, const size_t) const override { return tuning_range(); }
  SoapySDR::RangeList getFrequencyRange(const int, const size_t, const std::string &) const override {
    return tuning_range();
  }
  void setFrequency(const int, const size_t, const std::string &, const double frequency,
                    const SoapySDR::Kwargs &) override {
    double f = frequency;
    if (!(f >= tune_min)) f = tune_min;  // also what is not a number
    if (f > tune_max) f = tune_max;
    if (f != frequency)
      SoapySDR::logf(SOAPY_SDR_WARNING, "virazodi: %.0f Hz is outside 0 to 32 MHz: tuned to %.0f Hz",
                     frequency, f);
    const int32_t word = receiver_word(f);
    std::lock_guard<std::mutex> hold(tune_lock_);
    word_ = word;
    const int r = setup_ ? stream_tune(stream_, f) : bridge_tune(dev_, f);
    if (r != 0)
      SoapySDR::logf(SOAPY_SDR_WARNING, "virazodi: the tuning command for %.0f Hz was not taken", f);
  }
  double getFrequency(const int, const size_t, const std::string &) const override {
    return receiver_word_frequency(word_);
  }

  void setSampleRate(const int, const size_t, const double rate) override {
    if (rate != args_.rate)
      SoapySDR::logf(
          SOAPY_SDR_WARNING,
          "virazodi: the bitstream fixes the sample rate at %g S/s; %g S/s is ignored (rate= at make "
          "says what the bitstream gives)",
          args_.rate, rate);
  }
  double getSampleRate(const int, const size_t) const override { return args_.rate; }
  std::vector<double> listSampleRates(const int, const size_t) const override { return {args_.rate}; }
  SoapySDR::RangeList getSampleRateRange(const int, const size_t) const override {
    return {SoapySDR::Range(args_.rate, args_.rate)};
  }
  SoapySDR::RangeList getBandwidthRange(const int, const size_t) const override {
    return {SoapySDR::Range(args_.rate, args_.rate)};
  }
  double getBandwidth(const int, const size_t) const override { return args_.rate; }

  // --- sensors and settings --------------------------------------------------

  std::vector<std::string> listSensors() const override {
    return {"frames_lost", "frames_short", "frame_counter", "header0", "header1", "header2"};
  }
  SoapySDR::ArgInfo getSensorInfo(const std::string &key) const override {
    SoapySDR::ArgInfo info;
    info.key = key;
    info.type = SoapySDR::ArgInfo::INT;
    if (key == "frames_lost") {
      info.name = "Frames lost";
      info.description =
          "frames missing by the frame counter since the stream was set up, reader's drops included";
    } else if (key == "frames_short") {
      info.name = "Short frames";
      info.description = "frames with fewer than 4099 words, dropped";
    } else if (key == "frame_counter") {
      info.name = "Frame counter";
      info.description = "the 12-bit frame counter of the last frame";
    } else if (key.size() == 7 && key.compare(0, 6, "header") == 0 && key[6] >= '0' && key[6] <= '2') {
      info.type = SoapySDR::ArgInfo::STRING;
      info.name = std::string("Header word ") + key[6];
      info.description = std::string("word ") + key[6] + " of the last frame, four hex digits";
    } else {
      throw std::runtime_error("virazodi: there is no sensor " + key);
    }
    info.value = readSensor(key);
    return info;
  }
  std::string readSensor(const std::string &key) const override {
    const stream_counters &c = stream_.counters;
    if (key == "frames_lost") return std::to_string(lost_.load());
    if (key == "frames_short") return std::to_string(c.frames_short.load());
    if (key == "frame_counter") return std::to_string(c.header[0].load() & counter_mask);
    if (key.size() == 7 && key.compare(0, 6, "header") == 0 && key[6] >= '0' && key[6] <= '2') {
      char text[8];
      snprintf(text, sizeof text, "%04X", unsigned(c.header[key[6] - '0'].load()) & 0xFFFF);
      return text;
    }
    throw std::runtime_error("virazodi: there is no sensor " + key);
  }

  SoapySDR::ArgInfoList getSettingInfo() const override {
    SoapySDR::ArgInfoList list;
    for (const arg_doc &d : arg_docs) {
      SoapySDR::ArgInfo info;
      info.key = d.key;
      info.name = d.name;
      info.value = readSetting(d.key);
      info.description = std::string(d.description) + " (a device argument, given at make)";
      info.type = SoapySDR::ArgInfo::STRING;
      list.push_back(info);
    }
    return list;
  }
  std::string readSetting(const std::string &key) const override {
    if (key == "serial") return dev_.serial;
    if (key == "bitstream") return args_.bitstream;
    if (key == "rate") return fmt(args_.rate);
    if (key == "transfers") return std::to_string(args_.transfers);
    if (key == "size") return std::to_string(args_.size);
    if (key == "channel") return args_.channel >= 0 ? std::to_string(args_.channel) : "";
    return "";
  }
  void writeSetting(const std::string &key, const std::string &) override {
    SoapySDR::logf(SOAPY_SDR_WARNING, "virazodi: %s is a device argument: give it at make", key.c_str());
  }

 private:
  static std::string fmt(double v) {
    char text[40];
    snprintf(text, sizeof text, "%.10g", v);
    return text;
  }
  static SoapySDR::RangeList tuning_range() {
    return {SoapySDR::Range(tune_min, tune_max, tune_reference_hz / std::pow(2.0, tune_word_bits))};
  }
  int receiver_channel(size_t c) const { return args_.channel >= 0 ? args_.channel : int(c); }

  int gone() {
    if (!told_gone_) {
      told_gone_ = true;
      SoapySDR::log(SOAPY_SDR_ERROR, "virazodi: the receiver's bridge is gone: the stream has ended");
    }
    return SOAPY_SDR_STREAM_ERROR;
  }

  // A stream that never brings a frame: said once, after a while.
  void watch_samples() {
    if (told_silent_ || stream_.counters.frames.load() != frames_at_activation_) return;
    if (std::chrono::steady_clock::now() - activated_ < std::chrono::seconds(3)) return;
    told_silent_ = true;
    SoapySDR::log(
        SOAPY_SDR_WARNING,
        args_.bitstream.empty()
            ? "virazodi: no samples from the receiver for 3 s: its FPGA is probably not configured "
              "(give bitstream=PATH), or this FT2232 is not the receiver's (give serial=)"
            : "virazodi: no samples from the receiver for 3 s: the FPGA did not take the bitstream, or "
              "this FT2232 is not the receiver's (give serial=)");
  }

  void close_stream() {
    if (!setup_) return;
    if (active_) stream_stop(stream_);
    active_ = false;
    stream_free(stream_);
    setup_ = false;
  }

  // A read of at most the MTU: what the ring holds, or the first frames
  // that come within the time-out. While the stream is not active a read
  // waits out its time-out, as SoapySDR asks.
  int read_into(void *const *buffs, const size_t num_elems, int &flags, long long &time_ns,
                const long timeout_us) {
    flags = 0;
    if (!setup_) return SOAPY_SDR_STREAM_ERROR;
    if (stream_.gone.load() && ring_front(stream_.ring, 0) == nullptr && !reader_.overflow_due) return gone();
    if (!active_) {
      if (timeout_us > 0) ring_sleep(stream_.ring, UINT64_MAX, timeout_us);
      return SOAPY_SDR_TIMEOUT;
    }
    const int want = int(std::min<size_t>(num_elems, read_mtu));
    const read_result r = read_frames(reader_, stream_.ring, chans_.data(), nchan_, buffs, want, write_,
                                      timeout_us, args_.rate / frame_samples);
    lost_.store(reader_.lost);
    next_tick_.store(reader_.have ? reader_.tick + uint64_t(reader_.pos) : reader_.tick);
    switch (r.kind) {
      case read_kind::overflow:
        return SOAPY_SDR_OVERFLOW;
      case read_kind::timeout:
        if (stream_.gone.load()) return gone();
        watch_samples();
        return SOAPY_SDR_TIMEOUT;
      case read_kind::data:
        break;
    }
    flags = SOAPY_SDR_HAS_TIME | (r.end_abrupt ? SOAPY_SDR_END_ABRUPT : 0);
    time_ns = SoapySDR::ticksToTimeNs(static_cast<long long>(r.first_tick), args_.rate);
    return r.samples;
  }

  static constexpr size_t direct_buffers = 4;
  void setup_direct(const std::string &format) {
    direct_bytes_ = size_t(read_mtu) * SoapySDR::formatToSize(format);
    direct_.assign(direct_buffers * size_t(nchan_) * direct_bytes_, 0);
    direct_held_.fill(false);
    direct_next_ = 0;
  }
  void *direct_at(size_t handle, int j) {
    return direct_.data() + (handle * size_t(nchan_) + size_t(j)) * direct_bytes_;
  }

  device_args args_;
  bridge dev_;
  stream_state stream_;
  reader_state reader_;
  std::array<int, channels> chans_{};
  int nchan_ = 0;
  samples_fn write_ = samples_cs16;
  std::vector<unsigned char> direct_;
  size_t direct_bytes_ = 0, direct_next_ = 0;
  std::array<bool, direct_buffers> direct_held_{};
  bool setup_ = false, active_ = false, told_gone_ = false, told_silent_ = false;
  std::chrono::steady_clock::time_point activated_{};
  uint64_t frames_at_activation_ = 0;
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> next_tick_{0};
  std::mutex tune_lock_;
  std::atomic<int32_t> word_{0};
};

SoapySDR::KwargsList find(const SoapySDR::Kwargs &args) {
  SoapySDR::KwargsList results;
  const auto want = args.find("serial");
  for (const bridge_found &f : find_bridges()) {
    if (want != args.end() && want->second != f.serial) continue;
    SoapySDR::Kwargs r;
    r["driver"] = "virazodi";
    if (!f.serial.empty()) r["serial"] = f.serial;
    r["label"] = label_for(f);
    results.push_back(r);
  }
  return results;
}

SoapySDR::Device *make(const SoapySDR::Kwargs &args) {
  device_args parsed;
  std::string error;
  if (!parse_args(std::vector<std::pair<std::string, std::string>>(args.begin(), args.end()), &parsed,
                  &error))
    throw std::runtime_error(error);
  return new device(parsed);
}

const SoapySDR::Registry registration("virazodi", &find, &make, SOAPY_SDR_ABI_VERSION);

}  // namespace

}  // namespace vzsoapy
