// SPDX-License-Identifier: MIT
// The capture file of virazodi-link: the raw stream, transfer by transfer,
// through a bounded ring that one writer thread empties into the file. The
// USB path only copies into the ring; it never waits for the disk. A record
// that does not fit is left out whole and counted, so the file stays
// readable, and the count is reported at the end.
#include "app/link.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

static_assert((capture_ring_size & (capture_ring_size - 1)) == 0, "the ring's size is a power of two");

// While the ring holds less than this, the writer waits a little for more:
// fewer, larger writes.
constexpr uint64_t writer_batch = 64 * 1024;
constexpr long writer_nap_ns = 2000000;
// At the end, how long the ring may go without a byte leaving it before the
// rest is given up for lost (a reader behind -w - that stopped reading).
constexpr double drain_patience_s = 2.0;
constexpr long drain_poll_ns = 20000000;

// One producer (the USB path on the main thread), one consumer (the
// writer). `head` and `tail` only grow; their difference is what waits.
struct capture_ring {
  unsigned char *data = nullptr;
  std::atomic<uint64_t> head{0};  // written by the producer
  std::atomic<uint64_t> tail{0};  // written by the writer
  std::atomic<bool> closing{false};
  std::atomic<int> error{0};  // errno of a failed write; the writer stops at it
  std::atomic<bool> finished{false};
  uint64_t unwritten = 0;  // producer's count of records left out
  int fd = -1;
  const char *path = "";
};

capture_ring ring;

void copy_in(uint64_t at, const unsigned char *bytes, size_t n) {
  if (n == 0) return;
  const size_t i = size_t(at & (capture_ring_size - 1));
  const size_t first = std::min(n, capture_ring_size - i);
  memcpy(ring.data + i, bytes, first);
  memcpy(ring.data, bytes + first, n - first);
}

// Both pieces or neither: a record is in the ring whole or not at all.
bool put(const unsigned char *a, size_t na, const unsigned char *b, size_t nb) {
  const uint64_t head = ring.head.load(std::memory_order_relaxed);
  const uint64_t tail = ring.tail.load(std::memory_order_acquire);
  if (capture_ring_size - (head - tail) < na + nb) return false;
  copy_in(head, a, na);
  copy_in(head + na, b, nb);
  ring.head.store(head + na + nb, std::memory_order_release);
  return true;
}

void write_ring() {
  // Below the USB path, never beside it: when the main thread runs at
  // real-time priority, the writer stays at the normal one and only ever
  // takes what time the stream leaves.
  sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  uint64_t tail = ring.tail.load(std::memory_order_relaxed);
  for (;;) {
    const bool closing = ring.closing.load(std::memory_order_acquire);
    const uint64_t head = ring.head.load(std::memory_order_acquire);
    if (head == tail && closing) return;
    if (head - tail < writer_batch && !closing) {
      timespec nap{0, writer_nap_ns};
      nanosleep(&nap, nullptr);
      if (head == tail) continue;
    }
    const size_t at = size_t(tail & (capture_ring_size - 1));
    const size_t n = size_t(std::min<uint64_t>(head - tail, capture_ring_size - at));
    const ssize_t w = write(ring.fd, ring.data + at, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A full disk, a closed pipe: nothing more reaches the file. What
      // waits, and what comes, is counted as not written.
      ring.error.store(w < 0 ? errno : EIO, std::memory_order_release);
      return;
    }
    tail += uint64_t(w);
    ring.tail.store(tail, std::memory_order_release);
  }
}

void writer() {
  write_ring();
  ring.finished.store(true, std::memory_order_release);
}

std::thread &writer_thread() {
  static std::thread t;
  return t;
}

void put_le16(unsigned char *p, uint16_t v) {
  p[0] = uint8_t(v & 0xFF);
  p[1] = uint8_t(v >> 8);
}

}  // namespace

void capture_header(unsigned char header[capture_header_size], uint32_t sample_rate) {
  memcpy(header, capture_magic, sizeof capture_magic);
  put_le16(header + 8, capture_version);
  put_le16(header + 10, capture_header_size);
  for (int i = 0; i < 4; i++) header[12 + i] = uint8_t(sample_rate >> (8 * i));
}

bool capture_open(const char *path, uint32_t sample_rate) {
  ring.path = path;
  // A reader that goes away (-w - | head) is a failed write to report, not
  // a signal that ends the run.
  signal(SIGPIPE, SIG_IGN);
  if (strcmp(path, "-") == 0) {
    // The stream takes standard output; the console lines, printed to
    // stdout as ever, go to standard error from here on.
    ring.fd = dup(STDOUT_FILENO);
    if (ring.fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      perror("Capture to standard output");
      return false;
    }
    ring.path = "standard output";
  } else {
    ring.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (ring.fd < 0) {
      fprintf(stderr, "Capture file %s: %s\n", path, strerror(errno));
      return false;
    }
  }
  // Touched now, so that no page fault lands on the USB path (and the
  // memory lock that follows holds it, where it is allowed).
  void *mapped = mmap(nullptr, capture_ring_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    perror("Capture buffer");
    return false;
  }
  ring.data = static_cast<unsigned char *>(mapped);
  memset(ring.data, 0, capture_ring_size);
  // The header at once: from here on the file is a capture, if one without
  // records when the run stops before its stream.
  unsigned char header[capture_header_size];
  capture_header(header, sample_rate);
  if (write(ring.fd, header, sizeof header) != ssize_t(sizeof header)) {
    fprintf(stderr, "Capture %s: %s\n", ring.path, strerror(errno));
    return false;
  }
  return true;
}

void capture_start() {
  // The writer is born with SIGINT and SIGTERM blocked, so that they always
  // reach the main thread and cut its wait short.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  writer_thread() = std::thread(writer);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void capture_record(const unsigned char *bytes, int length) {
  if (length <= 0 || length > 0xFFFF) return;
  unsigned char head[capture_record_head];
  put_le16(head, uint16_t(length));
  if (!put(head, sizeof head, bytes, size_t(length))) ring.unwritten += sizeof head + size_t(length);
}

capture_totals capture_close() {
  capture_totals t;
  ring.closing.store(true, std::memory_order_release);
  // The writer empties the ring, however long a slow disk takes, as long as
  // bytes leave it; a writer stuck in a write that never returns is left
  // behind, and what it still holds counts as not written.
  bool stuck = false;
  if (writer_thread().joinable()) {
    uint64_t seen = ring.tail.load(std::memory_order_acquire);
    double still = 0;
    while (!ring.finished.load(std::memory_order_acquire) && !stuck) {
      timespec nap{0, drain_poll_ns};
      nanosleep(&nap, nullptr);
      const uint64_t now = ring.tail.load(std::memory_order_acquire);
      still = now == seen ? still + double(drain_poll_ns) * 1e-9 : 0;
      seen = now;
      stuck = still >= drain_patience_s;
    }
    if (stuck)
      writer_thread().detach();
    else
      writer_thread().join();
  }
  t.error = ring.error.load(std::memory_order_acquire);
  const uint64_t tail = ring.tail.load(std::memory_order_acquire);
  t.written = capture_header_size + tail;
  t.unwritten = ring.unwritten + (ring.head.load(std::memory_order_relaxed) - tail);
  if (t.error != 0) fprintf(stderr, "Capture %s: %s\n", ring.path, strerror(t.error));
  if (stuck)
    fprintf(stderr, "Capture %s: the writing stopped for %.0f s; the rest is given up\n", ring.path,
            drain_patience_s);
  if (!stuck && close(ring.fd) != 0 && t.error == 0) {
    t.error = errno;
    fprintf(stderr, "Capture %s: %s\n", ring.path, strerror(t.error));
  }
  if (t.unwritten > 0)
    fprintf(stderr, "Capture %s: %llu bytes not written%s\n", ring.path,
            static_cast<unsigned long long>(t.unwritten),
            t.error != 0 || stuck ? "" : ": the disk did not keep up");
  return t;
}
