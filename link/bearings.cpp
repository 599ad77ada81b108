// SPDX-License-Identifier: MIT
// The four channels together in virazodi-link: every whole frame's channels
// windowed, transformed and summed into the cross-spectra; once a second
// (--bearings) a line per signal clear of the floor, with its bearing on the
// array; over the run (--calibrate) the receivers' offsets on the strongest
// carrier, written to the calibration file or refused.
#include "link/link.h"
#include "session/calibration_file.h"
#include "usb/shown.h"

#include <ctime>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

struct together_state {
  together_settings set;
  cross_sums second;    // the frames since the last line
  cross_totals run;     // --calibrate: every frame of the run
  uint64_t frames = 0;  // whole frames seen
  float re[coherence_channels][fft_capacity], im[coherence_channels][fft_capacity];
};

together_state &T() {
  static together_state t;
  return t;
}

// Frames the bridge's FIFO may still hold from before the tuning command.
constexpr uint64_t settle_frames = 3;

void utc_now(char *text, size_t size, bool millis) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char whole[24];  // 2027-01-03T13:40:00: 19 characters
  strftime(whole, sizeof whole, "%Y-%m-%dT%H:%M:%S", &utc);
  if (millis)
    snprintf(text, size, "%s.%03ldZ", whole, now.tv_nsec / 1000000);
  else
    snprintf(text, size, "%sZ", whole);
}

}  // namespace

void together_start(const together_settings &s) {
  together_state &t = T();
  t.set = s;
  t.frames = 0;
  // The tables the display program makes at start-up.
  fftmojprip_f(uint32_t(nfft), wr, wi, bi);
  pripwin(nfft, wind, 4, 1.0f);
  cross_clear(t.second, true);
  cross_totals_clear(t.run, false);
}

void together_frame(const uint16_t *words, unsigned int n) {
  together_state &t = T();
  // Only whole frames: the words past a short one's end are an earlier one's.
  if (n < unsigned(frame_words)) return;
  if (t.frames++ < settle_frames) return;
  const float *re[coherence_channels], *im[coherence_channels];
  for (int c = 0; c < coherence_channels; c++) {
    window_channel(words, c, t.re[c], t.im[c]);
    fft_f(uint32_t(nfft), t.re[c], t.im[c], wr, wi, bi);
    re[c] = t.re[c];
    im[c] = t.im[c];
  }
  cross_add(t.second, re, im, nfft);
}

void together_second(double seconds) {
  together_state &t = T();
  if (t.set.calibrate != nullptr) cross_fold(t.run, t.second, nfft);
  if (t.set.bearings && t.second.count > 0) {
    const calibration *cal = t.set.calibrated ? &t.set.cal : nullptr;
    signal_peak found[signal_max];
    const int n = find_signals(t.second, cal, t.set.centre_hz, found, signal_max);
    char when[48];
    utc_now(when, sizeof when, true);
    for (int i = 0; i < n; i++) {
      const signal_peak &p = found[i];
      cross_bin b;
      cross_bin_at(t.second, p.bin, cal, b);
      char line[512];
      int k = snprintf(line, sizeof line,
                       "time=%s seconds=%.0f frequency_hz=%.1f level_db=%.1f floor_db=%.1f coherence=%.4f",
                       when, seconds, p.frequency_hz, p.level_db, p.floor_db, p.coherence);
      if (t.set.array && p.coherent) {
        const bearing_estimate e = estimate_bearing(b, t.set.geometry, p.frequency_hz);
        k += snprintf(line + k, sizeof line - size_t(k), " bearing_deg=%.1f beam_deg=%.0f", e.bearing_deg,
                      e.width_deg);
      } else {
        // No geometry, or no one direction to give: two sources in one bin,
        // or noise as strong as the signal on some channel.
        k += snprintf(line + k, sizeof line - size_t(k), " bearing_deg=- beam_deg=-");
      }
      for (int c = 1; c < coherence_channels && k > 0 && size_t(k) < sizeof line; c++) {
        const channel_relation r = cross_relation(b, c);
        k += snprintf(line + k, sizeof line - size_t(k), " phase%d_deg=%.2f ratio%d_db=%.2f", c + 1,
                      r.phase_deg, c + 1, r.ratio_db);
      }
      puts(line);
    }
  }
  cross_clear(t.second, true);
}

bool together_finish(const char *program) {
  together_state &t = T();
  if (t.set.calibrate == nullptr) return true;
  // The frames since the last second count too.
  cross_fold(t.run, t.second, nfft);
  cross_clear(t.second, true);
  const int bin = strongest_carrier(t.run, nfft);
  calibration cal;
  if (bin < 0) {
    printf("%s: --calibrate %s: no frame arrived: no calibration written\n", program,
           shown(t.set.calibrate).c_str());
    return false;
  }
  const bool trusted = calibration_measure(t.run, bin, t.set.centre_hz, cal);
  if (!trusted) {
    printf(
        "%s: --calibrate %s: the coherence on the strongest carrier (%.6f MHz) is %.4f, below %.2f: no "
        "calibration written\n",
        program, shown(t.set.calibrate).c_str(), cal.frequency_hz / 1e6, cal.coherence,
        calibration_min_coherence);
    return false;
  }
  utc_now(cal.date, sizeof cal.date, false);
  char text[calibration_file_max], message[512];
  calibration_format(cal, text, sizeof text);
  if (!calibration_file_write(program, t.set.calibrate, text, message, sizeof message)) {
    puts(message);
    return false;
  }
  printf(
      "Calibration written to %s: %.6f MHz, coherence %.6f over %lld frames; channels 2-4: %.2f, %.2f, "
      "%.2f degrees, %.2f, %.2f, %.2f dB\n",
      shown(t.set.calibrate).c_str(), cal.frequency_hz / 1e6, cal.coherence,
      static_cast<long long>(cal.frames), cal.phase_deg[1], cal.phase_deg[2], cal.phase_deg[3],
      cal.gain_db[1], cal.gain_db[2], cal.gain_db[3]);
  return true;
}
