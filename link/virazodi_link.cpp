// SPDX-License-Identifier: MIT
// virazodi-link: the USB link to the receiver without the display. Lists the
// bridges on the bus, or configures the receiver and streams from it as
// virazodi does (the same bridge, pool and parser code), counting what
// arrives and what is lost, optionally writing the raw stream to a file and
// a SigMF recording of the four channels; or turns a capture into the latter.
#include "link/link.h"
#include "link/options.h"
#include "link/outputs.h"
#include "recording/sigmf_writer.h"
#include "session/calibration_file.h"
#include "session/channel_free.h"
#include "session/session.h"
#include "usb/shown.h"
#include "usb/usb.h"

#include <csignal>
#include <ctime>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int status_bad = 2;
// The frames' rate may differ from --rate by this share before it is said,
// timed over at least this long.
constexpr double rate_warn_share = 0.01;
constexpr double rate_span_s = 2.0;
constexpr double counter_turn_frames = 4096;
// --calibrate without -t.
constexpr double calibrate_seconds = 2.0;

// What the SigMF files say about the recording beside its samples.
sigmf_settings recording_settings(const link_options &opts) {
  sigmf_settings s;
  const char *slash = strrchr(opts.sigmf, '/');
  s.recording.name = slash != nullptr ? slash + 1 : opts.sigmf;
  s.recording.sample_rate = opts.rate;
  s.recording.tuned = opts.tune;
  if (opts.tune) s.recording.frequency = receiver_word_frequency(receiver_word(opts.frequency));
  char version[64];
  version_text(link_program, version, sizeof version);
  s.recording.recorder = std::string(version, strcspn(version, "\n"));
  s.recording.hw =
      "four-channel FPGA receiver behind an FTDI FT2232H USB bridge (channel A, synchronous FIFO)";
  if (opts.serial != nullptr) s.recording.hw += std::string(", bridge serial ") + opts.serial;
  s.replace = opts.replace;
  s.recording.array = opts.array;
  s.recording.array_radius_m = opts.array_radius_m;
  s.recording.array_angle_deg = opts.array_angle_deg;
  return s;
}

frame_guard_settings guard_settings(const link_options &opts, bool clock) {
  frame_guard_settings g;
  g.frames_per_s = opts.rate / sigmf_frame_samples;
  g.clock = clock;
  if (clock) g.held_bytes = guard_held_bytes(opts.transfers, opts.transfer_size);
  return g;
}

// The recording of the run; its writer thread and ring live as long as it.
sigmf_writer recording_files;

// Files made for a run that did not stream (it stopped before, or its
// transfers could not be submitted) are removed, also at an exit on the way.
bool files_published = false;
void discard_staged() {
  if (files_published) return;
  sigmf_discard(recording_files);
  capture_discard();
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

// --convert FILE --sigmf BASE: the capture's records through the link's
// path. A damaged capture gives what came before the damage, and status 4.
int convert(const link_options &opts) {
  sigmf_settings settings = recording_settings(opts);
  capture_info info;
  if (!convert_check(opts.convert, &info)) return status_bad;
  settings.end_time = info.end_time;
  settings.start_time = info.start_time;
  settings.wait_when_full = true;
  settings.ring_size = size_t(8) << 20;
  if (!sigmf_open(recording_files, opts.sigmf, settings)) return status_bad;
  // A capture holds no clock: a gap is what the 12-bit counter shows.
  link_reset(false, guard_settings(opts, false));
  link_record(&recording_files);
  sigmf_start(recording_files);
  timespec t0{}, t1{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const convert_result read = convert_run(opts.convert);
  // The capture holds no clock, but a version 2 states when its stream
  // started, and the file when it ended: when the frames the counter counts
  // fill that time to within a quarter of a turn, no gap hid a turn.
  const link_totals &counted = link_counts();
  if (counted.lost_not_known > 0 && info.start_time >= 0 && info.end_time > info.start_time) {
    const double expected = (info.end_time - info.start_time) * opts.rate / sigmf_frame_samples;
    if (std::fabs(expected - double(link_stream_frames())) < counter_turn_frames / 4) {
      recording_files.counts_known = true;
      link_counts_known();
    }
  }
  const sigmf_totals rec = sigmf_close(recording_files);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const double seconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) * 1e-9;
  const link_totals &totals = link_counts();
  capture_totals files = files_totals(nullptr, &rec);
  if (read.damaged && files.end == ring_end::open) files.end = ring_end::failed;
  char summary[256];
  link_summary(summary, sizeof summary, seconds, totals, &files);
  puts(summary);
  if (totals.lost_not_known > 0)
    fprintf(stderr,
            "virazodi-link: %s: %llu gaps of the capture may be longer by whole turns of the frame counter "
            "(4096 frames): a capture holds no clock; their annotations say \"count not known\"\n",
            shown(opts.convert).c_str(), static_cast<unsigned long long>(totals.lost_not_known));
  return link_status(true, totals, &files);
}

// SIGHUP (the terminal or the ssh session closed) and SIGPIPE (the reader of
// the console went away) end the run as SIGTERM does: the files are closed
// whole. A console line that cannot be written is then lost, not fatal.
void catch_hangups() {
  catch_stop_signals();
  struct sigaction action = {};
  sigaction(SIGTERM, nullptr, &action);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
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
double stream_until_stopped(stream_session *session, double limit, double rate, bool together, ended *why) {
  const double start = now_s();
  bool rate_told = false;
  double next_line = 1.0, line_at = 0.0;
  uint64_t bytes_at_line = 0;
  char line[256];
  for (;;) {
    double t = now_s() - start;
    if (t >= next_line) {
      const link_totals &now = link_counts();
      link_second_line(line, sizeof line, std::floor(t), now, bytes_at_line, t - line_at);
      // The console's reader went away (virazodi-link | head): the run
      // ends as SIGTERM ends it.
      if (puts(line) < 0 && errno == EPIPE) return t;
      if (together) together_second(std::floor(t));
      bytes_at_line = now.bytes;
      line_at = t;
      // A host stalled for longer than a second gets one line, not a burst.
      next_line = std::floor(t) + 1.0;
      // The recording states --rate: said once when the frames come at
      // another rate.
      double span = 0;
      const double fps = link_frame_rate(&span);
      if (!rate_told && fps > 0 && span >= rate_span_s &&
          std::fabs(fps * sigmf_frame_samples / rate - 1) > rate_warn_share) {
        rate_told = true;
        fprintf(stderr,
                "virazodi-link: the receiver's frames come at %.0f a second, %.0f samples a second, not "
                "--rate %s; the SigMF files state --rate\n",
                fps, fps * sigmf_frame_samples, sigmf_number(rate).c_str());
      }
    }
    if (stop_signalled() || (limit > 0 && t >= limit)) return t;
    if (capture_failed()) {
      *why = ended::capture;
      return t;
    }
    if (sigmf_failed(recording_files)) {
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
  link_options opts;
  int status = report_parse(link_program, link_usage_text, parse_options(argc, argv, opts));
  if (status >= 0) return status;
  // Lines as they happen, also into a pipe or a file: a script may follow them.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (opts.list) return list_bridges();
  // The files to write, checked against the files read and each other
  // before anything is opened or created.
  if (!outputs_acceptable(opts)) return status_bad;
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
    const char *name = link_program;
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
    array_uncorrected_line(link_program, note, sizeof note);
    puts(note);
  }
  if (opts.calibrate != nullptr &&
      !calibration_file_check(link_program, opts.calibrate, opts.replace, note, sizeof note)) {
    fprintf(stderr, "%s\n", note);
    return status_bad;
  }
  const bool together_on = opts.bearings || opts.calibrate != nullptr;
  // A calibration measures over a run of its own length.
  if (opts.calibrate != nullptr && opts.seconds == 0) opts.seconds = calibrate_seconds;

  // Alive for the whole run: the transfers point into these.
  static stream_session session;
  stage_result r;

  const bool capturing = opts.capture != nullptr;
  const bool recording = opts.sigmf != nullptr;
  // A directory that is not there or cannot be written ends the run here,
  // before the bus is touched. The receiver does not tell its sample rate:
  // the capture says it is not known.
  if (recording && !sigmf_check(opts.sigmf, recording_settings(opts))) return status_bad;
  if (capturing && !capture_prepare(opts.capture, 0, opts.replace))
    stop_program("No capture: the file cannot be written");
  // The files are made now, under hidden names, with their rings (locked
  // with the rest below), so that the stream never waits for the disk;
  // they take their names once the receiver streams. A run that cannot
  // stream removes them and leaves every file as it was.
  if (recording && !sigmf_stage(recording_files, opts.sigmf, recording_settings(opts))) return status_bad;
  if (capturing && !capture_open()) {
    if (recording) sigmf_discard(recording_files);
    stop_program("No capture: the file cannot be written");
  }
  if (capturing || recording) atexit(discard_staged);
  if (!(r = session_map_pool(&session, pool_shape{opts.transfers, opts.transfer_size})).ok()) stop_program(r);
  set_priority();

  // Another program streaming from the receiver keeps it: the FPGA is not
  // reset under it.
  if (!opts.no_config && channel_a_held(opts.serial))
    stop_program("Channel A of the FT2232 is held by another program: the FPGA is not loaded under it");
  if (!opts.no_config && !(r = configure_fpga(opts.serial)).ok()) stop_program(r);

  if (!(r = session_open(&session, opts.serial)).ok()) stop_program(r);
  // Before the pool: the receiver takes commands once its channel streams.
  // One it does not take ends the run: what it sent would be recorded and
  // labelled with a frequency the receiver is not at.
  if (opts.tune) {
    int sent = 0;
    const int tuned = session_tune(&session, opts.frequency, &sent);
    if (!tuning_taken(tuned, sent)) {
      tell_tuning_refused(opts.frequency, tuned, sent, nullptr);
      stop_program("The receiver did not take the tuning command of -f");
    }
  }

  if (!(r = session_fill(&session, link_callback, nullptr)).ok()) stop_program(r);

  link_reset(capturing, guard_settings(opts, true));
  link_record(recording ? &recording_files : nullptr);
  if (together_on) {
    together_start(together);
    link_together(true);
  }

  catch_hangups();
  const bool submitted = session_submit(&session).ok();
  // The receiver streams: the files take their names while the transfers in
  // flight hold the stream, and their writers start.
  if (submitted && ((capturing && !capture_publish()) || (recording && !sigmf_publish(recording_files))))
    return status_bad;  // what was made goes at the exit
  files_published = submitted;
  if (!submitted) discard_staged();
  if (capturing && submitted) capture_start();
  if (recording) sigmf_start(recording_files);

  ended why = ended::asked;
  double seconds = 0;
  if (!submitted)
    stop_line(stop_no_submission);
  else
    seconds = stream_until_stopped(&session, opts.seconds, opts.rate, together_on, &why);
  link_end();
  const bool gone = why == ended::gone;
  if (gone) stop_line(stop_receiver_gone);
  // As capture tools stop: a file that cannot take the stream ends the run.
  if (why == ended::capture) puts("Capture failed: the run ends");
  if (why == ended::recording) puts("SigMF recording failed: the run ends");

  // Every record that reached the ring is in the file before the summary.
  capture_totals written;
  if (capturing && files_published) written = capture_close();
  sigmf_totals recorded;
  if (recording) recorded = sigmf_close(recording_files);

  const link_totals &totals = link_counts();
  if (submitted && !gone && totals.frames == 0)
    puts("No frame arrived: the receiver is not configured or does not stream");
  const bool calibrated = !together_on || together_finish(link_program);
  const capture_totals files = files_totals(capturing ? &written : nullptr, recording ? &recorded : nullptr);
  const capture_totals *any = capturing || recording ? &files : nullptr;
  char summary[256];
  link_summary(summary, sizeof summary, seconds, totals, any);
  puts(summary);
  if (totals.lost_not_known > 0)
    fprintf(
        stderr,
        "virazodi-link: %llu gaps may be longer by whole turns of the frame counter (4096 frames): the "
        "transfers in flight hold too much of the stream for the clock to tell; lost= counts the least%s\n",
        static_cast<unsigned long long>(totals.lost_not_known),
        recording ? ", and their annotations say \"count not known\"" : "");
  status = link_status(submitted && !gone, totals, any);
  // A calibration not written says more than frames lost on the way.
  return !calibrated && status != link_status_no_stream ? link_status_no_calibration : status;
}
