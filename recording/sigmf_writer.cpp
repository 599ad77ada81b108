// SPDX-License-Identifier: MIT
// The SigMF writer of virazodi-link (recording/sigmf_writer.h): whole frames
// from the USB path go into a bounded ring of frame slots that one writer
// thread empties, channel by channel, into the four data files, hashing what
// reaches each. The USB path only puts a frame's samples into the ring, in
// the data files' order; it never waits for the disk. A frame that does not fit is left out and counted, and
// the next frame written begins a capture segment that says so. The meta
// files and the collection say at every moment what the data files hold;
// at the end they are written with what reached each data file.
#include "recording/sigmf_writer.h"

#include "recording/ring_writer.h"
#include "usb/shown.h"

#include <fcntl.h>
#include <libgen.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <system_error>

namespace {

// A slot: the frame's place in the receiver's stream and what is missing
// before it. Its samples lie apart, channel by channel: the ring is the
// slots' heads, then an area of each channel's samples, one piece of 2048
// bytes a slot, so that consecutive slots' samples of one channel are one run
// of bytes as the data file takes them. The USB path makes the samples as it
// puts the frame in; the writer hands each run to the file and the hash where
// it lies. Converting, the reader only copies the frame's words into a third
// part of the ring, and the four threads that write the channels make each
// its own samples there, side by side.
struct slot_head {
  uint64_t frame;
  uint64_t lost, left_out, unwritten;
  uint64_t count_known;
};
constexpr size_t slot_words = (sigmf_frame_words + 7) / 8 * 8;
constexpr size_t samples_bytes = sigmf_channels * sigmf_channel_bytes;
constexpr size_t page_bytes = 4096;

// The writer takes up to this many frames at a time: 256 KiB a data file.
constexpr uint64_t batch_frames = 128;
// While fewer wait, it waits a little for more: at the bus's 3.31 MS/s a
// batch fills in some 20 ms, so that the writer wakes some 50 times a second,
// not 500 (each wake-up costs more than the frames it would find).
constexpr uint64_t writer_batch = 128;
constexpr long writer_nap_ns = 20000000;
// Converting, the reader and the writer wait for each other only briefly:
// each has work as soon as the other has done a little.
constexpr long convert_nap_ns = 50000;
// At the end, how long the writing may make no progress before the rest is
// given up for lost.
constexpr double drain_patience_s = 2.0;
constexpr long drain_poll_ns = 20000000;
// Set aside at first for each meta file and the collection; a meta file's
// room grows before its text could outgrow it.
constexpr size_t meta_room = size_t(1) << 20;
constexpr size_t collection_room = size_t(64) << 10;
// What one more segment can add to a meta file's text, at most, and what is
// kept free beyond (the final fields).
constexpr size_t segment_text_max = 1024;
constexpr size_t text_margin = 4096;
// The meta files are written again at least this often, and at a new segment
// no more often than this.
constexpr int64_t texts_every_ns = 1000000000;
constexpr int64_t texts_soonest_ns = 100000000;

// The slots a ring of `ring_size` bytes holds (of `slot_bytes` each): a whole
// number of batches when it holds one, so that a batch's runs never wrap.
uint64_t slots_in(size_t ring_size, size_t slot_bytes) {
  const uint64_t n = ring_size > page_bytes + slot_bytes ? (ring_size - page_bytes) / slot_bytes : 1;
  return n >= batch_frames ? n / batch_frames * batch_frames : n;
}

slot_head *head_at(sigmf_writer &w, uint64_t n) {
  return reinterpret_cast<slot_head *>(w.ring) + n % w.slots;
}

// Channel c's samples of slot n.
unsigned char *samples_at(sigmf_writer &w, int c, uint64_t n) {
  return w.ring + w.areas + (size_t(c) * w.slots + n % w.slots) * sigmf_channel_bytes;
}

// Converting, the words of slot n's frame.
uint16_t *words_at(sigmf_writer &w, uint64_t n) {
  return reinterpret_cast<uint16_t *>(w.ring + w.words) + size_t(n % w.slots) * slot_words;
}

std::string file_name(const sigmf_writer &w, int k) { return sigmf_file_name(w.base, k); }

int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double realtime_s() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Writes all of it at `offset` (or at the file's position when below 0),
// through short writes; false with errno set.
bool write_all(int fd, const void *data, size_t n, size_t *done, off_t offset = -1) {
  const auto *p = static_cast<const unsigned char *>(data);
  *done = 0;
  while (*done < n) {
    const ssize_t got = offset < 0 ? write(fd, p + *done, n - *done)
                                   : pwrite(fd, p + *done, n - *done, offset + off_t(*done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    *done += size_t(got);
  }
  return true;
}

// The hidden spare beside `path`: ".NAME.next" in its directory.
std::string spare_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + ".next";
}

// The hidden name under which a staged file is made, beside its own.
std::string staged_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + ".new";
}

// Creates a file of the recording: a regular file that exists is refused,
// unless replacing; anything else that exists (a device, a pipe) is written
// as it is. `ours`: a spare of this writer's, made afresh. While staging, a
// regular file is made under its hidden staged name, and `*opened` says
// which name that is; sigmf_publish gives it its own.
int create(sigmf_writer &w, const std::string &path, bool ours, std::string *opened = nullptr) {
  struct stat st {};
  const bool exists = stat(path.c_str(), &st) == 0;
  const bool kept = exists && S_ISREG(st.st_mode) && !(ours || w.settings.replace);
  std::string at = path;
  int flags = O_WRONLY | O_CLOEXEC;
  if (kept) {
    errno = EEXIST;
    flags = -1;
  } else if (w.staging && !ours && (!exists || S_ISREG(st.st_mode))) {
    // A file this writer makes; one left by a killed run is replaced.
    at = staged_of(path);
    flags |= O_CREAT | O_TRUNC;
  } else if (!exists) {
    flags |= O_CREAT | O_EXCL;
  } else if (S_ISREG(st.st_mode)) {
    flags |= O_TRUNC;
  }
  const int fd = flags < 0 ? -1 : open(at.c_str(), flags, 0644);
  if (fd < 0 && errno == EEXIST)
    fprintf(stderr,
            "SigMF recording %s: the file exists; virazodi-link replaces a recording only with --replace\n",
            shown(path).c_str());
  else if (fd < 0)
    fprintf(stderr, "SigMF recording %s: %s\n", shown(path).c_str(), strerror(errno));
  else if (at != path)
    w.staged.push_back({at, path}), w.created.push_back(at);
  else if (!exists)
    w.created.push_back(path);
  if (opened != nullptr) *opened = at;
  return fd;
}

// Room on the disk for `room` bytes of the file, beyond its end, so that its
// texts are written also when the data have filled the disk. A file system
// that cannot set room aside writes without.
bool set_aside(int fd, size_t room) {
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(room)) == 0) return true;
  return errno == EOPNOTSUPP || errno == ENOSYS;
}

bool text_open(sigmf_writer &w, sigmf_text_file &t, const std::string &path, size_t room) {
  t = sigmf_text_file{};
  t.path = path;
  t.spare_path = spare_of(path);
  t.room = room;
  if ((t.fd = create(w, path, false, &t.path)) < 0) return false;
  if ((t.spare_fd = create(w, t.spare_path, true)) < 0) return false;
  if (!set_aside(t.fd, room) || !set_aside(t.spare_fd, room)) {
    fprintf(stderr, "SigMF recording %s: %s\n", shown(path).c_str(), strerror(errno));
    return false;
  }
  return true;
}

// More room, before a text could outgrow it; false when the disk has none.
bool text_room(sigmf_text_file &t, size_t needed) {
  if (needed <= t.room) return true;
  // Half as much again beyond what is needed: few steps, little set aside.
  const size_t room = needed + t.room / 2;
  if (!set_aside(t.fd, room) || (t.spare_fd >= 0 && !set_aside(t.spare_fd, room))) return false;
  t.room = room;
  return true;
}

// The file holds `text` and nothing else, whole at every moment: written
// into the spare, which then takes the file's name. A file system that does
// not exchange names gets the text in place.
bool text_write(sigmf_text_file &t, const std::string &text) {
  size_t done = 0;
  if (!text_room(t, text.size() + text_margin)) return false;
  if (t.exchange) {
    if (!write_all(t.spare_fd, text.data(), text.size(), &done, 0)) return false;
    if (text.size() < t.spare_length && ftruncate(t.spare_fd, off_t(text.size())) != 0) return false;
    if (renameat2(AT_FDCWD, t.spare_path.c_str(), AT_FDCWD, t.path.c_str(), RENAME_EXCHANGE) == 0) {
      std::swap(t.fd, t.spare_fd);
      t.spare_length = t.length;
      t.length = text.size();
      return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    t.exchange = false;
    t.spare_length = text.size();
  }
  if (!write_all(t.fd, text.data(), text.size(), &done, 0)) return false;
  if (text.size() < t.length && ftruncate(t.fd, off_t(text.size())) != 0) return false;
  t.length = text.size();
  return true;
}

// The spare goes; the file stays. False when the file could not be closed.
bool text_close(sigmf_text_file &t) {
  bool ok = true;
  if (t.spare_fd >= 0) {
    close(t.spare_fd);
    unlink(t.spare_path.c_str());
  }
  if (t.fd >= 0) ok = close(t.fd) == 0;
  t.fd = t.spare_fd = -1;
  return ok;
}

// The recording as the files state it: the datetime of the first sample
// written, once it is known.
sigmf_recording recording_now(const sigmf_writer &w, bool closing) {
  sigmf_recording r = w.settings.recording;
  if (!r.datetime.empty() || w.segments.empty()) return r;
  const double frame_s = double(sigmf_frame_samples) / r.sample_rate;
  const uint64_t first_frame = w.segments[0].global_index / sigmf_frame_samples;  // whole frames
  const double first_written = double(first_frame) * frame_s;
  if (w.settings.start_time >= 0) {
    r.datetime = sigmf_datetime(w.settings.start_time + first_written);
  } else if (w.settings.end_time >= 0) {
    // Counted back from the stream's end: known at the end only.
    if (closing)
      r.datetime = sigmf_datetime(w.settings.end_time - double(w.offered_through) * frame_s + first_written);
  } else if (w.first_known.load(std::memory_order_acquire)) {
    r.datetime = sigmf_datetime(w.first_time + first_written);
  }
  return r;
}

// The meta files and the collection as they are now: the samples in each
// data file and the segments they begin, without the data files' hashes
// (known at the end). `samples_ahead`: the frames of the batch about to be
// written, whose segments are listed already.
bool texts_write(sigmf_writer &w, uint64_t frames_ahead) {
  const sigmf_recording r = recording_now(w, false);
  char hashes[sigmf_channels][129];
  const char *meta_hashes[sigmf_channels];
  for (int c = 0; c < sigmf_channels; c++) {
    const uint64_t frames = w.failed[c] ? w.frames_in[c] : w.frames_in[c] + frames_ahead;
    const std::string text =
        sigmf_meta_text(r, c, frames * sigmf_frame_samples, nullptr, w.segments, !w.failed[c]);
    if (!text_write(w.meta[c], text)) return false;
    sha512_state h;
    sha512_init(h);
    sha512_update(h, text.data(), text.size());
    sha512_hex(h, hashes[c]);
    meta_hashes[c] = hashes[c];
  }
  if (!text_write(w.collection, sigmf_collection_text(r, meta_hashes))) return false;
  w.texts_ns = monotonic_ns();
  w.texts_segments = w.segments.size();
  return true;
}

void fail(sigmf_writer &w, const std::string &path, int e) {
  fprintf(stderr, "SigMF recording %s: %s\n", shown(path).c_str(), strerror(e));
  w.error.store(e, std::memory_order_release);
}

// Channel c's part of a batch (slots that do not wrap): its run of samples
// in the ring into its data file, and into its hash what the file took. A
// data file whose write fails is cut back to its last whole frame and gets
// nothing more. False once its file takes nothing.
bool write_channel(sigmf_writer &w, int c, uint64_t first, uint64_t n) {
  if (w.failed[c]) return false;
  unsigned char *const out = samples_at(w, c, first);
  if (w.words != 0)
    for (uint64_t i = 0; i < n; i++)
      sigmf_channel_samples(words_at(w, first + i), c, out + size_t(i) * sigmf_channel_bytes);
  size_t done = 0;
  const bool ok = write_all(w.data_fd[c], out, size_t(n) * sigmf_channel_bytes, &done);
  const uint64_t whole = done / sigmf_channel_bytes;
  sha512_update(w.hash[c], out, size_t(whole) * sigmf_channel_bytes);
  w.frames_in[c] += whole;
  if (ok) return true;
  // The file ends on a whole frame, so that it holds whole samples and its
  // hash is the one the meta file gives (a device such as /dev/full cannot
  // be cut, and holds nothing anyway). Nothing more goes into it; the other
  // channels go on as long as their files take them.
  const int e = errno;
  if (done % sigmf_channel_bytes != 0)
    (void)!ftruncate(w.data_fd[c], off_t(w.frames_in[c] * sigmf_channel_bytes));
  w.failed[c] = true;
  fail(w, file_name(w, c), e);
  return false;
}

// Converting, the four channels of each batch are written and hashed side by
// side: the writer thread takes channel 0 and three helpers the others, all
// four between the same two barriers, so that everything else (the
// segments, the texts, the ring's tail) stays the writer thread's alone. A
// conversion is bound by the hashing otherwise; the live USB rates are not,
// and keep to one thread.
struct channel_crew {
  std::barrier<> start{sigmf_channels};
  std::barrier<> done{sigmf_channels};
  sigmf_writer *w = nullptr;
  uint64_t first = 0, n = 0;
  bool stop = false;
  bool took[sigmf_channels] = {};
  bool helped[sigmf_channels] = {};  // a helper thread writes the channel; otherwise the writer thread
  std::thread helpers[sigmf_channels];
};

void crew_helper(channel_crew &crew, int c) {
  sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  for (;;) {
    crew.start.arrive_and_wait();
    if (crew.stop) return;
    crew.took[c] = write_channel(*crew.w, c, crew.first, crew.n);
    crew.done.arrive_and_wait();
  }
}

// One batch of frames from the ring into the data files. The meta files
// list the batch's segments before its samples are written, and their room
// grows first: when it cannot, nothing of the batch is written and the
// recording ends there. False once no file takes anything.
bool write_batch(sigmf_writer &w, channel_crew *crew, uint64_t first, uint64_t n) {
  const size_t segments_before = w.segments.size();
  const uint64_t taken_before = w.frames_taken;
  for (uint64_t i = 0; i < n; i++) {
    const slot_head &h = *head_at(w, first + i);
    if (w.frames_taken == 0 || h.lost + h.left_out + h.unwritten > 0) {
      sigmf_segment g;
      g.sample_start = w.frames_taken * sigmf_frame_samples;
      g.global_index = h.frame * sigmf_frame_samples;
      g.lost = h.lost;
      g.left_out = h.left_out;
      g.unwritten = h.unwritten;
      g.count_known = h.count_known != 0;
      w.segments.push_back(g);
    }
    w.frames_taken++;
  }
  // Room for the texts that list these segments, set aside before the data
  // can take it.
  const size_t added = w.segments.size() - w.texts_segments;
  for (int c = 0; c < sigmf_channels; c++) {
    if (text_room(w.meta[c], w.meta[c].length + added * segment_text_max + text_margin)) continue;
    w.segments.resize(segments_before);
    w.frames_taken = taken_before;
    for (int k = 0; k < sigmf_channels; k++) w.failed[k] = true;
    fail(w, file_name(w, sigmf_channels + c), ENOSPC);
    return false;
  }
  const int64_t now = monotonic_ns();
  const bool due = w.texts_ns == 0 || now - w.texts_ns >= texts_every_ns ||
                   (w.segments.size() > w.texts_segments && now - w.texts_ns >= texts_soonest_ns);
  if (due && !texts_write(w, n)) {
    const int e = errno;
    w.segments.resize(segments_before);
    w.frames_taken = taken_before;
    for (int k = 0; k < sigmf_channels; k++) w.failed[k] = true;
    fail(w, file_name(w, sigmf_channels), e);
    return false;
  }
  bool any = false;
  if (crew != nullptr) {
    crew->first = first;
    crew->n = n;
    crew->start.arrive_and_wait();
    for (int c = 0; c < sigmf_channels; c++)
      if (!crew->helped[c]) crew->took[c] = write_channel(w, c, first, n);
    crew->done.arrive_and_wait();
    for (bool took : crew->took) any = any || took;
  } else {
    for (int c = 0; c < sigmf_channels; c++) any = write_channel(w, c, first, n) || any;
  }
  return any;
}

void write_ring(sigmf_writer &w, channel_crew *crew) {
  // Below the USB path, never beside it: at the normal priority, whatever
  // the main thread runs at.
  sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  uint64_t tail = w.tail.load(std::memory_order_relaxed);
  for (;;) {
    const bool closing = w.closing.load(std::memory_order_acquire);
    const uint64_t head = w.head.load(std::memory_order_acquire);
    if (head == tail && closing) return;
    if (head - tail < writer_batch && !closing) {
      timespec nap{0, crew != nullptr ? convert_nap_ns : writer_nap_ns};
      nanosleep(&nap, nullptr);
      // Once a second the texts, also while nothing comes.
      if (head == tail) {
        if (w.texts_ns != 0 && monotonic_ns() - w.texts_ns >= texts_every_ns && !texts_write(w, 0)) {
          fail(w, file_name(w, sigmf_channels), errno);
          return;
        }
        continue;
      }
    }
    // A batch ends where the ring wraps, and the next begins on a whole
    // batch: each data file is written in runs of 256 KiB.
    const uint64_t n = std::min({head - tail, batch_frames - tail % batch_frames, w.slots - tail % w.slots});
    if (!write_batch(w, crew, tail, n)) return;
    tail += n;
    w.tail.store(tail, std::memory_order_release);
  }
}

// The recording that this one replaced, under the hidden name it took.
void drop_replaced(sigmf_writer &w) {
  for (const std::string &path : w.replaced) unlink(path.c_str());
  w.replaced.clear();
}

// Closes and removes what a failed open made.
void undo_open(sigmf_writer &w) {
  for (int &fd : w.data_fd)
    if (fd >= 0) close(fd), fd = -1;
  for (sigmf_text_file &t : w.meta) text_close(t);
  text_close(w.collection);
  for (const std::string &path : w.created) unlink(path.c_str());
  w.created.clear();
  drop_replaced(w);
  if (w.ring != nullptr) munmap(w.ring, w.ring_bytes);
  w.ring = nullptr;
}

}  // namespace

bool sigmf_check(const char *base, const sigmf_settings &settings) {
  const std::string first = sigmf_file_name(base, 0);
  const size_t slash = first.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : first.substr(0, slash);
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    fprintf(stderr, "SigMF recording %s: %s\n", shown(first).c_str(), strerror(errno));
    return false;
  }
  for (int k = 0; k < sigmf_files; k++) {
    const std::string path = sigmf_file_name(base, k);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      fprintf(stderr, "SigMF recording %s: %s\n", shown(path).c_str(), strerror(EISDIR));
      return false;
    }
    if (S_ISREG(st.st_mode) && !settings.replace) {
      fprintf(stderr,
              "SigMF recording %s: the file exists; virazodi-link replaces a recording only with --replace\n",
              shown(path).c_str());
      return false;
    }
  }
  return true;
}

namespace {

bool open_recording(sigmf_writer &w, const char *base, const sigmf_settings &settings, bool staging) {
  w.open = w.started = false;
  w.staging = staging;
  w.staged.clear();
  w.replaced.clear();
  w.settings = settings;
  w.base = base;
  w.created.clear();
  w.segments.clear();
  w.segments.reserve(1024);
  w.head.store(0);
  w.tail.store(0);
  w.closing.store(false);
  w.finished.store(false);
  w.error.store(0);
  w.offered = w.offered_through = 0;
  w.pending = slot_gap{};
  w.first_time = -1;
  w.first_known.store(false);
  w.frames_taken = 0;
  w.texts_ns = 0;
  w.texts_segments = 0;
  w.counts_known = false;
  for (int c = 0; c < sigmf_channels; c++) {
    sha512_init(w.hash[c]);
    w.frames_in[c] = 0;
    w.failed[c] = false;
    w.data_fd[c] = -1;
  }
  // The first file tells whether BASE's directory is there and writable.
  for (int c = 0; c < sigmf_channels; c++)
    if ((w.data_fd[c] = create(w, file_name(w, c), false)) < 0) {
      undo_open(w);
      return false;
    }
  for (int c = 0; c < sigmf_channels; c++)
    if (!text_open(w, w.meta[c], file_name(w, sigmf_channels + c), meta_room)) {
      undo_open(w);
      return false;
    }
  if (!text_open(w, w.collection, file_name(w, sigmf_files - 1), collection_room)) {
    undo_open(w);
    return false;
  }
  // Touched now, so that no page fault lands on the USB path (and the memory
  // lock that follows holds it, where it is allowed).
  const bool words = w.settings.wait_when_full;
  w.slots = slots_in(w.settings.ring_size,
                     sizeof(slot_head) + samples_bytes + (words ? slot_words * sizeof(uint16_t) : 0));
  w.areas = (size_t(w.slots) * sizeof(slot_head) + page_bytes - 1) / page_bytes * page_bytes;
  w.words = words ? w.areas + size_t(w.slots) * samples_bytes : 0;
  w.ring_bytes = w.areas + size_t(w.slots) * (samples_bytes + (words ? slot_words * sizeof(uint16_t) : 0));
  if ((w.ring = ring_map(w.ring_bytes, "SigMF buffer")) == nullptr) {
    undo_open(w);
    return false;
  }
  // From the start the files are a recording, of no samples yet.
  if (!texts_write(w, 0)) {
    fprintf(stderr, "SigMF recording %s: %s\n", shown(file_name(w, sigmf_channels)).c_str(), strerror(errno));
    undo_open(w);
    return false;
  }
  w.texts_ns = 0;  // written again with the first frame
  w.staging = false;
  w.open = true;
  return true;
}

}  // namespace

bool sigmf_open(sigmf_writer &w, const char *base, const sigmf_settings &settings) {
  return open_recording(w, base, settings, false);
}

bool sigmf_stage(sigmf_writer &w, const char *base, const sigmf_settings &settings) {
  return open_recording(w, base, settings, true);
}

bool sigmf_publish(sigmf_writer &w) {
  if (!w.open) return false;
  for (size_t i = 0; i < w.staged.size(); i++) {
    const std::string &from = w.staged[i].first, &to = w.staged[i].second;
    // A recording that appeared meanwhile is kept, unless replacing. One
    // that is replaced changes places with the new file and is removed at
    // the close: freeing its room on the disk would hold the stream up.
    struct stat st {};
    const bool old = w.settings.replace && stat(to.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    int r = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                      old                  ? RENAME_EXCHANGE
                      : w.settings.replace ? 0
                                           : RENAME_NOREPLACE);
    if (r == 0 && old) w.replaced.push_back(from);
    if (r != 0 && errno == EINVAL && !w.settings.replace) {
      // A file system that cannot refuse to replace: a link refuses.
      r = link(from.c_str(), to.c_str());
      if (r == 0) unlink(from.c_str());
    } else if (r != 0 && errno == EINVAL) {
      r = rename(from.c_str(), to.c_str());
    }
    if (r != 0) {
      if (errno == EEXIST)
        fprintf(
            stderr,
            "SigMF recording %s: the file exists; virazodi-link replaces a recording only with --replace\n",
            shown(to).c_str());
      else
        fprintf(stderr, "SigMF recording %s: %s\n", shown(to).c_str(), strerror(errno));
      w.staged.erase(w.staged.begin(), w.staged.begin() + std::ptrdiff_t(i));
      return false;
    }
    for (std::string &c : w.created)
      if (c == from) c = to;
    for (sigmf_text_file &t : w.meta)
      if (t.path == from) t.path = to;
    if (w.collection.path == from) w.collection.path = to;
  }
  w.staged.clear();
  return true;
}

void sigmf_discard(sigmf_writer &w) {
  if (!w.open) return;
  undo_open(w);
  w.open = false;
}

void sigmf_start(sigmf_writer &w) {
  if (!w.open) return;
  w.thread = ring_thread(
      [](void *p) {
        auto &me = *static_cast<sigmf_writer *>(p);
        if (me.settings.wait_when_full) {
          channel_crew crew;
          crew.w = &me;
          // A helper the system does not give leaves its channel to the
          // writer thread, and the barriers wait for one thread less.
          for (int c = 1; c < sigmf_channels; c++) {
            try {
              crew.helpers[c] = std::thread(crew_helper, std::ref(crew), c);
              crew.helped[c] = true;
            } catch (const std::system_error &) {
              crew.start.arrive_and_drop();
              crew.done.arrive_and_drop();
            }
          }
          write_ring(me, &crew);
          crew.stop = true;
          crew.start.arrive_and_wait();
          for (std::thread &t : crew.helpers)
            if (t.joinable()) t.join();
        } else {
          write_ring(me, nullptr);
        }
        me.finished.store(true, std::memory_order_release);
      },
      &w);
  w.started = true;
}

void sigmf_frame(sigmf_writer &w, const uint16_t *words, const sigmf_place &place) {
  if (!w.open) return;
  // The first sample was taken a frame's length before its frame was whole.
  if (w.first_time < 0) {
    w.first_time = realtime_s() - double(sigmf_frame_samples) / w.settings.recording.sample_rate;
    w.first_known.store(true, std::memory_order_release);
  }
  w.pending.lost += place.missing - std::min(place.left_out, place.missing);
  w.pending.left_out += std::min(place.left_out, place.missing);
  w.pending.count_known = w.pending.count_known && place.count_known;
  w.offered++;
  w.offered_through = place.index + 1;
  const uint64_t slots = w.slots;
  const uint64_t head = w.head.load(std::memory_order_relaxed);
  if (head - w.tail.load(std::memory_order_acquire) >= slots) {
    // Converting, the reader waits for the writer, as long as it writes.
    while (w.settings.wait_when_full && !w.finished.load(std::memory_order_acquire) &&
           head - w.tail.load(std::memory_order_acquire) >= slots) {
      timespec nap{0, convert_nap_ns};
      nanosleep(&nap, nullptr);
    }
    if (head - w.tail.load(std::memory_order_acquire) >= slots) {
      w.pending.unwritten++;
      return;
    }
  }
  *head_at(w, head) = slot_head{place.index, w.pending.lost, w.pending.left_out, w.pending.unwritten,
                                w.pending.count_known ? 1u : 0u};
  if (w.words != 0) {
    memcpy(words_at(w, head), words, sigmf_frame_words * sizeof(uint16_t));
  } else {
    unsigned char *const out[sigmf_channels] = {samples_at(w, 0, head), samples_at(w, 1, head),
                                                samples_at(w, 2, head), samples_at(w, 3, head)};
    sigmf_frame_channels(words, out);
  }
  w.pending = slot_gap{};
  w.head.store(head + 1, std::memory_order_release);
}

bool sigmf_failed(const sigmf_writer &w) { return w.open && w.error.load(std::memory_order_acquire) != 0; }

sigmf_totals sigmf_close(sigmf_writer &w) {
  sigmf_totals t;
  if (!w.open) return t;
  w.closing.store(true, std::memory_order_release);
  bool stuck = false;
  if (w.thread.joinable()) {
    uint64_t seen = w.tail.load(std::memory_order_acquire);
    double still = 0;
    while (!w.finished.load(std::memory_order_acquire) && !stuck) {
      timespec nap{0, drain_poll_ns};
      nanosleep(&nap, nullptr);
      const uint64_t now = w.tail.load(std::memory_order_acquire);
      still = now == seen ? still + double(drain_poll_ns) * 1e-9 : 0;
      seen = now;
      stuck = still >= drain_patience_s;
    }
    if (stuck)
      w.thread.detach();
    else
      w.thread.join();
  }
  t.error = w.error.load(std::memory_order_acquire);
  if (stuck) {
    fprintf(stderr, "SigMF recording %s: the writing stopped for %.0f s; the rest is given up\n",
            shown(w.base).c_str(), drain_patience_s);
    // The writer still owns its counts and files: nothing of them is safe
    // to touch.
    t.unwritten = w.offered * sigmf_channels * sigmf_channel_bytes;
    w.open = false;
    return t;
  }
  uint64_t in_files = 0;
  t.frames = w.frames_in[0];
  for (int c = 0; c < sigmf_channels; c++) {
    in_files += w.frames_in[c];
    t.frames = std::min(t.frames, w.frames_in[c]);
    if (close(w.data_fd[c]) != 0 && t.error == 0) {
      t.error = errno;
      fprintf(stderr, "SigMF recording %s: %s\n", shown(file_name(w, c)).c_str(), strerror(t.error));
    }
    w.data_fd[c] = -1;
  }
  t.unwritten = (w.offered * sigmf_channels - in_files) * sigmf_channel_bytes;
  t.segments = w.segments.size();

  // A stream whose length says that no gap hid a turn of the counter.
  if (w.counts_known)
    for (sigmf_segment &g : w.segments) g.count_known = true;
  const sigmf_recording r = recording_now(w, true);
  char meta_hash[sigmf_channels][129];
  const char *meta_hashes[sigmf_channels];
  t.metadata = true;
  for (int c = 0; c < sigmf_channels; c++) {
    char data_hash[129];
    sha512_hex(w.hash[c], data_hash);
    const std::string text =
        sigmf_meta_text(r, c, w.frames_in[c] * sigmf_frame_samples, data_hash, w.segments);
    sha512_state h;
    sha512_init(h);
    sha512_update(h, text.data(), text.size());
    sha512_hex(h, meta_hash[c]);
    meta_hashes[c] = meta_hash[c];
    const bool written = text_write(w.meta[c], text);
    const int e = errno;
    if (!text_close(w.meta[c]) || !written) {
      fprintf(stderr, "SigMF recording %s: %s\n", shown(file_name(w, sigmf_channels + c)).c_str(),
              strerror(written ? errno : e));
      t.metadata = false;
    }
  }
  const bool written = text_write(w.collection, sigmf_collection_text(r, meta_hashes));
  const int e = errno;
  if (!text_close(w.collection) || !written) {
    fprintf(stderr, "SigMF recording %s: %s\n", shown(file_name(w, sigmf_files - 1)).c_str(),
            strerror(written ? errno : e));
    t.metadata = false;
  }
  if (t.unwritten > 0)
    fprintf(stderr, "SigMF recording %s: %llu bytes of samples not written%s\n", shown(w.base).c_str(),
            static_cast<unsigned long long>(t.unwritten), t.error != 0 ? "" : ": the disk did not keep up");
  munmap(w.ring, w.ring_bytes);
  w.ring = nullptr;
  drop_replaced(w);
  w.open = false;
  return t;
}
