// SPDX-License-Identifier: MIT
// The SoapySDR module driver=virazodi: finding the receivers, making a
// device, and the Device subclass that SoapySDR's API demands, a thin shell
// over the module's arguments, reader and stream.
#include "soapy/module.h"
#include "usb/shown.h"

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Registry.hpp>
#include <SoapySDR/Time.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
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
// The one time source: the receiver's frame counter.
constexpr const char *time_source = "internal";

// What stays of a bridge from plug to plug is its serial; only one without
// a serial is told apart by where it sits.
std::string label_for(const bridge_found &f) {
  char text[160];
  // The buffer bounds the label: snprintf cuts a longer serial and still ends the text.
  if (f.serial.empty())
    snprintf(text, sizeof text, "virazodi receiver (bus %d, address %d)", f.bus, f.address);
  else
    snprintf(text, sizeof text, "virazodi receiver %s", f.serial.c_str());
  return text;
}

// The value comes from the caller and not from the table's default column, so that a listing can
// show what is in force.
SoapySDR::ArgInfo info_of(const arg_doc &d, const std::string &value) {
  SoapySDR::ArgInfo info;
  info.key = d.key;
  info.name = d.name;
  info.description = d.description;
  info.units = d.units;
  info.value = value;
  switch (d.type) {
    case arg_type::boolean:
      info.type = SoapySDR::ArgInfo::BOOL;
      break;
    case arg_type::integer:
      info.type = SoapySDR::ArgInfo::INT;
      break;
    case arg_type::real:
      info.type = SoapySDR::ArgInfo::FLOAT;
      break;
    case arg_type::text:
      info.type = SoapySDR::ArgInfo::STRING;
      break;
  }
  // A row with equal bounds, as one that gives none, gets no range, since a range from 0 to 0
  // would tell a host that nothing else is allowed.
  if (d.max > d.min) info.range = SoapySDR::Range(d.min, d.max);
  return info;
}

std::string fmt(double v) {
  char text[40];
  // Ten significant digits without trailing zeros: a rate of 1e6 reads back as 1000000, a
  // correction of 0.5 as 0.5.
  snprintf(text, sizeof text, "%.10g", v);
  return text;
}

using arg_list = std::vector<std::pair<std::string, std::string>>;

void warn_unknown(const std::vector<std::string> &keys, const char *what, const char *known) {
  // Called after each parse whether or not it found anything, so an empty list has to stay silent.
  if (keys.empty()) return;
  std::string list;
  for (const std::string &k : keys) list += (list.empty() ? "" : ", ") + shown(k);
  SoapySDR::logf(SOAPY_SDR_WARNING, "virazodi: %s %s %s not known and ignored (known: %s)", what,
                 list.c_str(), keys.size() == 1 ? "is" : "are", known);
}

// The devices made in this process, by bridge: SoapySDR hands a device made
// already back for the same bridge whatever the other arguments, and the
// module says so.
struct made_device {
  // The key of the list: find looks a bridge up by it, and a bridge without a serial is entered
  // under the empty text.
  std::string serial;
  device_args args;
};
// Guards the list below, which the constructor and destructor of device change while a find may be
// walking it.
std::mutex made_lock;
std::vector<made_device> made;

// The arguments given in `given` that the device made with `live` does not
// have, as "key=value" (empty: none).
std::string other_arguments(const SoapySDR::Kwargs &given, const device_args &live) {
  device_args asked;
  std::string error;
  // No list for unknown keys is passed, so those go by silently here. Arguments that do not parse
  // give no text, as there is nothing sound to compare.
  if (!parse_args(arg_list(given.begin(), given.end()), &asked, &error)) return "";
  std::string out;
  auto note = [&](const char *key, bool differs) {
    // Both conditions count: asked holds defaults for the keys left out, which must not show up as
    // differences. Parsed values are compared, so rate=1e6 and rate=1000000 are the same. The
    // serial is left out because it is what chose the device.
    if (given.count(key) != 0 && differs)
      out += (out.empty() ? "" : ",") + (key + ("=" + shown(given.at(key))));
  };
  note("bitstream", asked.bitstream != live.bitstream);
  note("rate", asked.rate != live.rate);
  note("transfers", asked.transfers != live.transfers);
  note("size", asked.size != live.size);
  note("channel", asked.channel != live.channel);
  return out;
}

// Holds one bridge, at most one stream on it and the reader of that stream. setup_ and active_
// order the calls: setupStream, activateStream, reads, deactivateStream, closeStream, where
// activation and deactivation may repeat. Tuning works with or without a stream. tune_lock_ guards
// the tuning fields, time_lock_ the reference of the time line and state_lock_ the wait for
// activation; counters shared between threads are atomic.
class device final : public SoapySDR::Device {
 public:
  explicit device(const device_args &a) : args_(a) {
    std::string error;
    // A throw here skips the destructor, so nothing in this class would close the session;
    // bridge_open ends it itself where opening or claiming failed.
    if (!bridge_open(dev_, args_, &error)) throw std::runtime_error(error);
    // As the display program starts: at 10 MHz, so that the frequency the
    // module reports is the one the receiver has.
    freq_ = start_freq;
    // The fields are set before the command goes out because not_taken reports from freq_. A
    // command that fails does not fail the make: it is logged, and tuned_ stays false.
    word_ = corrected_word(freq_, ppm_);
    if (const int r = bridge_tune(dev_, word_); r != 0)
      not_taken(r);
    else
      tuned_ = true;
    std::lock_guard<std::mutex> hold(made_lock);
    // Entered last, so that a constructor that threw leaves no entry for a device that does not
    // exist.
    made.push_back({dev_.serial, args_});
  }
  ~device() override {
    // The stream goes first, since it was set up on this bridge and uses its session; the list
    // entry goes last, once the bridge is closed.
    close_stream();
    bridge_close(dev_);
    std::lock_guard<std::mutex> hold(made_lock);
    for (size_t i = 0; i < made.size(); i++)
      if (made[i].serial == dev_.serial) {
        made.erase(made.begin() + long(i));
        break;
      }
  }

  std::string getDriverKey() const override { return "virazodi"; }
  std::string getHardwareKey() const override { return "virazodi"; }
  SoapySDR::Kwargs getHardwareInfo() const override {
    return {{"serial", dev_.serial}, {"version", VIRAZODI_VERSION}, {"origin", "virazodi"}};
  }

  // The direction counts first: no transmit channels. With channel= at make the device has one
  // channel, number 0, whichever receiver channel it stands for.
  size_t getNumChannels(const int direction) const override {
    if (direction != SOAPY_SDR_RX) return 0;
    return args_.channel >= 0 ? 1 : size_t(channels);
  }
  bool getFullDuplex(const int, const size_t) const override { return false; }
  SoapySDR::Kwargs getChannelInfo(const int direction, const size_t channel) const override {
    // An unknown channel gets an empty answer here, where the tuning calls throw.
    if (direction != SOAPY_SDR_RX || channel >= getNumChannels(direction)) return {};
    return {{"receiver_channel", std::to_string(receiver_channel(channel))}};
  }

  // --- streams ---------------------------------------------------------------

  std::vector<std::string> getStreamFormats(const int, const size_t) const override {
    // The same four names that setupStream's refusal lists; a format added to one belongs in the
    // other, and in format_from_name.
    return {SOAPY_SDR_CS16, SOAPY_SDR_CF32, SOAPY_SDR_CS8, SOAPY_SDR_CF64};
  }
  std::string getNativeStreamFormat(const int, const size_t, double &full_scale) const override {
    // The magnitude that stands for full scale in 16-bit samples, whose range is -32768 to 32767.
    full_scale = 32768;
    return SOAPY_SDR_CS16;
  }
  SoapySDR::ArgInfoList getStreamArgsInfo(const int, const size_t) const override {
    const stream_args d = stream_defaults();
    SoapySDR::ArgInfoList list;
    // Keys are compared as text through std::string. Whatever is neither transfers nor size takes
    // the ring's value, so a fourth row in the table needs its own case here.
    for (const arg_doc &a : stream_arg_docs)
      list.push_back(info_of(a, std::to_string(a.key == std::string("transfers") ? d.transfers
                                               : a.key == std::string("size")    ? d.size
                                                                                 : d.ring)));
    return list;
  }

  SoapySDR::Stream *setupStream(const int direction, const std::string &format,
                                const std::vector<size_t> &chans, const SoapySDR::Kwargs &args) override {
    // The direction, format, arguments and channels are checked before stream_setup is called, so
    // a refused request takes no transfers. setup_ turns true near the end, and until then reads
    // and activation are refused, which makes a channel list left half filled by a throw harmless.
    if (direction != SOAPY_SDR_RX) throw std::runtime_error("virazodi: the receiver has no transmit channel");
    sample_format chosen_format{};
    if (!format_from_name(format, &chosen_format))
      throw std::runtime_error("virazodi: stream format " + shown(format) +
                               " is not offered: CS16, CF32, CS8 or CF64");
    if (setup_) throw std::runtime_error("virazodi: the receiver has one stream, and it is set up already");
    stream_args sa;
    std::string error;
    std::vector<std::string> unknown;
    if (!parse_stream_args(arg_list(args.begin(), args.end()), stream_defaults(), &sa, &error, &unknown))
      throw std::runtime_error(error);
    // No channels named means channel 0, as a stream needs at least one.
    const std::vector<size_t> chosen = chans.empty() ? std::vector<size_t>{0} : chans;
    nchan_ = 0;
    for (size_t c : chosen) {
      if (c >= getNumChannels(SOAPY_SDR_RX))
        throw std::runtime_error("virazodi: there is no channel " + std::to_string(c) + " (channels 0 to " +
                                 std::to_string(getNumChannels(SOAPY_SDR_RX) - 1) + ")");
      // Repeats are not refused, so a list such as 0, 0, 1, 2, 3 passes the check above for each
      // entry; this one keeps the fifth from being written past the end of chans_.
      if (nchan_ == channels) throw std::runtime_error("virazodi: at most four channels in a stream");
      // From here on the position in the stream selects the buffer and the entry the receiver's
      // channel: channels 2 and 0 asked for put receiver channel 2 in buffs[0].
      chans_[nchan_++] = receiver_channel(c);
    }
    warn_unknown(unknown, "stream argument", "transfers, size, ring");
    format_ = chosen_format;
    if (!stream_setup(stream_, dev_, sa.transfers, sa.size, size_t(sa.ring), frames_per_s(), &error)) {
      // A setup that failed part way may hold some of its resources, and closeStream would not
      // free them while setup_ is false.
      stream_free(stream_);
      throw std::runtime_error(error);
    }
    // The reader starts afresh: nothing is read before the activation.
    reader_ = reader_state{};
    lost_.store(0);
    {
      // A reference left from an earlier stream would place the new stream's frames on the old
      // time line.
      std::lock_guard<std::mutex> hold(time_lock_);
      ref_valid_ = false;
    }
    setup_ = true;
    // The block size depends on the format and the number of channels, both of which can differ
    // from stream to stream.
    setup_direct(format);
    // The handle is the address of the one stream; the other methods ignore it and go by setup_
    // and active_.
    return reinterpret_cast<SoapySDR::Stream *>(&stream_);
  }

  void closeStream(SoapySDR::Stream *) override { close_stream(); }
  // Samples per channel in one read; read_into cuts a larger request to it, and each direct block
  // holds as many.
  size_t getStreamMTU(SoapySDR::Stream *) const override { return read_mtu; }

  int activateStream(SoapySDR::Stream *, const int flags, const long long, const size_t) override {
    if (!setup_) return SOAPY_SDR_STREAM_ERROR;
    // Timed or counted activation is not offered: any flag is refused, and the time and sample
    // count are not looked at.
    if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
    if (active_) return 0;
    reader_ = reader_state{};
    // The reader starts afresh at each activation, but the loss total carries over, because the
    // frames_lost sensor counts from the setup of the stream.
    reader_.lost = lost_.load();
    std::string error;
    if (!stream_start(stream_, &error)) {
      SoapySDR::logf(SOAPY_SDR_ERROR, "%s", error.c_str());
      return SOAPY_SDR_STREAM_ERROR;
    }
    // The two messages are said once for each activation, so a stream started again can report
    // again.
    told_gone_ = false;
    told_silent_ = false;
    activated_ = std::chrono::steady_clock::now();
    // The frame count runs on between activations, so silence is judged by whether it has moved
    // from this value and not by zero.
    frames_at_activation_ = stream_.counters.frames.load();
    {
      // active_ is atomic, yet it is set under the lock: otherwise a read in wait_active could
      // test it, miss the notification that follows and sleep out its whole time-out.
      std::lock_guard<std::mutex> hold(state_lock_);
      active_ = true;
    }
    state_changed_.notify_all();
    return 0;
  }

  int deactivateStream(SoapySDR::Stream *, const int flags, const long long) override {
    if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
    // Stopping a stream that is not active does nothing and still returns 0. The setup stays, so
    // activateStream can follow without a new setupStream.
    if (active_) stream_stop(stream_);
    std::lock_guard<std::mutex> hold(state_lock_);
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
    // One address per channel of the stream, the same ones acquireReadBuffer gives for this
    // handle, until the next setupStream.
    for (int j = 0; j < nchan_; j++) buffs[j] = direct_at(handle, j);
    return 0;
  }
  int acquireReadBuffer(SoapySDR::Stream *, size_t &handle, const void **buffs, int &flags,
                        long long &time_ns, const long timeout_us) override {
    flags = 0;
    if (!setup_) return SOAPY_SDR_STREAM_ERROR;
    size_t h = direct_next_;
    // Takes the first free block from direct_next_ on, in a circle: with 2 next and blocks 2 and 3
    // held, it comes to 0. With all four held it takes four steps back to the start, which the
    // test below finds held.
    for (size_t i = 0; i < direct_buffers && direct_held_[h]; i++) h = (h + 1) % direct_buffers;
    if (direct_held_[h]) {
      SoapySDR::log(SOAPY_SDR_ERROR, "virazodi: every direct buffer is held: release one before the next");
      return SOAPY_SDR_STREAM_ERROR;
    }
    // The read needs writable addresses, and buffs takes pointers to const, so they are kept here
    // and copied over once there is data.
    void *into[channels];
    for (int j = 0; j < nchan_; j++) into[j] = direct_at(h, j);
    const int n = read_into(into, read_mtu, flags, time_ns, timeout_us);
    // A time-out, an overflow or an error leaves the block free, so the caller has nothing to
    // release after it.
    if (n <= 0) return n;
    direct_held_[h] = true;
    direct_next_ = (h + 1) % direct_buffers;
    handle = h;
    for (int j = 0; j < nchan_; j++) buffs[j] = into[j];
    return n;
  }
  void releaseReadBuffer(SoapySDR::Stream *, const size_t handle) override {
    // Blocks may come back in any order; a handle out of range is ignored, which keeps the write
    // inside the array.
    if (handle < direct_buffers) direct_held_[handle] = false;
  }

  // --- time: the sample clock from the frame counter -------------------------

  std::vector<std::string> listTimeSources() const override { return {time_source}; }
  void setTimeSource(const std::string &source) override {
    if (source != time_source)
      throw std::runtime_error("virazodi: there is no time source " + shown(source) +
                               ": the receiver's frame counter (internal) is the only one");
  }
  std::string getTimeSource() const override { return time_source; }
  bool hasHardwareTime(const std::string &what) const override { return what.empty(); }
  long long getHardwareTime(const std::string &what) const override {
    check_time(what);
    // The offset is added here and to the time of each read, so both stay on one time line.
    return receiver_time_ns() + offset_ns_.load();
  }
  void setHardwareTime(const long long time_ns, const std::string &what) override {
    check_time(what);
    // The receiver's counter is not touched; the difference is kept. Setting 100 s while the
    // receiver stands at 5 s stores 95 s, and a read that begins at 6 s then carries 101 s.
    offset_ns_.store(time_ns - receiver_time_ns());
  }

  // --- antenna, gain, frequency, rate ----------------------------------------

  std::vector<std::string> listAntennas(const int, const size_t) const override { return {"RX"}; }
  void setAntenna(const int, const size_t, const std::string &name) override {
    // A wrong name is logged and otherwise without effect, as there is nothing to switch.
    if (name != "RX")
      SoapySDR::logf(SOAPY_SDR_WARNING, "virazodi: there is no antenna %s, only RX", shown(name).c_str());
  }
  std::string getAntenna(const int, const size_t) const override { return "RX"; }
  std::vector<std::string> listGains(const int, const size_t) const override { return {}; }

  std::vector<std::string> listFrequencies(const int, const size_t) const override { return {"RF"}; }
  SoapySDR::RangeList getFrequencyRange(const int, const size_t) const override { return tuning_range(); }
  SoapySDR::RangeList getFrequencyRange(const int direction, const size_t channel,
                                        const std::string &name) const override {
    check_tuner(direction, channel, name);
    return tuning_range();
  }
  SoapySDR::ArgInfoList getFrequencyArgsInfo(const int, const size_t) const override {
    // SoapySDR's own tuning argument, which its setFrequency applies to RF.
    static constexpr arg_doc offset{"OFFSET",
                                    "Tuning offset",
                                    "0",
                                    "tune the receiver this many hertz above the frequency asked for",
                                    arg_type::real,
                                    -tune_max,
                                    tune_max,
                                    "Hz"};
    return {info_of(offset, "0")};
  }
  void setFrequency(const int direction, const size_t channel, const std::string &name,
                    const double frequency, const SoapySDR::Kwargs &) override {
    check_tuner(direction, channel, name);
    double f = frequency;
    // The negated test sends what is not a number to the lower limit. It also differs from f
    // below, so it is logged like any frequency out of range: 40 MHz becomes 32 MHz with a
    // warning.
    if (!(f >= tune_min)) f = tune_min;  // also what is not a number
    if (f > tune_max) f = tune_max;
    if (f != frequency)
      SoapySDR::logf(SOAPY_SDR_WARNING, "virazodi: %.0f Hz is outside 0 to 32 MHz: tuned to %.0f Hz",
                     frequency, f);
    std::lock_guard<std::mutex> hold(tune_lock_);
    // Kept for retune, which works from freq_ and puts this value back when the receiver does not
    // take the command.
    const double was = freq_;
    freq_ = f;
    retune(was);
  }
  double getFrequency(const int direction, const size_t channel, const std::string &name) const override {
    check_tuner(direction, channel, name);
    std::lock_guard<std::mutex> hold(tune_lock_);
    // Computed from the word in place of the frequency asked for, so the answer includes the
    // rounding to a whole word and the correction.
    return corrected_word_frequency(word_, ppm_);
  }
  bool hasFrequencyCorrection(const int direction, const size_t) const override {
    return direction == SOAPY_SDR_RX;
  }
  void setFrequencyCorrection(const int direction, const size_t channel, const double ppm) override {
    check_tuner(direction, channel, "RF");
    // Written as a negation so that a value that is not a number is refused too.
    if (!(ppm >= -ppm_limit && ppm <= ppm_limit))
      throw std::runtime_error("virazodi: a frequency correction needs -1000 to 1000 ppm, not " + fmt(ppm));
    std::lock_guard<std::mutex> hold(tune_lock_);
    ppm_ = ppm;
    // The frequency asked for stays and its word changes. If the command is not taken, ppm_ keeps
    // the new value, and getFrequency gives the old word against the newly corrected reference.
    retune(freq_);
  }
  double getFrequencyCorrection(const int direction, const size_t channel) const override {
    check_tuner(direction, channel, "RF");
    std::lock_guard<std::mutex> hold(tune_lock_);
    return ppm_;
  }

  void setSampleRate(const int, const size_t, const double rate) override {
    // The rate given at make stays in force whatever is asked here; a different one is logged and
    // dropped, so hosts that set a rate as a matter of course still run.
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
    // The bandwidth is reported as the full sample rate, a range with equal ends.
    return {SoapySDR::Range(args_.rate, args_.rate)};
  }
  double getBandwidth(const int, const size_t) const override { return args_.rate; }

  // --- sensors and settings --------------------------------------------------

  std::vector<std::string> listSensors() const override {
    // Each name needs its branch in both getSensorInfo and readSensor, which throw for a key they
    // do not know.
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
      throw std::runtime_error("virazodi: there is no sensor " + shown(key));
    }
    // Read through readSensor, so the description and the value cannot disagree about which sensor
    // is meant.
    info.value = readSensor(key);
    return info;
  }
  std::string readSensor(const std::string &key) const override {
    const stream_counters &c = stream_.counters;
    if (key == "frames_lost") return std::to_string(lost_.load());
    if (key == "frames_short") return std::to_string(c.frames_short.load());
    // The low 12 bits of header word 0: a word of 1ABC in hex gives counter ABC, shown as 2748,
    // while the sensor header0 shows all four digits.
    if (key == "frame_counter") return std::to_string(c.header[0].load() & counter_mask);
    // The length is tested first, so that key[6] is there to be looked at; the digit then serves
    // as the index, 0 to 2.
    if (key.size() == 7 && key.compare(0, 6, "header") == 0 && key[6] >= '0' && key[6] <= '2') {
      char text[8];
      snprintf(text, sizeof text, "%04X", unsigned(c.header[key[6] - '0'].load()) & 0xFFFF);
      return text;
    }
    throw std::runtime_error("virazodi: there is no sensor " + shown(key));
  }

  // Only what can change while the device is made; the device arguments
  // are read here too, and given at make.
  SoapySDR::ArgInfoList getSettingInfo() const override {
    SoapySDR::ArgInfoList list;
    // Each setting is listed with its present value, read by its key, so a new row in setting_docs
    // needs a branch in readSetting.
    for (const arg_doc &d : setting_docs) list.push_back(info_of(d, readSetting(d.key)));
    return list;
  }
  std::string readSetting(const std::string &key) const override {
    if (key == "ppm") {
      std::lock_guard<std::mutex> hold(tune_lock_);
      return fmt(ppm_);
    }
    if (key == "serial") return dev_.serial;
    if (key == "bitstream") return args_.bitstream;
    if (key == "rate") return fmt(args_.rate);
    if (key == "transfers") return std::to_string(args_.transfers);
    if (key == "size") return std::to_string(args_.size);
    if (key == "channel") return args_.channel >= 0 ? std::to_string(args_.channel) : "";
    // An unknown key reads as empty, with no throw and no log line; so does channel when the
    // device presents all of them.
    return "";
  }
  void writeSetting(const std::string &key, const std::string &value) override {
    if (key == "ppm") {
      char *end = nullptr;
      const double v = strtod(value.c_str(), &end);
      // Checked here although setFrequencyCorrection checks the range as well: that one throws,
      // while a bad setting is logged and leaves the correction as it was. Empty text, trailing
      // characters and nan are refused.
      if (value.empty() || *end != '\0' || !(v >= -ppm_limit && v <= ppm_limit)) {
        SoapySDR::logf(SOAPY_SDR_WARNING, "virazodi: ppm needs -1000 to 1000, not '%s'",
                       shown(value).c_str());
        return;
      }
      // Channel 0 exists also where channel= left a single one, and the correction holds for the
      // whole receiver.
      setFrequencyCorrection(SOAPY_SDR_RX, 0, v);
      return;
    }
    // Known keys that are fixed at make get their own sentence, apart from keys that do not exist.
    for (const arg_doc &d : arg_docs)
      if (key == d.key) {
        SoapySDR::logf(SOAPY_SDR_WARNING, "virazodi: %s is a device argument: give it at make", key.c_str());
        return;
      }
    SoapySDR::logf(SOAPY_SDR_WARNING, "virazodi: there is no setting %s (settings: ppm)", shown(key).c_str());
  }

 private:
  static SoapySDR::RangeList tuning_range() {
    // The step is what one count of the tuning word moves the frequency with the reference
    // uncorrected.
    return {SoapySDR::Range(tune_min, tune_max, tune_reference_hz / std::pow(2.0, tune_word_bits))};
  }
  stream_args stream_defaults() const {
    // The device has no argument for the ring, so that field keeps the default of stream_args.
    stream_args d;
    d.transfers = args_.transfers;
    d.size = args_.size;
    return d;
  }
  double frames_per_s() const { return args_.rate / frame_samples; }

  // One receiver, tuned as a whole: the receive direction, a channel of
  // the device and its one tunable element, else refused in a sentence.
  void check_tuner(const int direction, const size_t channel, const std::string &name) const {
    if (direction != SOAPY_SDR_RX) throw std::runtime_error("virazodi: the receiver has no transmit channel");
    // At least 1 for the receive direction, so n - 1 in the message cannot wrap.
    const size_t n = getNumChannels(SOAPY_SDR_RX);
    if (channel >= n)
      throw std::runtime_error("virazodi: there is no channel " + std::to_string(channel) +
                               " (channels 0 to " + std::to_string(n - 1) + ")");
    if (name != "RF")
      throw std::runtime_error("virazodi: there is no tunable element " + shown(name) +
                               ": the receiver tunes only RF");
  }
  static void check_time(const std::string &what) {
    if (!what.empty()) throw std::runtime_error("virazodi: there is no hardware time " + shown(what));
  }

  // The word for the frequency asked for against the corrected reference,
  // sent; called with tune_lock_ held.
  // A command the receiver did not take leaves the word it took last, and
  // freq_ goes back to `was`, so that getFrequency says where the receiver is.
  void retune(const double was) {
    const int32_t word = corrected_word(freq_, ppm_);
    // With a stream set up the command goes by way of the stream, otherwise straight to the
    // bridge. Both return 0 when it was taken, and word_ changes in that case alone.
    const int r = setup_ ? stream_tune(stream_, word) : bridge_tune(dev_, word);
    if (r == 0) {
      word_ = word;
      tuned_ = true;
      return;
    }
    // Logged before freq_ goes back, since the message names the frequency that was asked for.
    not_taken(r);
    freq_ = was;
  }
  void not_taken(const int r) const {
    const char *why =
        r == LIBUSB_ERROR_NO_MEM
            ? " (LIBUSB_ERROR_NO_MEM: the kernel's usbfs memory limit has no room left beside the stream)"
            : "";
    // Without an earlier command that was taken, word_ is not known to be in force, so the message
    // names no frequency for the receiver.
    if (tuned_)
      SoapySDR::logf(
          SOAPY_SDR_WARNING,
          "virazodi: the tuning command for %.0f Hz was not taken%s: the receiver stays at %.0f Hz", freq_,
          why, corrected_word_frequency(word_, ppm_));
    else
      SoapySDR::logf(
          SOAPY_SDR_WARNING,
          "virazodi: the tuning command for %.0f Hz was not taken%s: the receiver keeps the tuning it had",
          freq_, why);
  }

  // The receiver's time at the end of the newest frame it sent, on the
  // reads' time line: from the frame last read, by their places in the
  // stream, to the newest.
  long long receiver_time_ns() const {
    const stream_counters &c = stream_.counters;
    uint64_t tick = 0;
    std::lock_guard<std::mutex> hold(time_lock_);
    // Once a read has set the reference, the newest frame is placed by its distance from it: last
    // read at index 100 and newest at 103 gives the reference tick plus three frames, and one more
    // frame below to reach the end. Before that the 12-bit counter alone gives the place, which
    // starts again after 4096 frames.
    if (c.any_frame.load()) {
      const uint64_t index = c.newest_index.load();
      // The indexes are unsigned: a newest index below the reference would turn the difference
      // into a huge number of frames.
      if (ref_valid_ && index >= ref_index_)
        tick = ref_tick_ + (index - ref_index_) * frame_samples;
      else
        tick = uint64_t(c.header[0].load() & counter_mask) * frame_samples;
      tick += frame_samples;
    } else if (ref_valid_) {
      tick = ref_tick_;
    }
    // One tick is one sample at the rate given at make, so 500000 ticks at 1 MS/s are half a
    // second.
    return SoapySDR::ticksToTimeNs(static_cast<long long>(tick), args_.rate);
  }

  // Until the stream is active or `timeout_us` has passed: true when active.
  bool wait_active(long timeout_us) {
    std::unique_lock<std::mutex> hold(state_lock_);
    // The condition is tested before the first sleep and after each wake-up, so a stream already
    // active returns at once and a spurious wake-up does not count. A negative time-out waits as
    // 0.
    return state_changed_.wait_for(hold, std::chrono::microseconds(std::max(0L, timeout_us)),
                                   [this] { return active_.load(); });
  }

  // With channel=2 at make, the device's channel 0 is receiver channel 2; otherwise the numbers
  // agree.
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
    // Called when a read times out, so a stream that nobody reads says nothing. One frame since
    // the activation is enough to keep it quiet.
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
    // Both closeStream and the destructor come here, so a second call must find nothing to do.
    if (!setup_) return;
    // Stopped before it is freed, and setup_ is cleared last.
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
    // Not active: nothing comes, and the read waits for its time-out as a
    // stream waits for samples (or for the activation).
    if (!active_ && !wait_active(timeout_us)) return SOAPY_SDR_TIMEOUT;
    // The end is reported after everything that came before it: frames still in the ring and an
    // overflow not yet told go out first, and then each read returns the error.
    if (stream_.gone.load() && ring_front(stream_.ring, 0) == nullptr && !reader_.overflow_due) return gone();
    // The smaller value is taken as size_t, before the cast, so a huge request cannot overflow
    // int.
    const int want = int(std::min<size_t>(num_elems, read_mtu));
    const read_result r = read_frames(reader_, stream_.ring, chans_.data(), nchan_, buffs, want,
                                      samples_for(format_), timeout_us);
    // A copy for the sensors, which may be read from another thread while the reader's own state
    // belongs to the read.
    lost_.store(reader_.lost);
    // The three values change together under the lock, because receiver_time_ns would compute a
    // wrong time from a new tick with an old index.
    if (reader_.have) {
      std::lock_guard<std::mutex> hold(time_lock_);
      ref_valid_ = true;
      ref_tick_ = reader_.tick;
      ref_index_ = reader_.index;
    }
    switch (r.kind) {
      case read_kind::overflow:
        // SoapySDR's mark for an overflow, as every module gives it.
        SoapySDR::log(SOAPY_SDR_SSI, "O");
        // A gap that the frame guard could not count (the host's transfers
        // hold too much of the stream to tell the counter's turns apart).
        if (!r.gap_known)
          SoapySDR::logf(SOAPY_SDR_WARNING,
                         "virazodi: %llu or more frames lost, count not known: the time after the gap is at "
                         "least that far on",
                         static_cast<unsigned long long>(r.gap_frames));
        // The call brings no samples, just the news of the gap; the caller reads again to go on.
        return SOAPY_SDR_OVERFLOW;
      case read_kind::timeout:
        // The bridge may have gone during the wait, which must not pass for a plain time-out that
        // a host would retry.
        if (stream_.gone.load()) return gone();
        watch_samples();
        return SOAPY_SDR_TIMEOUT;
      case read_kind::data:
        break;
    }
    flags = SOAPY_SDR_HAS_TIME | (r.end_abrupt ? SOAPY_SDR_END_ABRUPT : 0);
    // The time belongs to the first sample returned: tick 512000 at 1 MS/s is 512 ms, plus the
    // offset from setHardwareTime.
    time_ns = SoapySDR::ticksToTimeNs(static_cast<long long>(r.first_tick), args_.rate) + offset_ns_.load();
    return r.samples;
  }

  static constexpr size_t direct_buffers = 4;
  void setup_direct(const std::string &format) {
    // The size of a complex sample in the caller's format, 4 bytes for CS16 and 8 for CF32, times
    // the longest read, so a full read fits its block.
    direct_bytes_ = size_t(read_mtu) * SoapySDR::formatToSize(format);
    direct_.assign(direct_buffers * size_t(nchan_) * direct_bytes_, 0);
    direct_held_.fill(false);
    direct_next_ = 0;
  }
  void *direct_at(size_t handle, int j) {
    // Blocks lie by handle, then by channel: with two channels, handle 3 and channel 1 make block
    // 7, the last of eight.
    return direct_.data() + (handle * size_t(nchan_) + size_t(j)) * direct_bytes_;
  }

  device_args args_;
  // Declared before stream_, so it is destroyed after it.
  bridge dev_;
  stream_state stream_;
  reader_state reader_;
  // The receiver channel for each position in the stream; the first nchan_ entries count.
  std::array<int, channels> chans_{};
  int nchan_ = 0;
  sample_format format_ = sample_format::cs16;
  std::vector<unsigned char> direct_;
  size_t direct_bytes_ = 0, direct_next_ = 0;
  std::array<bool, direct_buffers> direct_held_{};
  bool setup_ = false, told_gone_ = false, told_silent_ = false;
  std::atomic<bool> active_{false};
  std::mutex state_lock_;
  std::condition_variable state_changed_;
  std::chrono::steady_clock::time_point activated_{};
  uint64_t frames_at_activation_ = 0;
  std::atomic<uint64_t> lost_{0};
  // The reads' time line at the frame last read, and the offset that
  // setHardwareTime gave.
  mutable std::mutex time_lock_;
  bool ref_valid_ = false;
  uint64_t ref_tick_ = 0;
  uint64_t ref_index_ = 0;
  std::atomic<long long> offset_ns_{0};
  // The frequency asked for, the correction and the word sent.
  mutable std::mutex tune_lock_;
  double freq_ = 0, ppm_ = 0;
  int32_t word_ = 0;
  bool tuned_ = false;  // the receiver took a command: word_ is the one in force
};

SoapySDR::KwargsList find(const SoapySDR::Kwargs &args) {
  bridge_console();
  SoapySDR::KwargsList results;
  // The driver and other keys play no part in the search, which goes by serial alone; without one,
  // each FT2232 on the bus is a result.
  const auto want = args.find("serial");
  const std::vector<bridge_found> found = find_bridges();
  // SoapySDR's make finds first and makes the device from the first found,
  // its serial given.
  if (want == args.end() && found.size() > 1) tell_several_bridges(found);
  for (const bridge_found &f : found) {
    // The match is exact, and a bridge without a serial can be found by leaving the key out.
    if (want != args.end() && want->second != f.serial) continue;
    SoapySDR::Kwargs r;
    r["driver"] = "virazodi";
    // Left out where the bridge has none, because parse_args refuses an empty serial= at make.
    if (!f.serial.empty()) r["serial"] = f.serial;
    r["label"] = label_for(f);
    results.push_back(r);
    // SoapySDR's make finds first and hands back the device made already
    // for what it found.
    std::lock_guard<std::mutex> hold(made_lock);
    // Warns when the request carries arguments that the device already made for this bridge does
    // not have. The lock is held through the comparison, which takes no lock of its own.
    for (const made_device &m : made) {
      if (m.serial != f.serial) continue;
      const std::string other = other_arguments(args, m.args);
      if (!other.empty())
        SoapySDR::logf(SOAPY_SDR_WARNING,
                       "virazodi: the receiver %s is made already: a make with %s gets that device, made "
                       "without them (unmake it first)",
                       f.serial.empty() ? label_for(f).c_str() : shown(f.serial).c_str(), other.c_str());
    }
  }
  return results;
}

SoapySDR::Device *make(const SoapySDR::Kwargs &args) {
  // Set in find and here alike, since either may be the first call and the stages must not write
  // to the host's standard output.
  bridge_console();
  device_args parsed;
  std::string error;
  std::vector<std::string> unknown;
  // A bad value ends the make with its sentence; an unknown key is logged and the make goes on.
  if (!parse_args(arg_list(args.begin(), args.end()), &parsed, &error, &unknown))
    throw std::runtime_error(error);
  warn_unknown(unknown, "device argument", "serial, bitstream, rate, transfers, size, channel");
  // The caller owns the device. When the constructor throws, the language frees the memory and the
  // error passes on to the caller.
  return new device(parsed);
}

// Constructed when the module is loaded, which is what makes find and make known to SoapySDR; its
// name must match the driver key that find puts in its results.
const SoapySDR::Registry registration("virazodi", &find, &make, SOAPY_SDR_ABI_VERSION);

}  // namespace

}  // namespace vzsoapy
