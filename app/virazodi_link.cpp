// SPDX-License-Identifier: MIT
// virazodi-link: the USB link to the receiver without the display. Lists the
// bridges on the bus, or configures the receiver and streams from it as
// virazodi does (the same bridge, pool and parser code), counting what
// arrives and what is lost, optionally writing the raw stream to a file.
#include "app/app.h"
#include "app/link.h"
#include "app/options.h"
#include "usb/usb.h"

#include <sys/time.h>
#include <ctime>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Services the stream until -t runs out, a stop signal comes, the pool is
// empty (the receiver gone) or the capture cannot be written any more; a
// line once a second. Returns the seconds streamed.
enum class ended { asked, gone, capture };
double stream_until_stopped(libusb_context *context, int submitted, double limit, ended *why) {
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
    if (capture_failed()) {
      *why = ended::capture;
      return t;
    }
    // The wait is bounded as in the display's loop, and ends on time for
    // the next line and for -t.
    double wait = std::min(double(loop_wait_us) * 1e-6, next_line - t);
    if (limit > 0) wait = std::min(wait, limit - t);
    timeval tv{0, long(std::max(0.0, wait) * 1e6)};
    libusb_handle_events_timeout_completed(context, &tv, nullptr);
    if (submitted - transfers_lost() <= 0) {
      *why = ended::gone;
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

  // Alive for the whole run: the transfers point into these.
  static tuning_state tuning;
  static libusb_transfer *transfers[pool_size_max];
  static xfer_ctx contexts[pool_size_max];
  const pool_shape shape{opts.transfers, opts.transfer_size};
  libusb_device_handle *stream_handle = nullptr;
  libusb_context *stream_context = nullptr;

  const bool capturing = opts.capture != nullptr;
  // Before the memory lock, so that the ring is locked with the rest. The
  // receiver does not tell its sample rate: the file says it is not known.
  if (capturing && !capture_open(opts.capture, 0)) stop_program("No capture: the file cannot be written");
  unsigned char *data = map_pool_data(shape.count, shape.size);
  set_priority();

  if (!opts.no_config) configure_fpga(opts.serial);

  if (ft2232_get_handle(&stream_handle, &stream_context, iface_stream, opts.serial) != 0)
    stop_program("No sample stream: FT2232 channel A cannot be opened");
  ft2232_set_syncfifo(stream_handle);

  tuning.handle = stream_handle;
  for (int i = 0; i < shape.count; i++) contexts[i] = xfer_ctx{i, &tuning};
  if (fill_transfers(stream_handle, link_callback, data, contexts, transfers, stream_timeout_ms, shape) != 0)
    stop_program("No sample stream: the transfer pool cannot be allocated");
  link_reset(capturing);

  catch_stop_signals();
  if (capturing) capture_start();
  puts("Submitting transfers...");
  int submitted = 0;
  for (int i = 0; i < shape.count; i++)
    if (libusb_submit_transfer(transfers[i]) == 0) submitted++;

  ended why = ended::asked;
  double seconds = 0;
  if (submitted == 0)
    stop_line("No sample stream: no transfer could be submitted");
  else
    seconds = stream_until_stopped(stream_context, submitted, opts.seconds, &why);
  const bool gone = why == ended::gone;
  if (gone) stop_line("Receiver gone: no streaming transfer is left");
  // As capture tools stop: a file that cannot take the stream ends the run.
  if (why == ended::capture) puts("Capture failed: the run ends");

  // Every record that reached the ring is in the file before the summary.
  capture_totals written;
  if (capturing) written = capture_close();

  const link_totals &totals = link_counts();
  if (submitted > 0 && !gone && totals.frames == 0)
    puts("No frame arrived: the receiver is not configured or does not stream");
  char summary[256];
  link_summary(summary, sizeof summary, seconds, totals, capturing ? &written : nullptr);
  puts(summary);
  return link_status(submitted > 0 && !gone, totals, capturing ? &written : nullptr);
}
