// SPDX-License-Identifier: MIT
// The stream session, and what every front end of the receiver shares with
// it: the memory lock and priority, the FPGA's configuration, the stop texts
// and lines, the stop signals and the first-run hints. virazodi,
// virazodi-link and the SoapySDR module each add only their own parts: what
// they do with the samples, and how they say that something went wrong.
//
// A session runs through its stages in this order, each of them once:
//   session_map_pool   the data block of the pool (before set_priority,
//                      whose lock takes only what is mapped by then)
//   set_priority       memory lock and SCHED_FIFO 55
//   configure_fpga     the bitstream on channel B (or not: the FPGA may
//                      already hold it)
//   session_open       channel A, by serial or the first bridge, in
//                      synchronous FIFO mode
//   session_fill       the pool's transfers, with the consumer of the stream
//   session_submit     every transfer in flight
//   session_service    the library's events, from then on, in a loop
//   session_halt       (a module) the stream stopped, for session_submit
//                      to start again
//   session_end        everything undone, in reverse
// No stage ends the process and none prints: a failure comes back with its
// stop text (and, for some, a hint), which a program prints with
// stop_program and a module throws; a step that failed while the stage went
// on, as the programs always have (a claim, a bit mode, a short send), comes
// back as the stage's fault; and what the stage said (its progress lines and
// the reports of the calls that failed) is said to the console's sink as it
// happens (usb/console.h: the programs' is standard output and error, the
// module's SoapySDR's logger) and comes back in the result too. The
// streaming path allocates nothing.
#pragma once

#include <libusb.h>

#include <cstddef>

#include "usb/console.h"
#include "usb/contract.h"
#include "usb/pool.h"

// --- a stage's outcome -------------------------------------------------------------

struct stage_result {
  const char *why = nullptr;    // the stop text; null: the stage got to its end
  const char *hint = nullptr;   // what a user should check, on standard error after the stop line
  const char *fault = nullptr;  // the first step that failed while the stage went on; null: none
  int code = 0;                 // that step's libusb result or errno
  console_lines said{};         // what the stage said, in order
  bool ok() const { return why == nullptr; }
  // Every step did what it should.
  bool whole() const { return why == nullptr && fault == nullptr; }
};

// The faults, one set for every front end. Arrays, so that each text has
// one address in the whole program: a front end may compare r.fault with
// == as well as with strcmp.
inline constexpr char fault_claim_a[] = "FT2232 channel A cannot be claimed";
inline constexpr char fault_claim_b[] = "FT2232 channel B cannot be claimed";
inline constexpr char fault_fifo_mode[] = "FT2232 channel A refused synchronous FIFO mode";
inline constexpr char fault_bitbang_mode[] = "FT2232 channel B refused bit-bang mode";
inline constexpr char fault_bitstream_sent[] = "the bitstream was not sent whole";
inline constexpr char fault_memory_lock[] = "memory cannot be locked";
inline constexpr char fault_realtime[] = "no real-time priority";
inline constexpr char fault_partial_pool[] = "not every transfer was submitted";

// Runs one stage's body: what this thread says meanwhile is kept in the
// result's `said`.
template <class Body>
stage_result run_stage(Body &&body) {
  stage_result r;
  console_lines *before = console_keep(&r.said);
  body(r);
  console_keep(before);
  return r;
}
// A step failed and the stage goes on: the first such step is the fault.
inline void stage_fault(stage_result &r, const char *fault, int code) {
  if (r.fault != nullptr) return;
  r.fault = fault;
  r.code = code;
}

// The stop texts, one set for every front end.
inline constexpr char stop_pool_memory[] = "No sample stream: no memory for the transfer pool";
inline constexpr char stop_channel_a[] = "No sample stream: FT2232 channel A cannot be opened";
inline constexpr char stop_pool_alloc[] = "No sample stream: the transfer pool cannot be allocated";
inline constexpr char stop_no_submission[] = "No sample stream: no transfer could be submitted";
inline constexpr char stop_receiver_gone[] = "Receiver gone: no streaming transfer is left";
inline constexpr char stop_channel_b[] = "Receiver cannot be configured: FT2232 channel B cannot be opened";
inline constexpr char stop_config_memory[] =
    "Receiver cannot be configured: no memory for the configuration stream";
inline constexpr char stop_bitstream[] = "Receiver cannot be configured: no usable bitstream file";

// Prints "<why>: the program stops" and ends the process with status 1; a
// hint, when given, follows on stderr.
[[noreturn]] void stop_program(const char *why, const char *hint = nullptr);
[[noreturn]] inline void stop_program(const stage_result &r) { stop_program(r.why, r.hint); }
// Only the line, for a program that has more to say before it ends.
void stop_line(const char *why);

// --- the session ---------------------------------------------------------------------

// One stream from one receiver. Plain storage: a program keeps it static, a
// module in its device; all of it is undone by session_end, after which the
// same record serves a new session.
struct stream_session {
  pool_shape shape{};
  unsigned char *data = nullptr;  // the data block, shape.count x shape.size bytes
  libusb_context *context = nullptr;
  libusb_device_handle *handle = nullptr;  // channel A: the stream and the tuning commands
  stream_pool pool;                        // the consumer and the counters
  xfer_ctx contexts[pool_size_max] = {};
  libusb_transfer *transfers[pool_size_max] = {};
  int filled = 0;     // transfers allocated
  int submitted = 0;  // taken in flight by session_submit
};

// Maps the data block of a pool of `shape` (checked by the caller: see
// pool_count_value, transfer_size_value).
stage_result session_map_pool(stream_session *s, pool_shape shape);

// Locks the pages mapped now and moves to SCHED_FIFO 55; reports and ignores
// failures (a user without the rights streams all the same): set_priority
// returns 0 in every case, session_priority tells what failed
// (fault_memory_lock, fault_realtime; code: errno).
int set_priority();
stage_result session_priority();

// The FPGA's configuration on channel B, with a handle and a context of its
// own: "Loading firmware", the bit-bang mode, the bitstream file read and
// expanded (its 16 MiB buffer exists only while this runs), sent, a second's
// pause, the handle closed. `serial` chooses the bridge (null: the first on
// the bus), `bitstream` the file. The programs keep the configuration's
// context for the run, as they always have; a module that configures again
// and again ends it (keep_context false). Faults: fault_claim_b,
// fault_bitbang_mode, fault_bitstream_sent (code: poslji_stream's result, or
// -1 when the send moved fewer bytes than the stream holds).
stage_result configure_fpga(const char *serial = nullptr, const char *bitstream = config_file,
                            bool keep_context = true);

// Opens channel A (interface 0) of the bridge with `serial`, or of the first
// on the bus, in a library context of the session's own, and puts it in
// synchronous FIFO mode. Faults: fault_claim_a, fault_fifo_mode (the handle
// is kept: the programs stream all the same).
stage_result session_open(stream_session *s, const char *serial);

// Allocates and fills the pool's transfers; every completed one goes to
// consumer(transfer, user), then back into the pool.
stage_result session_fill(stream_session *s, stream_consumer consumer, void *user);

// "Submitting transfers...", then every transfer in index order. Fails only
// when none was taken (channel A held by another program, say); fewer than
// filled is fault_partial_pool (code: the refusal).
stage_result session_submit(stream_session *s);

// One line on standard error when the library took only `submitted` of the
// `asked` transfers: for LIBUSB_ERROR_NO_MEM the kernel's usbfs memory limit
// (its value as /sys/module/usbcore/parameters/usbfs_memory_mb gives it),
// for any other refusal its error name (session/partial_pool.cpp).
void tell_partial_pool(int submitted, int asked, int refusal);

// True when the receiver took a tuning command whole: the libusb result is 0
// and all its bytes went.
inline bool tuning_taken(int result, int sent) { return result == 0 && sent == tune_command_bytes; }
// One line on standard error for a tuning command to asked_hz that was not
// taken (`result` and `sent` as session_tune or send_tuning gave them): for
// LIBUSB_ERROR_NO_MEM the kernel's usbfs memory limit, else the error name
// and the bytes sent; then the frequency the receiver stays at, *stays_hz,
// or, null, that it keeps the tuning it had (no command was taken before).
void tell_tuning_refused(double asked_hz, int result, int sent, const double *stays_hz);

// The library's events for at most wait_us (completions run inside, the
// consumer with them): the libusb result. May run on another thread than the
// one that made the session, one thread at a time.
int session_service(stream_session *s, long wait_us);
// The wait the programs' loops give session_service: a key, a stop signal or
// a module's stop is answered within it.
inline constexpr long loop_wait_us = 100000;

// Every submitted transfer has left the pool (the receiver unplugged, say):
// nothing will ever arrive again.
bool session_gone(const stream_session *s);

// Stops the stream and keeps the session: every transfer in flight
// cancelled and waited for, the pool kept filled and channel A open, so that
// session_submit starts the stream again (a module's deactivation). Called
// after the thread that services the events has stopped. False when a
// transfer did not come back in time.
bool session_halt(stream_session *s);

// The tuning command for freq on channel A: the libusb result, the bytes
// moved in *sent (may be null). Completions may run inside it. The one way a
// front end tunes (the display program's key handler keeps its tuning
// record's command, set_freq, which sends the same bytes).
int session_tune(stream_session *s, double freq, int *sent);

// Undoes what the stages did: every transfer in flight cancelled and waited
// for, the transfers freed, interface 0 released, the handle closed, the
// context ended, the data block unmapped. Called after the thread that
// services the events has stopped. True when every transfer came back in
// time (a transfer that did not is left to the library, not freed).
bool session_end(stream_session *s);

// --- stop signals ----------------------------------------------------------------------

// Ctrl-C (SIGINT) and SIGTERM: catch_stop_signals installs handlers that only
// note the signal; stop_signalled tells a loop that one arrived, so that it
// ends the run as a quit key does.
void catch_stop_signals();
bool stop_signalled();

// --- first-run hints -------------------------------------------------------------------

// What to check when the bridge cannot be opened, and when the receiver
// sends nothing after the pool was submitted.
extern const char *const no_bridge_hint;
extern const char *const no_sample_hint;
extern const char *const no_sample_text;  // in the first panel's area
inline constexpr double no_sample_seconds = 3.0;
