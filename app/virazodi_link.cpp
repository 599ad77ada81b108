// SPDX-License-Identifier: MIT
// virazodi-link: the USB link to the receiver without the display. Lists the
// bridges on the bus, or configures the receiver and streams from it as
// virazodi does (the same bridge, pool and parser code), counting what
// arrives and what is lost, optionally writing the raw stream to a file and
// a SigMF recording of the four channels; or turns a capture into the latter.
#include "app/app.h"
#include "app/link.h"
#include "app/options.h"
#include "app/sigmf.h"
#include "usb/usb.h"

#include <sys/time.h>
#include <ctime>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Exit statuses beside 0 (nothing lost) and 2 (a bad command line).
constexpr int status_no_stream = 1;
constexpr int status_lost = 3;
constexpr int status_incomplete = 4;  // a file did not get all that arrived
constexpr int status_bad = 2;

// What the SigMF files say about the recording beside its samples.
sigmf_settings recording_settings(const options &opts) {
  sigmf_settings s;
  const char *slash = strrchr(opts.sigmf, '/');
  s.recording.name = slash != nullptr ? slash + 1 : opts.sigmf;
  s.recording.sample_rate = opts.rate;
  s.recording.tuned = opts.tune;
  if (opts.tune) s.recording.frequency = link_word_frequency(link_word(opts.frequency));
  char version[64];
  version_text(program_id::link, version, sizeof version);
  s.recording.recorder = std::string(version, strcspn(version, "\n"));
  s.recording.hw =
      "four-channel FPGA receiver behind an FTDI FT2232H USB bridge (channel A, synchronous FIFO)";
  if (opts.serial != nullptr) s.recording.hw += std::string(", bridge serial ") + opts.serial;
  return s;
}

bool recording_incomplete(const sigmf_totals &t) { return t.unwritten > 0 || t.error != 0 || !t.metadata; }

// --convert FILE --sigmf BASE: the capture's records through the link's path.
int convert(const options &opts) {
  sigmf_settings settings = recording_settings(opts);
  if (!convert_check(opts.convert, &settings.end_time)) return status_bad;
  settings.wait_when_full = true;
  if (!sigmf_open(opts.sigmf, settings)) return status_bad;
  link_reset(false);
  link_record(true);
  sigmf_start();
  timespec t0{}, t1{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  convert_run(opts.convert);
  const sigmf_totals rec = sigmf_close();
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const double seconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) * 1e-9;
  const link_totals &totals = link_counts();
  char summary[256];
  link_summary(summary, sizeof summary, seconds, totals, true, rec.unwritten);
  puts(summary);
  if (totals.frames == 0) return status_no_stream;
  if (recording_incomplete(rec)) return status_incomplete;
  return totals.lost > 0 ? status_lost : 0;
}

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Services the stream until -t runs out, a stop signal comes or the pool is
// empty (the receiver gone); a line once a second. Returns the seconds
// streamed and whether the receiver went.
double stream_until_stopped(libusb_context *context, int submitted, double limit, bool *gone) {
  const double start = now_s();
  double next_line = 1.0, line_at = 0.0;
  uint64_t bytes_at_line = 0;
  char line[256];
  for (;;) {
    double t = now_s() - start;
    if (t >= next_line) {
      const link_totals &now = link_counts();
      link_second_line(line, sizeof line, std::floor(t), now, bytes_at_line, t - line_at);
      puts(line);
      bytes_at_line = now.bytes;
      line_at = t;
      // A host stalled for longer than a second gets one line, not a burst.
      next_line = std::floor(t) + 1.0;
    }
    if (stop_signalled() || (limit > 0 && t >= limit)) return t;
    // The wait is bounded as in the display's loop, and ends on time for
    // the next line and for -t.
    double wait = std::min(double(loop_wait_us) * 1e-6, next_line - t);
    if (limit > 0) wait = std::min(wait, limit - t);
    timeval tv{0, long(std::max(0.0, wait) * 1e6)};
    libusb_handle_events_timeout_completed(context, &tv, nullptr);
    if (submitted - transfers_lost() <= 0) {
      *gone = true;
      return now_s() - start;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Read before anything is opened: help, version and a bad command line end here.
  options opts;
  int status = report_parse(program_id::link, parse_options(program_id::link, argc, argv, opts));
  if (status >= 0) return status;
  // Lines as they happen, also into a pipe or a file: a script may follow them.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (opts.list) return list_bridges();
  if (opts.convert != nullptr) return convert(opts);

  // Alive for the whole run: the transfers point into these.
  static tuning_state tuning;
  static libusb_transfer *transfers[pool_size_max];
  static xfer_ctx contexts[pool_size_max];
  const pool_shape shape{opts.transfers, opts.transfer_size};
  libusb_device_handle *stream_handle = nullptr;
  libusb_context *stream_context = nullptr;

  const bool capturing = opts.capture != nullptr;
  const bool recording = opts.sigmf != nullptr;
  // A directory that is not there or not writable ends the run here, before
  // the bus is touched.
  if (recording && !sigmf_open(opts.sigmf, recording_settings(opts))) return status_bad;
  // Before the memory lock, so that the ring is locked with the rest. The
  // receiver does not tell its sample rate: the file says it is not known.
  if (capturing && !capture_open(opts.capture, 0)) stop_program("No capture: the file cannot be written");
  unsigned char *data = map_pool_data(shape.count, shape.size);
  set_priority();

  if (!opts.no_config) configure_fpga(opts.serial);

  if (ft2232_get_handle(&stream_handle, &stream_context, iface_stream, opts.serial) != 0)
    stop_program("No sample stream: FT2232 channel A cannot be opened");
  ft2232_set_syncfifo(stream_handle);
  // Before the pool: the receiver takes commands once its channel streams.
  if (opts.tune) link_tune(stream_handle, link_word(opts.frequency));

  tuning.handle = stream_handle;
  for (int i = 0; i < shape.count; i++) contexts[i] = xfer_ctx{i, &tuning};
  if (fill_transfers(stream_handle, link_callback, data, contexts, transfers, stream_timeout_ms, shape) != 0)
    stop_program("No sample stream: the transfer pool cannot be allocated");
  link_reset(capturing);
  link_record(recording);

  catch_stop_signals();
  if (capturing) capture_start();
  if (recording) sigmf_start();
  puts("Submitting transfers...");
  int submitted = 0;
  for (int i = 0; i < shape.count; i++)
    if (libusb_submit_transfer(transfers[i]) == 0) submitted++;

  bool gone = false;
  double seconds = 0;
  if (submitted == 0)
    stop_line("No sample stream: no transfer could be submitted");
  else
    seconds = stream_until_stopped(stream_context, submitted, opts.seconds, &gone);
  if (gone) stop_line("Receiver gone: no streaming transfer is left");

  // Every record that reached the ring is in the file before the summary.
  capture_totals written;
  if (capturing) written = capture_close();
  sigmf_totals recorded;
  if (recording) recorded = sigmf_close();

  const link_totals &totals = link_counts();
  if (submitted > 0 && !gone && totals.frames == 0)
    puts("No frame arrived: the receiver is not configured or does not stream");
  char summary[256];
  link_summary(summary, sizeof summary, seconds, totals, capturing || recording,
               written.unwritten + recorded.unwritten);
  puts(summary);

  if (submitted == 0 || gone || totals.frames == 0) return status_no_stream;
  if (recording && recording_incomplete(recorded)) return status_incomplete;
  return totals.lost > 0 ? status_lost : 0;
}
