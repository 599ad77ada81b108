// SPDX-License-Identifier: MIT
// The ring writer: one producer (the USB path) copies records into a bounded
// ring, one thread writes them out in pieces of whole records. A pipe or a
// socket is written without blocking, so that every byte that left is
// counted when it leaves and a reader that stops is seen at once; a regular
// file is written a piece at a time and cut back to a record boundary when
// it cannot take a piece whole.
#include "recording/ring_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// While the ring holds less than this, the writer waits a little for more:
// fewer, larger writes.
constexpr uint64_t writer_batch = 64 * 1024;
constexpr long writer_nap_ns = 2000000;
// How long a writer that cannot write waits for the file to take more.
constexpr int writer_poll_ms = 100;
// The close watches a writer that may block in a write this often.
constexpr long close_poll_ns = 20000000;

enum file_kind { kind_regular, kind_pipe, kind_socket, kind_other };

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void nap(long ns) {
  timespec t{0, ns};
  nanosleep(&t, nullptr);
}

bool blocking(const ring_writer &w) { return w.kind == kind_regular || w.kind == kind_other; }

size_t record_at(const ring_writer &w, uint64_t at) {
  if (w.record_size == nullptr) return std::max<size_t>(1, w.fixed_record);
  unsigned char head[8];
  for (int i = 0; i < w.head_bytes; i++) head[i] = w.data[size_t(at + uint64_t(i)) & (w.size - 1)];
  return std::max<size_t>(1, w.record_size(head));
}

// What a pipe takes whole. An empty one has all its room free, and takes a
// write up to its size; one that still holds bytes is written PIPE_BUF bytes
// at a time, which it takes whole or not at all. So a reader that stops
// never leaves a record cut in two in the pipe.
size_t pipe_room(int fd) {
  const int size = fcntl(fd, F_GETPIPE_SZ);
  int queued = 0;
  if (size <= 0 || ioctl(fd, FIONREAD, &queued) != 0) return PIPE_BUF;
  return queued == 0 ? size_t(size) : PIPE_BUF;
}

// Bytes [from, from + n) of the ring, across its end when they wrap.
ssize_t write_span(const ring_writer &w, uint64_t from, size_t n) {
  const size_t at = size_t(from & (w.size - 1));
  const size_t first = std::min(n, w.size - at);
  iovec parts[2] = {{w.data + at, first}, {w.data, n - first}};
  return writev(w.fd, parts, n > first ? 2 : 1);
}

void copy_in(ring_writer &w, uint64_t at, const unsigned char *bytes, size_t n) {
  if (n == 0) return;
  const size_t i = size_t(at & (w.size - 1));
  const size_t first = std::min(n, w.size - i);
  memcpy(w.data + i, bytes, first);
  memcpy(w.data, bytes + first, n - first);
}

void write_ring(ring_writer &w) {
  uint64_t tail = 0;
  // The record that holds tail, measured while its bytes are still the
  // writer's: [rec_begin, rec_end), or rec_end == tail at a boundary.
  uint64_t rec_begin = 0, rec_end = 0;
  double moved_at = now_s(), closing_at = -1;
  for (;;) {
    const bool closing = w.closing.load(std::memory_order_acquire);
    uint64_t head = w.head.load(std::memory_order_acquire);
    if (closing && closing_at < 0) closing_at = now_s();
    if (head == tail && closing) return;
    if (head - tail < writer_batch && !closing) {
      nap(writer_nap_ns);
      head = w.head.load(std::memory_order_acquire);
      if (head == tail) continue;
    }
    // Whole records from tail: the rest of the one that holds it, then as
    // many as the piece (and a pipe's room) takes. Records are put whole, so
    // every boundary found is at or before head.
    const bool at_boundary = rec_end == tail;
    uint64_t end = at_boundary ? tail + record_at(w, tail) : rec_end;
    size_t budget = ring_piece;
    if (w.kind == kind_pipe) budget = std::min(budget, pipe_room(w.fd));
    while (end < head) {
      const uint64_t next = end + record_at(w, end);
      if (next - tail > budget) break;
      end = next;
    }
    const ssize_t n = write_span(w, tail, size_t(end - tail));
    if (n > 0) {
      // The new tail's record first: once tail is published, the producer
      // may fill what lies before it.
      const uint64_t to = tail + uint64_t(n);
      uint64_t b = at_boundary ? tail : rec_begin;
      uint64_t e = at_boundary ? tail + record_at(w, tail) : rec_end;
      while (e <= to) {
        b = e;
        if (b == to) break;
        e = b + record_at(w, b);
      }
      rec_begin = b;
      rec_end = b == to ? to : e;
      tail = to;
      w.tail.store(tail, std::memory_order_release);
      moved_at = now_s();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The reader has not taken enough yet. At the close, a reader that
      // takes nothing for ring_stall_s is given up on.
      if (closing && now_s() - std::max(closing_at, moved_at) >= ring_stall_s) {
        w.end.store(int(ring_end::stalled), std::memory_order_release);
        return;
      }
      pollfd p{w.fd, POLLOUT, 0};
      poll(&p, 1, writer_poll_ms);
      continue;
    }
    // A full disk, a closed pipe: nothing more reaches the file. A regular
    // file that took part of a record loses that part again.
    const int error = n < 0 ? errno : EIO;
    if (w.kind == kind_regular && rec_end != tail) {
      const off_t at = lseek(w.fd, 0, SEEK_CUR);
      if (at >= off_t(tail - rec_begin) && ftruncate(w.fd, at - off_t(tail - rec_begin)) == 0) {
        tail = rec_begin;
        w.tail.store(tail, std::memory_order_release);
      }
    }
    w.error.store(error, std::memory_order_release);
    w.end.store(int(ring_end::failed), std::memory_order_release);
    return;
  }
}

void writer(ring_writer *w) {
  // Below the USB path, never beside it: when the main thread runs at
  // real-time priority, the writer stays at the normal one and only ever
  // takes what time the stream leaves.
  sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  write_ring(*w);
  w->finished.store(true, std::memory_order_release);
}

}  // namespace

bool ring_open(ring_writer &w, int fd, const char *name, size_t size, record_size_fn record_size,
               int head_bytes, size_t fixed_record) {
  w.fd = fd;
  w.name = name;
  w.size = size;
  w.record_size = record_size;
  w.head_bytes = std::clamp(head_bytes, 0, 8);
  w.fixed_record = fixed_record;
  struct stat st {};
  w.kind = fstat(fd, &st) != 0    ? kind_other
           : S_ISREG(st.st_mode)  ? kind_regular
           : S_ISFIFO(st.st_mode) ? kind_pipe
           : S_ISSOCK(st.st_mode) ? kind_socket
                                  : kind_other;
  if (!blocking(w)) {
    w.saved_flags = fcntl(fd, F_GETFL);
    if (w.saved_flags < 0 || fcntl(fd, F_SETFL, w.saved_flags | O_NONBLOCK) != 0) w.kind = kind_other;
  }
  w.data = ring_map(size, "Capture buffer");
  return w.data != nullptr;
}

unsigned char *ring_map(size_t size, const char *what) {
  void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    perror(what);
    return nullptr;
  }
  memset(mapped, 0, size);
  return static_cast<unsigned char *>(mapped);
}

std::thread ring_thread(void (*body)(void *), void *arg) {
  // Born with SIGINT, SIGTERM and SIGHUP blocked, so that they always reach the main
  // thread and cut its wait short.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  std::thread t(body, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

void ring_start(ring_writer &w) {
  w.thread = ring_thread([](void *p) { writer(static_cast<ring_writer *>(p)); }, &w);
}

bool ring_put(ring_writer &w, const unsigned char *a, size_t na, const unsigned char *b, size_t nb) {
  const uint64_t head = w.head.load(std::memory_order_relaxed);
  const uint64_t tail = w.tail.load(std::memory_order_acquire);
  if (w.size - (head - tail) < na + nb) {
    w.left_out += na + nb;
    return false;
  }
  copy_in(w, head, a, na);
  copy_in(w, head + na, b, nb);
  w.head.store(head + na + nb, std::memory_order_release);
  return true;
}

bool ring_failed(const ring_writer &w) {
  return w.end.load(std::memory_order_acquire) == int(ring_end::failed);
}

ring_totals ring_close(ring_writer &w) {
  w.closing.store(true, std::memory_order_release);
  bool left_behind = false;
  if (w.thread.joinable()) {
    // A pipe or a socket never blocks the writer, which gives up by itself.
    // A write to a file may block for good (a hung network file system): it
    // is left behind once the ring has moved nothing for ring_stall_s.
    if (blocking(w)) {
      uint64_t seen = w.tail.load(std::memory_order_acquire);
      double still_since = now_s();
      while (!w.finished.load(std::memory_order_acquire)) {
        nap(close_poll_ns);
        const uint64_t now = w.tail.load(std::memory_order_acquire);
        if (now != seen) still_since = now_s();
        seen = now;
        if (now_s() - still_since >= ring_stall_s) {
          left_behind = true;
          break;
        }
      }
    }
    if (left_behind) {
      w.end.store(int(ring_end::stalled), std::memory_order_release);
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
  ring_totals t;
  t.end = ring_end(w.end.load(std::memory_order_acquire));
  t.error = w.error.load(std::memory_order_acquire);
  t.written = w.tail.load(std::memory_order_acquire);
  t.unwritten = w.left_out + (w.head.load(std::memory_order_relaxed) - t.written);
  if (t.end == ring_end::failed) fprintf(stderr, "Capture %s: %s\n", w.name, strerror(t.error));
  if (t.end == ring_end::stalled)
    fprintf(stderr, "Capture %s: the writing stopped for %.0f s; the rest is given up\n", w.name,
            ring_stall_s);
  if (!left_behind) {
    if (w.saved_flags >= 0) fcntl(w.fd, F_SETFL, w.saved_flags);
    if (close(w.fd) != 0 && t.end == ring_end::open) {
      t.error = errno;
      t.end = ring_end::failed;
      fprintf(stderr, "Capture %s: %s\n", w.name, strerror(t.error));
    }
  }
  if (t.unwritten > 0)
    fprintf(stderr, "Capture %s: %llu bytes not written%s\n", w.name,
            static_cast<unsigned long long>(t.unwritten),
            t.end == ring_end::open ? ": the disk did not keep up" : "");
  return t;
}
