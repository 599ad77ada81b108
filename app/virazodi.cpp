// SPDX-License-Identifier: MIT
// virazodi: spectrum display and controller of the four-channel receiver.
#include "app/virazodi.h"
#include "app/options.h"
#include "app/settle.h"
#include "display/display.h"
#include "display/relation_strip.h"
#include "display/screen_layout.h"
#include "display/waterfall.h"
#include "dsp/dsp.h"
#include "dsp/relations.h"
#include "dsp/views.h"
#include "session/calibration_file.h"
#include "session/session.h"

#include <cstdio>
#include <cstring>

namespace {

const calibration *far_checked;  // the calibration in use, for the note below

// Said once in a run: the receiver is tuned far from where the calibration
// was measured (at the start, or after a retune).
void far_calibration_note(double centre_hz) {
  static bool said;
  char line[256];
  if (said || far_checked == nullptr ||
      !calibration_far_line(display_program, far_checked->frequency_hz, centre_hz, calibration_far_hz, line,
                            sizeof line))
    return;
  said = true;
  puts(line);
}

}  // namespace

int main(int argc, char **argv) {
  // Read before anything is opened: help, version and a bad command line end here.
  display_options opts;
  int status = report_parse(display_program, display_usage_text, parse_options(argc, argv, opts));
  if (status >= 0) return status;
  // Each console line leaves when it is printed, also into a pipe or a file,
  // in order with standard error: a signal, a kill or the reader's end finds
  // nothing still held in the buffer.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // So is a calibration file that is not one.
  static calibration cal;
  if (opts.calibration != nullptr) {
    const char *name = display_program;
    static char text[calibration_file_max + 1];
    char message[512], why[256];
    if (!calibration_file_read(name, opts.calibration, text, sizeof text, message, sizeof message)) {
      fprintf(stderr, "%s\n", message);
      return 2;
    }
    if (!calibration_parse(text, cal, why, sizeof why)) {
      calibration_file_refused(name, opts.calibration, why, message, sizeof message);
      fprintf(stderr, "%s\n", message);
      return 2;
    }
    far_checked = &cal;
  }

  // Alive for the whole run: the transfers point into these.
  static tuning_state tuning;
  static stream_session session;
  stage_result r;

  views = view_settings{opts.average, opts.hold, opts.marker, opts.waterfall};
  relations = relation_settings{opts.relations,
                                opts.marker,
                                opts.array,
                                array_geometry{opts.array_radius_m, opts.array_angle_deg},
                                opts.calibration != nullptr ? &cal : nullptr,
                                far_calibration_note};
  // The waterfalls make the window taller by their bands: 1000 x 976; the
  // phase strips by theirs: 1000 x 846, and with the waterfalls 1000 x 976.
  if (views.waterfall || relations.strips) set_layout(views.waterfall, relations.strips);

  puts("tebo_fft_4x16c starting");
  if (opts.array && opts.calibration == nullptr) {
    char line[256];
    array_uncorrected_line(display_program, line, sizeof line);
    puts(line);
  }
  fftmojprip_f(nfft, wr, wi, bi);
  pripwin(nfft, wind, 4, 1.0);
  catch_x_failures();
  init_x(1000, 690 + status_shift(), "tebo_fft_4x16c_UI", "VIRAZODI");
  setpal16(barva);
  if (views.waterfall) waterfall_init();
  if (relations_on()) relation_colours_init();
  // Before the memory lock, which covers only what is mapped by then.
  if (!(r = session_map_pool(&session, pool_shape{opts.transfers, opts.transfer_size})).ok()) stop_program(r);
  set_priority();

  if (!(r = configure_fpga(opts.serial)).ok()) stop_program(r);
  // From here on Ctrl-C and SIGTERM end the run at the loop's next pass, as q
  // does. During the configuration they still end the process at once: a
  // handler there would cut its pauses short (sleep returns at a signal).
  catch_stop_signals();

  if (!(r = session_open(&session, opts.serial)).ok()) stop_program(r);
  tuning.quit = 0;
  tuning.handle = session.handle;
  if (!(r = session_fill(&session, callback, &tuning)).ok()) stop_program(r);

  arm_sample_watch();
  // Refused all (channel A held by another program): nothing can ever arrive.
  if (!(r = session_submit(&session)).ok()) stop_program(r);

  // Completions can run inside this first command's synchronous send: the
  // record is complete before it.
  memset(tuning.cmd, 0, sizeof tuning.cmd);
  tuning.fref = tune_reference_hz;
  tuning.bits = tune_word_bits;
  tuning.freq = freq_start;
  // After a retune the frames in the pool, the bridge's FIFO, the
  // receiver's frame buffer and the frame being made still carry the old
  // tuning.
  const int settle = settle_frames(opts.transfers, opts.transfer_size);
  if (views_on()) views_start(&tuning.freq, settle);
  if (relations_on()) relations_start(&tuning.freq, settle);
  set_freq(&tuning);

  // The run ends with the process: nothing is released first.
  return event_loop(&tuning, &session);
}
