// SPDX-License-Identifier: MIT
// The SigMF writer of virazodi-link: whole frames from the USB path go into a
// bounded ring of frame slots that one writer thread empties, channel by
// channel, into the four data files, hashing what reaches each. The USB path
// only copies a frame into the ring; it never waits for the disk. A frame
// that does not fit is left out and counted, and the next frame written
// begins a capture segment that says so. At the end the meta files and the
// collection are written with what reached each data file; their room on the
// disk was set aside when they were created.
#include "recording/sigmf.h"

#include "recording/ring_writer.h"
#include "recording/sha512.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

// A slot: the frame's place in the receiver's stream, what is missing before
// it, and its 4099 words.
struct slot_head {
  uint64_t frame;
  uint64_t lost, incomplete, unwritten;
};
constexpr size_t slot_words = (sigmf_frame_words + 3) / 4 * 4;
constexpr size_t slot_bytes = sizeof(slot_head) + slot_words * sizeof(uint16_t);
constexpr uint64_t slot_count = sigmf_ring_size / slot_bytes;

// The writer takes up to this many frames at a time: 256 KiB a data file.
constexpr uint64_t batch_frames = 128;
// While fewer wait, it waits a little for more.
constexpr uint64_t writer_batch = 16;
constexpr long writer_nap_ns = 2000000;
// At the end, how long the writing may make no progress before the rest is
// given up for lost.
constexpr double drain_patience_s = 2.0;
constexpr long drain_poll_ns = 20000000;
// Set aside for each meta file (about 3000 gaps) and the collection.
constexpr size_t meta_room = size_t(1) << 20;
constexpr size_t collection_room = size_t(64) << 10;

struct sigmf_writer {
  bool open = false;
  bool started = false;  // the writer thread runs
  sigmf_settings settings;
  std::string base;
  int data_fd[sigmf_channels] = {-1, -1, -1, -1};
  int meta_fd[sigmf_channels] = {-1, -1, -1, -1};
  int collection_fd = -1;
  unsigned char *ring = nullptr;
  unsigned char *batch[sigmf_channels] = {};
  std::atomic<uint64_t> head{0};  // slots, written by the producer
  std::atomic<uint64_t> tail{0};  // slots, written by the writer
  std::atomic<bool> closing{false};
  std::atomic<bool> finished{false};
  std::atomic<int> error{0};
  // The producer's.
  sigmf_sequence sequence;
  uint64_t offered = 0;  // complete frames offered to the recording
  double first_time = -1;
  // The writer's; read after it ended.
  std::vector<sigmf_segment> segments;
  uint64_t frames_in[sigmf_channels] = {};
  bool failed[sigmf_channels] = {};
  sha512_state hash[sigmf_channels];
  uint64_t frames_taken = 0;  // slots taken from the ring, the sample index of the next
};

sigmf_writer W;

std::thread &writer_thread() {
  static std::thread t;
  return t;
}

unsigned char *slot_at(uint64_t n) { return W.ring + size_t(n % slot_count) * slot_bytes; }

std::string file_name(int channel, const char *suffix) {
  return channel < 0 ? W.base + suffix : sigmf_stream_name(W.base, channel) + suffix;
}

// Writes all of it, through short writes; false with errno set.
bool write_all(int fd, const unsigned char *p, size_t n, size_t *done) {
  *done = 0;
  while (*done < n) {
    const ssize_t w = write(fd, p + *done, n - *done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    *done += size_t(w);
  }
  return true;
}

// One batch of frames from the ring into the data files. A file whose write
// fails is cut back to its last whole frame and gets nothing more. False
// once no file takes anything.
bool write_batch(uint64_t first, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    const unsigned char *s = slot_at(first + i);
    slot_head h;
    memcpy(&h, s, sizeof h);
    if (W.frames_taken == 0 || h.lost + h.incomplete + h.unwritten > 0) {
      sigmf_segment g;
      g.sample_start = W.frames_taken * sigmf_frame_samples;
      g.global_index = h.frame * sigmf_frame_samples;
      g.lost = h.lost;
      g.incomplete = h.incomplete;
      g.unwritten = h.unwritten;
      W.segments.push_back(g);
    }
    W.frames_taken++;
    const uint16_t *words = reinterpret_cast<const uint16_t *>(s + sizeof h);
    for (int c = 0; c < sigmf_channels; c++)
      sigmf_channel_samples(words, c, W.batch[c] + size_t(i) * sigmf_channel_bytes);
  }
  bool any = false;
  for (int c = 0; c < sigmf_channels; c++) {
    if (W.failed[c]) continue;
    size_t done = 0;
    const bool ok = write_all(W.data_fd[c], W.batch[c], size_t(n) * sigmf_channel_bytes, &done);
    const uint64_t whole = done / sigmf_channel_bytes;
    sha512_update(W.hash[c], W.batch[c], size_t(whole) * sigmf_channel_bytes);
    W.frames_in[c] += whole;
    if (ok) {
      any = true;
      continue;
    }
    // The file ends on a whole frame, so that it holds whole samples and its
    // hash is the one the meta file gives (a device such as /dev/full cannot
    // be cut, and holds nothing anyway). Nothing more goes into it; the
    // other channels go on as long as their files take them.
    const int e = errno;
    if (done % sigmf_channel_bytes != 0)
      (void)!ftruncate(W.data_fd[c], off_t(W.frames_in[c] * sigmf_channel_bytes));
    W.failed[c] = true;
    fprintf(stderr, "SigMF recording %s: %s\n", file_name(c, ".sigmf-data").c_str(), strerror(e));
    W.error.store(e, std::memory_order_release);
  }
  return any;
}

void write_ring() {
  // Below the USB path, never beside it: at the normal priority, whatever
  // the main thread runs at.
  sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  uint64_t tail = W.tail.load(std::memory_order_relaxed);
  for (;;) {
    const bool closing = W.closing.load(std::memory_order_acquire);
    const uint64_t head = W.head.load(std::memory_order_acquire);
    if (head == tail && closing) return;
    if (head - tail < writer_batch && !closing) {
      timespec nap{0, writer_nap_ns};
      nanosleep(&nap, nullptr);
      if (head == tail) continue;
    }
    const uint64_t n = std::min(head - tail, batch_frames);
    if (!write_batch(tail, n)) return;
    tail += n;
    W.tail.store(tail, std::memory_order_release);
  }
}

void writer() {
  write_ring();
  W.finished.store(true, std::memory_order_release);
}

// Creates a file for writing; one line on standard error when it cannot.
int create(const std::string &path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fprintf(stderr, "SigMF recording %s: %s\n", path.c_str(), strerror(errno));
  return fd;
}

// The file's first text, then blanks up to `room` bytes: until the end of the
// run the file is valid JSON (a run that is killed leaves it so), and its
// final text has its place on the disk also when the data have filled it.
bool set_aside(int fd, const std::string &text, size_t room) {
  static const std::string blanks(64 << 10, ' ');
  size_t done = 0;
  if (!write_all(fd, reinterpret_cast<const unsigned char *>(text.data()), text.size(), &done)) return false;
  for (size_t at = text.size(); at < room; at += blanks.size())
    if (!write_all(fd, reinterpret_cast<const unsigned char *>(blanks.data()),
                   std::min(blanks.size(), room - at), &done))
      return false;
  return true;
}

// The final text from the start of the file, which is then cut to it.
bool rewrite(int fd, const std::string &text) {
  size_t done = 0;
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  if (!write_all(fd, reinterpret_cast<const unsigned char *>(text.data()), text.size(), &done)) return false;
  return ftruncate(fd, off_t(text.size())) == 0;
}

// A run that stops before its stream (no receiver) still leaves a whole
// recording, of no samples.
void close_at_exit() {
  if (W.open && !W.started) sigmf_close();
}

double realtime_s() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

bool sigmf_open(const char *base, const sigmf_settings &settings) {
  W.settings = settings;
  W.base = base;
  W.segments.reserve(1024);
  for (int c = 0; c < sigmf_channels; c++) sha512_init(W.hash[c]);
  // The first file tells whether BASE's directory is there and writable.
  for (int c = 0; c < sigmf_channels; c++)
    if ((W.data_fd[c] = create(file_name(c, ".sigmf-data"))) < 0) return false;
  for (int c = 0; c < sigmf_channels; c++) {
    const std::string path = file_name(c, ".sigmf-meta");
    if ((W.meta_fd[c] = create(path)) < 0) return false;
    const std::vector<sigmf_segment> none;
    if (!set_aside(W.meta_fd[c], sigmf_meta_text(settings.recording, c, 0, nullptr, none), meta_room)) {
      fprintf(stderr, "SigMF recording %s: %s\n", path.c_str(), strerror(errno));
      return false;
    }
  }
  const std::string collection = file_name(-1, ".sigmf-collection");
  if ((W.collection_fd = create(collection)) < 0) return false;
  if (!set_aside(W.collection_fd, "{\"collection\": {\"core:version\": \"1.2.5\"}}\n", collection_room)) {
    fprintf(stderr, "SigMF recording %s: %s\n", collection.c_str(), strerror(errno));
    return false;
  }
  // Touched now, so that no page fault lands on the USB path (and the memory
  // lock that follows holds it, where it is allowed).
  if ((W.ring = ring_map(sigmf_ring_size, "SigMF buffer")) == nullptr) return false;
  for (int c = 0; c < sigmf_channels; c++) {
    static unsigned char buffers[sigmf_channels][batch_frames * sigmf_channel_bytes];
    W.batch[c] = buffers[c];
  }
  W.open = true;
  static bool hooked = false;
  if (!hooked) hooked = atexit(close_at_exit) == 0;
  return true;
}

void sigmf_start() {
  if (!W.open) return;
  writer_thread() = ring_thread([](void *) { writer(); }, nullptr);
  W.started = true;
}

void sigmf_frame(const uint16_t *words, unsigned words_count, int lost) {
  if (!W.open) return;
  sigmf_sequence &q = W.sequence;
  // The first sample was taken a frame's length before its frame was whole.
  if (W.first_time < 0)
    W.first_time = realtime_s() - double(sigmf_frame_samples) / W.settings.recording.sample_rate;
  const uint64_t frame = sigmf_sequence_frame(q, lost);
  if (words_count < sigmf_frame_words) {
    q.incomplete++;
    return;
  }
  W.offered++;
  const uint64_t head = W.head.load(std::memory_order_relaxed);
  if (head - W.tail.load(std::memory_order_acquire) >= slot_count) {
    // Converting, the reader waits for the writer, as long as it writes.
    while (W.settings.wait_when_full && !W.finished.load(std::memory_order_acquire) &&
           head - W.tail.load(std::memory_order_acquire) >= slot_count) {
      timespec nap{0, writer_nap_ns};
      nanosleep(&nap, nullptr);
    }
    if (head - W.tail.load(std::memory_order_acquire) >= slot_count) {
      q.unwritten++;
      return;
    }
  }
  unsigned char *s = slot_at(head);
  const slot_head h{frame, q.lost, q.incomplete, q.unwritten};
  memcpy(s, &h, sizeof h);
  memcpy(s + sizeof h, words, sigmf_frame_words * sizeof(uint16_t));
  q.lost = q.incomplete = q.unwritten = 0;
  W.head.store(head + 1, std::memory_order_release);
}

bool sigmf_failed() { return W.open && W.error.load(std::memory_order_acquire) != 0; }

sigmf_totals sigmf_close() {
  sigmf_totals t;
  if (!W.open) return t;
  W.closing.store(true, std::memory_order_release);
  bool stuck = false;
  if (writer_thread().joinable()) {
    uint64_t seen = W.tail.load(std::memory_order_acquire);
    double still = 0;
    while (!W.finished.load(std::memory_order_acquire) && !stuck) {
      timespec nap{0, drain_poll_ns};
      nanosleep(&nap, nullptr);
      const uint64_t now = W.tail.load(std::memory_order_acquire);
      still = now == seen ? still + double(drain_poll_ns) * 1e-9 : 0;
      seen = now;
      stuck = still >= drain_patience_s;
    }
    if (stuck)
      writer_thread().detach();
    else
      writer_thread().join();
  }
  t.error = W.error.load(std::memory_order_acquire);
  if (stuck) {
    fprintf(stderr, "SigMF recording %s: the writing stopped for %.0f s; the rest is given up\n",
            W.base.c_str(), drain_patience_s);
    // The writer still owns its counts: nothing of them is safe to read.
    t.unwritten = W.offered * sigmf_channels * sigmf_channel_bytes;
    return t;
  }
  uint64_t in_files = 0;
  t.frames = W.frames_in[0];
  for (int c = 0; c < sigmf_channels; c++) {
    in_files += W.frames_in[c];
    t.frames = std::min(t.frames, W.frames_in[c]);
    if (close(W.data_fd[c]) != 0 && t.error == 0) {
      t.error = errno;
      fprintf(stderr, "SigMF recording %s: %s\n", file_name(c, ".sigmf-data").c_str(), strerror(t.error));
    }
  }
  t.unwritten = (W.offered * sigmf_channels - in_files) * sigmf_channel_bytes;
  t.segments = W.segments.size();

  sigmf_recording r = W.settings.recording;
  // The time of the first sample written, a whole number of frames after
  // the first frame seen; a conversion counts back from the stream's end.
  const double frame_s = double(sigmf_frame_samples) / r.sample_rate;
  const uint64_t first_frame = W.segments.empty() ? 0 : W.segments[0].global_index / sigmf_frame_samples;
  const double first_written = double(first_frame);
  if (r.datetime.empty() && W.settings.end_time >= 0 && W.sequence.started)
    r.datetime =
        sigmf_datetime(W.settings.end_time - double(W.sequence.next) * frame_s + first_written * frame_s);
  else if (r.datetime.empty() && W.first_time >= 0)
    r.datetime = sigmf_datetime(W.first_time + first_written * frame_s);
  char meta_hash[sigmf_channels][129];
  const char *meta_hashes[sigmf_channels];
  t.metadata = true;
  for (int c = 0; c < sigmf_channels; c++) {
    char data_hash[129];
    sha512_hex(W.hash[c], data_hash);
    const std::string text =
        sigmf_meta_text(r, c, W.frames_in[c] * sigmf_frame_samples, data_hash, W.segments);
    sha512_state h;
    sha512_init(h);
    sha512_update(h, text.data(), text.size());
    sha512_hex(h, meta_hash[c]);
    meta_hashes[c] = meta_hash[c];
    if (!rewrite(W.meta_fd[c], text) || close(W.meta_fd[c]) != 0) {
      fprintf(stderr, "SigMF recording %s: %s\n", file_name(c, ".sigmf-meta").c_str(), strerror(errno));
      t.metadata = false;
    }
  }
  if (!rewrite(W.collection_fd, sigmf_collection_text(r, meta_hashes)) || close(W.collection_fd) != 0) {
    fprintf(stderr, "SigMF recording %s: %s\n", file_name(-1, ".sigmf-collection").c_str(), strerror(errno));
    t.metadata = false;
  }
  if (t.unwritten > 0)
    fprintf(stderr, "SigMF recording %s: %llu bytes of samples not written%s\n", W.base.c_str(),
            static_cast<unsigned long long>(t.unwritten), t.error != 0 ? "" : ": the disk did not keep up");
  W.open = false;
  return t;
}
