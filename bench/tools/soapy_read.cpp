// SPDX-License-Identifier: MIT
// vz_soapy_read: one measurement of a SoapySDR stream, as a program reads it
// through SoapySDR's API: the samples delivered, the frames lost (the time
// stamps' jumps) and the process's CPU time. scripts/bench-soapy runs it once
// per figure (the de-interleave's anchor is vz_soapy_ring's memcpy along the
// module's own path).
//
//   vz_soapy_read --args DEVICE_ARGS [--format CS16|CF32] [--channels 0,1,2,3]
//                 [--seconds S] [--warmup S] [--read N] [--stream-args K=V,...]
//                 [--rate R]
//
// The window starts after the warm-up (default 2 s): the CPU time
// (getrusage, user + system, every thread of the process: the module's USB
// thread and, linked in, the emulated receiver too) and the counts are taken
// over the window only (the *_warmup counts are those of the warm-up); the
// window's ends are given on CLOCK_MONOTONIC (steady_clock), the clock of the
// emulator's exchange log.
// Output: one "name value" pair a line.
#include <sys/resource.h>
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Types.hpp>

#include "tool_options.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int frame_samples = 512;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

}  // namespace

// The command line: one row an option, over the project's small parser.
struct read_options {
  std::string args, format = "CS16", stream_args, channels = "0,1,2,3";
  double seconds = 10, warmup = 2, rate = 0;
  int read_n = 8192;
};

std::vector<tool_row> read_rows(read_options &o) {
  using k = tool_value;
  return {
      {"args", "DEVICE_ARGS", "the device's arguments (driver=virazodi,...)", k::text, &o.args},
      {"format", "CS16|CF32", "the stream's format (default CS16)", k::text, &o.format},
      {"channels", "0,1,2,3", "the channels read (default all four)", k::text, &o.channels},
      {"seconds", "S", "the measured read (default 10)", k::number, &o.seconds},
      {"warmup", "S", "read before it (default 2)", k::number, &o.warmup},
      {"read", "N", "samples a readStream call asks for (default 8192)", k::whole, &o.read_n},
      {"stream-args", "K=V,...", "the stream's arguments", k::text, &o.stream_args},
      {"rate", "R", "the sample rate set first", k::number, &o.rate},
  };
}

[[noreturn]] void usage(const char *why) {
  read_options unused;
  char text[2048] = "usage: vz_soapy_read --args DEVICE_ARGS [OPTION]...\n";
  tool_usage(read_rows(unused), text, sizeof text);
  fprintf(stderr, "%s\n%s", why, text);
  exit(2);
}

int main(int argc, char **argv) {
  read_options o;
  const parse_result r = parse_tool_line("vz_soapy_read", read_rows(o), argc, argv);
  if (r.verdict != parse_verdict::run) usage(r.message);
  std::string &args = o.args, &format = o.format, &stream_args = o.stream_args;
  std::vector<size_t> chans;
  for (size_t p = 0; p <= o.channels.size();) {
    size_t q = o.channels.find(',', p);
    if (q == std::string::npos) q = o.channels.size();
    chans.push_back(size_t(atol(o.channels.substr(p, q - p).c_str())));
    p = q + 1;
  }
  double &seconds = o.seconds, &warmup = o.warmup, &rate = o.rate;
  const size_t read_n = o.read_n > 0 ? size_t(o.read_n) : 0;
  if (format != "CS16" && format != "CF32") usage("vz_soapy_read: --format is CS16 or CF32");
  if (read_n == 0 || seconds <= 0) usage("vz_soapy_read: --read and --seconds must be above 0");

  SoapySDR::Device *dev = nullptr;
  try {
    dev = SoapySDR::Device::make(args);
  } catch (const std::exception &e) {
    fprintf(stderr, "vz_soapy_read: %s: %s\n", args.c_str(), e.what());
    return 1;
  }
  if (rate <= 0) rate = dev->getSampleRate(SOAPY_SDR_RX, 0);
  dev->setFrequency(SOAPY_SDR_RX, 0, 10e6);
  SoapySDR::Stream *st =
      dev->setupStream(SOAPY_SDR_RX, format, chans, SoapySDR::KwargsFromString(stream_args));
  const size_t bps = format == "CS16" ? 4 : 8;
  std::vector<std::vector<char>> bufs(chans.size(), std::vector<char>(read_n * bps));
  std::vector<void *> ptrs;
  for (auto &b : bufs) ptrs.push_back(b.data());

  dev->activateStream(st);
  long long next_tick = -1;
  uint64_t samples = 0, lost = 0, lost_warmup = 0, overflows = 0, overflows_warmup = 0, timeouts = 0,
           errors = 0, reads = 0;
  bool in_window = false, continued = false;
  double t_start = now_s(), t_window = 0, cpu_window = 0;
  const double t_end = t_start + warmup + seconds;
  for (double t = t_start; t < t_end; t = now_s()) {
    if (!in_window && t - t_start >= warmup) {
      in_window = true;
      t_window = t;
      cpu_window = cpu_s();
    }
    int flags = 0;
    long long time_ns = 0;
    int r = dev->readStream(st, ptrs.data(), read_n, flags, time_ns, 1000000);
    if (r == SOAPY_SDR_OVERFLOW) {
      ++(in_window ? overflows : overflows_warmup);
      continue;
    }
    if (r == SOAPY_SDR_TIMEOUT) {
      ++timeouts;
      continue;
    }
    if (r < 0) {
      ++errors;
      fprintf(stderr, "vz_soapy_read: readStream: %s\n", SoapySDR::errToStr(r));
      if (errors > 10) break;
      continue;
    }
    ++reads;
    // A datagram handed out in pieces (SoapyRemote): the pieces after the
    // first carry no time of their own.
    if ((flags & SOAPY_SDR_HAS_TIME) && !continued) {
      long long tick = llround(double(time_ns) * rate / 1e9);
      if (next_tick >= 0 && tick != next_tick) {
        long long gap = tick - next_tick;
        uint64_t frames = gap > 0 ? uint64_t((gap + frame_samples / 2) / frame_samples) : 0;
        (in_window ? lost : lost_warmup) += frames;
      }
      next_tick = tick + r;
    } else if (next_tick >= 0) {
      next_tick += r;
    }
    continued = (flags & SOAPY_SDR_MORE_FRAGMENTS) != 0;
    if (in_window) samples += uint64_t(r);
  }
  double t_stop = now_s(), cpu_stop = cpu_s();
  dev->deactivateStream(st);
  dev->closeStream(st);
  SoapySDR::Device::unmake(dev);
  if (!in_window) {
    fprintf(stderr, "vz_soapy_read: the window never started\n");
    return 1;
  }
  double w = t_stop - t_window;
  double bytes_per_s = double(samples) * double(chans.size() * bps) / w;
  printf(
      "format %s\nchannels %zu\nrate %.0f\nseconds %.3f\nsamples %llu\nsamples_per_s %.0f\n"
      "mb_per_s %.3f\nlost_frames %llu\nlost_frames_warmup %llu\noverflows %llu\noverflows_warmup %llu\n"
      "timeouts %llu\n"
      "errors %llu\nreads %llu\ncpu_pct %.2f\n"
      "window_start_monotonic %.6f\nwindow_end_monotonic %.6f\n",
      format.c_str(), chans.size(), rate, w, (unsigned long long)samples, double(samples) / w,
      bytes_per_s / 1e6, (unsigned long long)lost, (unsigned long long)lost_warmup,
      (unsigned long long)overflows, (unsigned long long)overflows_warmup, (unsigned long long)timeouts,
      (unsigned long long)errors, (unsigned long long)reads, (cpu_stop - cpu_window) / w * 100, t_window,
      t_stop);
  return errors ? 1 : 0;
}
