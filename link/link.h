// SPDX-License-Identifier: MIT
// virazodi-link, the USB link without the display: the bridges on the bus,
// the link test over the program's own pool and parser, and the capture file
// of the raw stream.
#pragma once

#include "dsp/coherence.h"
#include "recording/ring_writer.h"

#include "dsp/frame_guard.h"

#include <libusb.h>

#include <cstddef>
#include <cstdint>

// --- the capture file (link/capture.cpp; the format is in docs/capture.md) ---

inline constexpr unsigned char capture_magic[8] = {'V', 'Z', 'C', 'A', 'P', 'T', 'U', 'R'};
inline constexpr uint16_t capture_version = 2;
// Version 2: magic, version, header size, sample rate, the start time.
inline constexpr uint16_t capture_header_size = 24;
// Version 1 ends after the sample rate; its files stay readable.
inline constexpr uint16_t capture_header_size_v1 = 16;
inline constexpr int capture_record_head = 2;  // the length of the transfer, little-endian
// The longest record a bridge gives: one bulk packet. A longer one marks a
// damaged file.
inline constexpr int capture_record_max = 512;
// What the writer thread may lag behind the stream: about 1.2 s at the
// bus's 53 MB/s.
inline constexpr size_t capture_ring_size = size_t(64) << 20;

// The file's header: sample rate 0 when it is not known; the start time in
// nanoseconds since the epoch (UTC), 0 when not known.
void capture_header(unsigned char header[capture_header_size], uint32_t sample_rate, uint64_t start_ns);

// Before anything else is opened: standard output ("-", whose console lines
// then go to standard error), a pipe or a device is opened and its header
// and ring set up now; a regular file is only checked (that its directory
// takes it, and, when it exists, that `replace` is given). False, with a
// line on standard error, when the capture cannot be written.
bool capture_prepare(const char *path, uint32_t sample_rate, bool replace);
// Before the stream: the regular file is made under a hidden name beside its
// own, its header and ring set up, so that the USB path never waits for the
// disk. False, with a line on standard error, when it cannot; what it made
// is removed then.
bool capture_open();
// Once the receiver streams: the file made by capture_open takes its name
// (an existing one is replaced only with `replace`), with the time now as
// the stream's start in its header. False, with a line on standard error,
// when it cannot.
bool capture_publish();
// A run that does not stream: what capture_open made is removed.
void capture_discard();
// The writer thread starts; signals stay with the main thread.
void capture_start();
// One completed transfer, from the USB path: copied into the ring, never
// waiting. A record that does not fit is not written and is counted.
void capture_record(const unsigned char *bytes, int length);
// A write failed (a full disk, a reader of -w - that went away): nothing
// more reaches the file, and the run ends.
bool capture_failed();

struct capture_totals {
  uint64_t written = 0;    // bytes in the file, header included
  uint64_t unwritten = 0;  // bytes of records that did not reach it
  int error = 0;           // errno of a failed write, 0 for none
  ring_end end = ring_end::open;
  // Every record that arrived is in the file.
  bool whole() const { return unwritten == 0 && end == ring_end::open; }
};
// Waits for the writer to empty the ring (as long as bytes leave it), then
// closes the file.
capture_totals capture_close();

// --- the link test (link/link.cpp) --------------------------------------------

// Transfer statuses 0 ... 7 (LIBUSB_TRANSFER_COMPLETED ... ), by kind.
inline constexpr int status_kinds = 8;

struct link_totals {
  uint64_t transfers = 0;
  uint64_t bytes = 0;           // delivered, the bridge's status bytes included
  uint64_t frames = 0;          // complete frames the parser found
  uint64_t lost = 0;            // frames missing between whole frames (the frame guard's count)
  uint64_t lost_not_known = 0;  // gaps whose count is not known (no clock): `lost` is the least
  uint64_t by_status[status_kinds] = {};
  uint64_t digest = 0;  // of every frame's words, in order
  uint64_t errors() const;
};

struct sigmf_writer;

// Before the first transfer: totals, parser and frame guard from zero (the
// first whole frame sets the counter); `capturing`: every transfer that
// brought bytes also goes to the capture. `guard`: the stream's frame rate
// and whether the host's clock times it (not for a capture read back).
void link_reset(bool capturing, const frame_guard_settings &guard);
// After link_reset: every whole frame also goes to the SigMF recording
// (null: none).
void link_record(sigmf_writer *recording);
// One completed transfer as the link test sees it: counted, recorded,
// parsed, with a "%d lost packets!" line for each gap between whole frames.
void link_transfer(int status, const unsigned char *bytes, int length);
// The end of the stream: the last frame, which waits for what follows it,
// is decided.
void link_end();
// The frames of the stream from the first whole frame to the last one, gaps
// included (their counts as the guard made them); 0 without a whole frame.
uint64_t link_stream_frames();
// Every gap's count turned out known after all (see --convert).
void link_counts_known();
// The frame rate the stream showed (frames per second), 0 while not known;
// `span_s`: over how long a run of frames without a gap it was timed.
double link_frame_rate(double *span_s);
// The link test's consumer of the stream.
void link_callback(libusb_transfer *transfer, void *user);
const link_totals &link_counts();

// The once-a-second line and the closing key=value line.
void link_second_line(char *text, size_t size, double seconds, const link_totals &now, uint64_t bytes_before,
                      double interval);
// `capture`: null without -w; with it, unwritten= and capture= follow.
void link_summary(char *text, size_t size, double seconds, const link_totals &t,
                  const capture_totals *capture);

// The link's exit statuses beside 0 (frames arrived, none lost, the capture
// whole) and 2 (a bad command line), in the order they are chosen.
inline constexpr int link_status_no_stream = 1;   // no stream: it could not start, it went, no frame
inline constexpr int link_status_incomplete = 4;  // the capture misses bytes that arrived
inline constexpr int link_status_lost = 3;        // frames were lost
int link_status(bool streamed, const link_totals &t, const capture_totals *capture);
// --calibrate wrote no calibration (the carrier not coherent enough, or the
// file not written): before all but no stream.
inline constexpr int link_status_no_calibration = 5;

// --- the four channels together (link/bearings.cpp) ----------------------------

struct together_settings {
  bool bearings = false;            // --bearings: a line per signal once a second
  const char *calibrate = nullptr;  // --calibrate FILE: the receivers' offsets over the run
  bool array = false;               // --array: bearings on this circle
  array_geometry geometry;
  bool calibrated = false;  // --calibration: these offsets removed
  calibration cal;
  double centre_hz = 0;  // the frequency the receiver is tuned to
};
// Before the first transfer, after link_reset: the tables and the sums; with
// link_together(true) every whole frame then goes to together_frame.
void together_start(const together_settings &s);
void link_together(bool on);
void together_frame(const uint16_t *words, unsigned int n);
// Once a second, from the main loop: --bearings prints its lines, and the
// sums start again.
void together_second(double seconds);
// At the end of the run: --calibrate measures on the strongest carrier and
// writes the file, or says in one line why it does not; false then. True
// without --calibrate.
bool together_finish(const char *program);

// --- --convert (link/sigmf_convert.cpp) ------------------------------------------

// What a capture's header and file say of its run.
struct capture_info {
  unsigned version = 0;
  unsigned header_size = 0;
  uint32_t sample_rate = 0;  // 0: not known
  double start_time = -1;    // seconds since the epoch; below 0: not known (version 1)
  double end_time = -1;      // when the file was last written
};

// --convert: whether the file at `path` is a capture (the checks the
// emulator's replay makes), before anything is created; one line on standard
// error when it is not.
bool convert_check(const char *path, capture_info *info);

struct convert_result {
  uint64_t records = 0;    // read and handed on
  bool damaged = false;    // a record of a length no bridge gives: the rest is left out
  uint64_t damage_at = 0;  // its offset in the file
};
// Every record of the capture, in order, through the link test's path, as
// if each had just completed. A last record cut short is left out, with a
// line on standard error; so is everything from a record whose length no
// bridge gives (0, or over 512 bytes), with a line that says where.
convert_result convert_run(const char *path);

// --- the bridges on the bus (link/bridges.cpp) --------------------------------

// One line per FT2232, or "No FT2232 found"; status 0 in every case.
int list_bridges();
