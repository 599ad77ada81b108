// SPDX-License-Identifier: MIT
// virazodi: spectrum display and controller of the four-channel receiver.
#include "app/app.h"
#include "app/options.h"
#include "display/display.h"
#include "display/screen_layout.h"
#include "display/waterfall.h"
#include "dsp/dsp.h"
#include "dsp/views.h"
#include "usb/usb.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  // Read before anything is opened: help, version and a bad command line end here.
  options opts;
  int status = report_parse(program_id::display, parse_options(program_id::display, argc, argv, opts));
  if (status >= 0) return status;

  // Alive for the whole run: the transfers point into these.
  static tuning_state tuning;
  static libusb_transfer *transfers[pool_size_max];
  static xfer_ctx contexts[pool_size_max];
  const pool_shape shape{opts.transfers, opts.transfer_size};
  libusb_device_handle *stream_handle = nullptr;
  libusb_context *stream_context = nullptr;

  views = view_settings{opts.average, opts.hold, opts.marker, opts.waterfall};
  // The waterfalls make the window taller by their bands: 1000 x 976.
  if (views.waterfall) layout_band = waterfall_band;

  puts("tebo_fft_4x16c starting");
  fftmojprip_f(nfft, wr, wi, bi);
  pripwin(nfft, wind, 4, 1.0);
  init_x(1000, 690 + status_shift(), "tebo_fft_4x16c_UI", "VIRAZODI");
  setpal16(barva);
  if (views.waterfall) waterfall_init();
  // Before the memory lock, which covers only what is mapped by then.
  unsigned char *data = map_pool_data(shape.count, shape.size);
  set_priority();

  configure_fpga(opts.serial);
  // From here on Ctrl-C and SIGTERM end the run at the loop's next pass, as q
  // does. During the configuration they still end the process at once: a
  // handler there would cut its pauses short (sleep returns at a signal).
  catch_stop_signals();

  if (ft2232_get_handle(&stream_handle, &stream_context, iface_stream, opts.serial) != 0)
    stop_program("No sample stream: FT2232 channel A cannot be opened");
  ft2232_set_syncfifo(stream_handle);

  tuning.quit = 0;
  tuning.handle = stream_handle;
  for (int i = 0; i < shape.count; i++) contexts[i] = xfer_ctx{i, &tuning};
  if (fill_transfers(stream_handle, callback, data, contexts, transfers, stream_timeout_ms, shape) != 0)
    stop_program("No sample stream: the transfer pool cannot be allocated");

  puts("Submitting transfers...");
  arm_sample_watch();
  int submitted = 0;
  for (int i = 0; i < shape.count; i++)
    if (libusb_submit_transfer(transfers[i]) == 0) submitted++;
  // Refused all (channel A held by another program): nothing can ever arrive.
  if (submitted == 0) stop_program("No sample stream: no transfer could be submitted");

  // Completions can run inside this first command's synchronous send: the
  // record is complete before it.
  memset(tuning.cmd, 0, sizeof tuning.cmd);
  tuning.fref = 64000000.0;
  tuning.bits = 24;
  tuning.freq = 10000000.0;
  // After a retune the frames in the pool, the bridge's FIFO and the
  // receiver's frame buffer still carry the old tuning.
  if (views_on()) views_start(&tuning, (shape.count * shape.size + 4096) / 8202 + 2);
  set_freq(&tuning);

  return event_loop(&tuning, stream_context, submitted);
}
