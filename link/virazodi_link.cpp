// SPDX-License-Identifier: MIT
// virazodi-link: the USB link to the receiver without the display. Lists the
// bridges on the bus, or configures the receiver and streams from it as
// virazodi does (the same bridge, pool and parser code), counting what
// arrives and what is lost, optionally writing the raw stream to a file and
// a SigMF recording of the four channels; or turns a capture into the latter.
#include "link/link.h"
#include "recording/sigmf.h"
#include "session/calibration_file.h"
#include "session/options.h"
#include "session/session.h"

#include <ctime>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int status_bad = 2;
// --calibrate without -t.
constexpr double calibrate_seconds = 2.0;

// What the SigMF files say about the recording beside its samples.
sigmf_settings recording_settings(const options &opts) {
  sigmf_settings s;
  const char *slash = strrchr(opts.sigmf, '/');
  s.recording.name = slash != nullptr ? slash + 1 : opts.sigmf;
  s.recording.sample_rate = opts.rate;
  s.recording.tuned = opts.tune;
  if (opts.tune) s.recording.frequency = receiver_word_frequency(receiver_word(opts.frequency));
  char version[64];
  version_text(program_id::link, version, sizeof version);
  s.recording.recorder = std::string(version, strcspn(version, "\n"));
  s.recording.hw =
      "four-channel FPGA receiver behind an FTDI FT2232H USB bridge (channel A, synchronous FIFO)";
  if (opts.serial != nullptr) s.recording.hw += std::string(", bridge serial ") + opts.serial;
  return s;
}

// What the summary and the status say of the files written: the bytes the
// capture and the recording did not get, together, and the worse end.
capture_totals files_totals(const capture_totals *written, const sigmf_totals *recorded) {
  capture_totals t;
  if (written != nullptr) t = *written;
  if (recorded != nullptr) {
    t.unwritten += recorded->unwritten;
    if ((recorded->error != 0 || !recorded->metadata) && t.end == ring_end::open) {
      t.end = ring_end::failed;
      t.error = recorded->error;
    }
  }
  return t;
}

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
  const capture_totals files = files_totals(nullptr, &rec);
  char summary[256];
  link_summary(summary, sizeof summary, seconds, totals, &files);
  puts(summary);
  return link_status(true, totals, &files);
}

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Services the stream until -t runs out, a stop signal comes, the pool is
// empty (the receiver gone) or the capture or the recording cannot be
// written any more; a line once a second. Returns the seconds streamed.
enum class ended { asked, gone, capture, recording };
double stream_until_stopped(stream_session *session, double limit, bool together, ended *why) {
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
      if (together) together_second(std::floor(t));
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
    if (sigmf_failed()) {
      *why = ended::recording;
      return t;
    }
    // The wait is bounded as in the display's loop, and ends on time for
    // the next line and for -t.
    double wait = std::min(double(loop_wait_us) * 1e-6, next_line - t);
    if (limit > 0) wait = std::min(wait, limit - t);
    session_service(session, long(std::max(0.0, wait) * 1e6));
    if (session_gone(session)) {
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
  if (opts.convert != nullptr) return convert(opts);

  // The channels together: a calibration that is no calibration ends the
  // run here, before anything is opened.
  together_settings together;
  together.bearings = opts.bearings;
  together.calibrate = opts.calibrate;
  together.array = opts.array;
  together.geometry = array_geometry{opts.array_radius_m, opts.array_angle_deg};
  if (opts.tune) together.centre_hz = receiver_word_frequency(receiver_word(opts.frequency));
  char note[512];
  if (opts.calibration != nullptr) {
    char text[calibration_file_max + 1];
    char why[200];
    const char *name = program_name(program_id::link);
    if (!calibration_file_read(name, opts.calibration, text, sizeof text, note, sizeof note)) {
      fprintf(stderr, "%s\n", note);
      return status_bad;
    }
    if (!calibration_parse(text, together.cal, why, sizeof why)) {
      calibration_file_refused(name, opts.calibration, why, note, sizeof note);
      fprintf(stderr, "%s\n", note);
      return status_bad;
    }
    together.calibrated = true;
    if (opts.tune && calibration_far_line(name, together.cal.frequency_hz, together.centre_hz,
                                          calibration_far_hz, note, sizeof note))
      puts(note);
  }
  if (opts.bearings && opts.array && opts.calibration == nullptr) {
    array_uncorrected_line(program_name(program_id::link), note, sizeof note);
    puts(note);
  }
  const bool together_on = opts.bearings || opts.calibrate != nullptr;
  // A calibration measures over a run of its own length.
  if (opts.calibrate != nullptr && opts.seconds == 0) opts.seconds = calibrate_seconds;

  // Alive for the whole run: the transfers point into these.
  static stream_session session;
  stage_result r;

  const bool capturing = opts.capture != nullptr;
  const bool recording = opts.sigmf != nullptr;
  // A directory that is not there or not writable ends the run here, before
  // the bus is touched.
  if (recording && !sigmf_open(opts.sigmf, recording_settings(opts))) return status_bad;
  // Before the memory lock, so that the ring is locked with the rest. The
  // receiver does not tell its sample rate: the file says it is not known.
  if (capturing && !capture_open(opts.capture, 0)) stop_program("No capture: the file cannot be written");
  if (!(r = session_map_pool(&session, pool_shape{opts.transfers, opts.transfer_size})).ok()) stop_program(r);
  set_priority();

  if (!opts.no_config && !(r = configure_fpga(opts.serial)).ok()) stop_program(r);

  if (!(r = session_open(&session, opts.serial)).ok()) stop_program(r);
  // Before the pool: the receiver takes commands once its channel streams.
  if (opts.tune) session_tune(&session, opts.frequency, nullptr);

  if (!(r = session_fill(&session, link_callback, nullptr)).ok()) stop_program(r);
  link_reset(capturing);
  link_record(recording);
  if (together_on) {
    together_start(together);
    link_together(true);
  }

  catch_stop_signals();
  if (capturing) capture_start();
  if (recording) sigmf_start();
  const bool submitted = session_submit(&session).ok();

  ended why = ended::asked;
  double seconds = 0;
  if (!submitted)
    stop_line(stop_no_submission);
  else
    seconds = stream_until_stopped(&session, opts.seconds, together_on, &why);
  const bool gone = why == ended::gone;
  if (gone) stop_line(stop_receiver_gone);
  // As capture tools stop: a file that cannot take the stream ends the run.
  if (why == ended::capture) puts("Capture failed: the run ends");
  if (why == ended::recording) puts("SigMF recording failed: the run ends");

  // Every record that reached the ring is in the file before the summary.
  capture_totals written;
  if (capturing) written = capture_close();
  sigmf_totals recorded;
  if (recording) recorded = sigmf_close();

  const link_totals &totals = link_counts();
  if (submitted && !gone && totals.frames == 0)
    puts("No frame arrived: the receiver is not configured or does not stream");
  const bool calibrated = !together_on || together_finish(program_name(program_id::link));
  const capture_totals files = files_totals(capturing ? &written : nullptr, recording ? &recorded : nullptr);
  const capture_totals *any = capturing || recording ? &files : nullptr;
  char summary[256];
  link_summary(summary, sizeof summary, seconds, totals, any);
  puts(summary);
  status = link_status(submitted && !gone, totals, any);
  // A calibration not written says more than frames lost on the way.
  return !calibrated && status != link_status_no_stream ? link_status_no_calibration : status;
}
