// SPDX-License-Identifier: MIT
// A file written behind the USB path: a bounded ring in memory that the
// stream fills without ever waiting, and one writer thread that empties it
// into the file in pieces of whole records. What cannot be written is
// counted to the byte, and the file always ends after a whole record.
//
// Each writer of virazodi-link (the raw capture, and any other recording
// made from the same stream) owns one ring_writer:
//
//   static ring_writer w;
//   ring_open(w, fd, "run.vzc", size, record_size)   // before the memory lock
//   ring_start(w)                                    // with the stream
//   ring_put(w, a, na, b, nb)                        // a record, from the USB path
//   ring_failed(w)                                   // the loop ends the run on it
//   ring_totals t = ring_close(w)                    // drains, reports, closes
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

// The length of the record that begins with `head` (ring_writer::head_bytes
// bytes of it), head included.
using record_size_fn = size_t (*)(const unsigned char *head);

// How a writing ended.
enum class ring_end {
  open,     // still writing, or emptied at the close: every byte put is in the file
  failed,   // a write failed (a full disk, a reader that went away): `error` says how
  stalled,  // at the close, no byte left for ring_stall_s: the rest was given up
};

// At the close, how long the writing may move nothing before the rest is
// given up (a reader behind a pipe that stopped taking).
inline constexpr double ring_stall_s = 2.0;
// The most one write() takes from the ring: progress shows, and a stalled
// reader is told apart from a slow one, within a piece.
inline constexpr size_t ring_piece = size_t(1) << 20;

struct ring_writer {
  // Set by ring_open.
  unsigned char *data = nullptr;
  size_t size = 0;  // a power of two
  int fd = -1;
  const char *name = "";  // in the messages: "Capture NAME: ..."
  record_size_fn record_size = nullptr;
  int head_bytes = 0;       // bytes record_size reads
  size_t fixed_record = 0;  // without record_size: every record has this size
  int kind = 0;             // the file's kind, for the way it is written
  int saved_flags = -1;     // the descriptor's flags, restored at the close
  // Producer (the USB path) and writer thread.
  std::atomic<uint64_t> head{0};  // bytes put, only the producer writes it
  std::atomic<uint64_t> tail{0};  // bytes that reached the file, only the writer writes it
  std::atomic<bool> closing{false};
  std::atomic<bool> finished{false};
  std::atomic<int> end{int(ring_end::open)};
  std::atomic<int> error{0};  // errno of the failed write
  uint64_t left_out = 0;      // bytes of records that did not fit in the ring (producer's)
  std::thread thread;
};

struct ring_totals {
  uint64_t written = 0;    // ring bytes in the file (what came before ring_open not included)
  uint64_t unwritten = 0;  // bytes put or left out that are not in the file
  ring_end end = ring_end::open;
  int error = 0;  // errno when end is failed
};

// Takes the open descriptor `fd` (closed by ring_close) and maps a ring of
// `size` bytes (a power of two), touched at once so that no page fault lands
// on the USB path. Records are measured by `record_size` over their first
// `head_bytes` bytes, or, when it is null, are all `fixed_record` bytes.
// False, with a line on standard error, when there is no memory.
bool ring_open(ring_writer &w, int fd, const char *name, size_t size, record_size_fn record_size,
               int head_bytes, size_t fixed_record = 0);
// The writer thread starts at normal priority, with SIGINT and SIGTERM left
// to the main thread.
void ring_start(ring_writer &w);

// The two pieces of ring_open and ring_start that a writer with a ring of
// its own layout (the SigMF recording's frame slots) is built of too:
// `size` bytes of anonymous memory, touched at once so that no page fault
// lands on the USB path (null, with "WHAT: error" on standard error, when
// there is no memory), and a thread running body(arg), started with SIGINT
// and SIGTERM blocked so that they always reach the main thread.
unsigned char *ring_map(size_t size, const char *what);
std::thread ring_thread(void (*body)(void *), void *arg);
// One record of two pieces, whole or not at all; never waits. False when it
// did not fit (it is then counted as not written).
bool ring_put(ring_writer &w, const unsigned char *a, size_t na, const unsigned char *b, size_t nb);
// The writing failed for good: nothing more will reach the file.
bool ring_failed(const ring_writer &w);
// Waits for the ring to empty as long as bytes leave it, closes the file,
// and reports on standard error: the failed write, a writing given up, the
// bytes not written.
ring_totals ring_close(ring_writer &w);
