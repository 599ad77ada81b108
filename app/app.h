// SPDX-License-Identifier: MIT
// Application control: the tuning record shared by start-up, the key handler,
// the transfer pool and the frequency labels.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

struct libusb_device_handle;
struct libusb_context;

struct tuning_state {
  double freq;                   // centre frequency in Hz, 0 ... 32 MHz
  double fref;                   // reference clock of the tuning oscillator, Hz
  int32_t bits;                  // width of the tuning word
  int32_t word;                  // tuning word last computed by set_freq
  unsigned char cmd[8];          // command buffer; a tuning command uses bytes 0..3
  int32_t sent;                  // bytes moved by the last tuning command
  libusb_device_handle *handle;  // streaming channel (interface 0)
  int32_t quit;                  // set to 1 by the key handler to end the loop
};

// Locks the pages mapped now and moves to SCHED_FIFO 55; reports and ignores failures.
int set_priority();

// Tuning control.
inline constexpr double freq_min = 0.0;
inline constexpr double freq_max = 32000000.0;
inline constexpr unsigned char ep_tune_out = 0x02;
inline constexpr unsigned int tune_timeout_ms = 1000;

// Pure: the tuning word for freq against fref with the given width, and the
// 4-byte command that carries it.
int32_t tuning_word(double freq, double fref, int32_t bits);
void tuning_command(int32_t word, unsigned char cmd[4]);

void set_freq(tuning_state *tuning);
void tipka(tuning_state *tuning, XEvent event);

// Start-up stages and the event loop of main.

// Stage 7, the FPGA configuration on channel B, with its own handle and
// context; the 16 MiB stream buffer exists only while it runs. Stops the
// program with status 1 when the receiver cannot be configured. `serial`
// chooses the bridge (null: the first on the bus).
void configure_fpga(const char *serial = nullptr);

// The data block of the streaming pool, count x size bytes, mapped once for
// the run. main maps it before set_priority, whose lock takes only what is
// mapped by then. Stops the program with status 1 when there is no memory.
unsigned char *map_pool_data(int count, int size);

// Prints "<why>: the program stops" and ends the process with status 1; a
// hint, when given, follows on stderr.
[[noreturn]] void stop_program(const char *why, const char *hint = nullptr);
// Only the line, for a program that has more to say before it ends.
void stop_line(const char *why);

// Hints for a first run: what to check when the bridge cannot be opened, and
// when the receiver sends nothing after the pool was submitted.
extern const char *const no_bridge_hint;
extern const char *const no_sample_hint;
extern const char *const no_sample_text;  // in the first panel's area
inline constexpr double no_sample_seconds = 3.0;

struct sample_watch {
  double armed_at;  // monotonic seconds just before the first submission; < 0: unarmed
  bool seen;        // a completion carried stream bytes
  bool shown;       // the hint was given
};
// Pure: whether the no-sample hint is due at `now` after a completion of
// `actual_length` bytes: only once, only when armed, and only while no
// completion has carried more than the bridge's status bytes.
bool no_sample_hint_due(sample_watch *w, double now, int actual_length);
// Arms the watch; main calls it just before submitting the pool.
void arm_sample_watch();
// From every completion: gives the hint (stderr line and window text) when due.
void watch_samples(int actual_length);

// Ctrl-C (SIGINT) and SIGTERM: catch_stop_signals installs handlers that only
// note the signal; stop_signalled tells a loop that one arrived, so that it
// ends the run as a quit key does.
void catch_stop_signals();
bool stop_signalled();

// Services the streaming context and the display until quit is set (returns
// 0) or all `submitted` transfers have left the pool (stops with status 1).
// A key, button or expose event is taken per pass, beside it the window
// manager's close request; a close request or a stop signal sets quit.
int event_loop(tuning_state *tuning, libusb_context *stream_context, int submitted);
inline constexpr long loop_wait_us = 100000;
