// SPDX-License-Identifier: MIT
// The SoapySDR module's own computation, apart from its I/O: the device
// arguments, the samples of a frame into the caller's buffers, the frame
// counter extended into a sample clock, and the ring of frames between the
// USB event thread and the reader. Everything here is plain and tested
// directly; soapy/device.cpp is the thin SoapySDR shell over it and over the
// stream session.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "usb/contract.h"

namespace vzsoapy {

// --- the receiver's frames, as the module reads them ------------------------

inline constexpr int channels = frame_channels;
inline constexpr int frame_samples = frame_instants;  // per channel
inline constexpr int header_words = frame_header_words;
inline constexpr unsigned counter_mask = frame_counter_mask;
inline constexpr uint64_t counter_period = counter_mask + 1;
// frame_words (4099) from the contract: further words of a frame are ignored.

// The frame word of sample k of receiver channel c (0 ... 3): each sample
// instant holds the four channels, each as imaginary then real.
constexpr int imag_word(int c, int k) { return frame_imag_word(c) + frame_instant_words * k; }
constexpr int real_word(int c, int k) { return frame_real_word(c) + frame_instant_words * k; }

// The sample formats a stream offers. CS16 is the words as they come, as
// two's complement; CF32 and CF64 the same values / 32768 (exact); CS8 the
// top 8 bits of each word (the value shifted right by 8, toward minus
// infinity), full scale 128.
enum class sample_format { cs16, cf32, cs8, cf64 };
// From SoapySDR's format name; false for one the module does not offer.
bool format_from_name(const std::string &name, sample_format *out);

// Samples first ... first + count - 1 of a frame into one buffer per chosen
// channel (`chans[j]` is the receiver channel of buffer j), as interleaved
// I, Q pairs: I is the real word, Q the imaginary one, in `format`.
void samples_cs16(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                  void *const *buffs, size_t offset);
void samples_cf32(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                  void *const *buffs, size_t offset);
void samples_cs8(const uint16_t *frame, int first, int count, const int *chans, int nchan, void *const *buffs,
                 size_t offset);
void samples_cf64(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                  void *const *buffs, size_t offset);
// The writer of a format, for read_frames.
using samples_fn = void (*)(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                            void *const *buffs, size_t offset);
samples_fn samples_for(sample_format format);

// One way of writing a frame's samples, as samples_cs16 and samples_cf32.
using samples_fn = void (*)(const uint16_t *frame, int first, int count, const int *chans, int nchan,
                            void *const *buffs, size_t offset);

// The ways this build and this processor offer: the plain code first, then
// the vector paths in rising order of preference (SSE2, AVX2, AVX-512 on
// x86-64; NEON on aarch64). samples_cs16 and samples_cf32 take the last that
// is chosen for their format; every path writes the same values as the
// plain one.
struct samples_path {
  const char *name;
  samples_fn cs16, cf32;
  bool for_cs16 = true;  // chosen for CS16 where it is the last offered
};
std::span<const samples_path> samples_paths();

// --- the device arguments ---------------------------------------------------

// The receiver's nominal rate, as virazodi-link's --rate takes it.
inline constexpr double rate_min = 1, rate_max = 1e9;

struct device_args {
  std::string serial;                 // empty: the first bridge on the bus
  std::string bitstream;              // empty: the FPGA is taken as configured
  double rate = sample_rate_nominal;  // the receiver's nominal sample rate (it does not report it)
  // The pool, the streams' default: by default the deep one (64 transfers
  // of 32 packets), which rides out the pauses of a busy host that SDR
  // programs bring.
  int transfers = 64;  // transfers in flight
  int size = 16384;    // bytes per transfer
  int channel = -1;    // >= 0: only that receiver channel, presented as channel 0
};

// Reads the arguments the module knows from `args`. True with *out filled;
// false with `error` one sentence that names the argument. Keys that are
// neither the module's nor SoapySDR's or a known host program's go to
// `unknown`, for a warning.
bool parse_args(const std::vector<std::pair<std::string, std::string>> &args, device_args *out,
                std::string *error, std::vector<std::string> *unknown = nullptr);

// What a stream is set up with: the pool (the device's by default) and the
// ring's depth in frames.
inline constexpr int ring_min = 16, ring_max = 16384, ring_default = 1024;
struct stream_args {
  int transfers = 64, size = 16384;
  int ring = ring_default;
};
// setupStream's arguments over `defaults`, as parse_args does.
bool parse_stream_args(const std::vector<std::pair<std::string, std::string>> &args,
                       const stream_args &defaults, stream_args *out, std::string *error,
                       std::vector<std::string> *unknown = nullptr);

// What the module lists for SoapySDR and the docs: the device arguments
// (given at make, never settings), the stream arguments, and the settings
// (what can change while the device is made).
enum class arg_type { boolean, integer, real, text };
struct arg_doc {
  const char *key, *name, *value, *description;
  arg_type type = arg_type::text;
  double min = 0, max = 0;  // a range when max > min
  const char *units = "";
};
extern const std::array<arg_doc, 6> arg_docs;
extern const std::array<arg_doc, 3> stream_arg_docs;
extern const std::array<arg_doc, 1> setting_docs;

// The frequency correction: the receiver's reference, corrected by `ppm`
// parts per million, and the tuning word for freq against it.
inline constexpr double ppm_limit = 1000;
double corrected_reference(double ppm);
int32_t corrected_word(double freq, double ppm);
double corrected_word_frequency(int32_t word, double ppm);

// --- the frame counter as a clock -------------------------------------------

// Frames from the previous frame to this one, from their 12-bit counters and
// the host's clock between their arrivals: 1 is the next frame, 0 the same
// counter again, more a gap. A gap of 4096 frames or more leaves the counter
// where it was; the host clock, at `frames_per_s`, tells how many turns it
// made.
uint64_t frames_between(unsigned prev_counter, unsigned counter, double seconds, double frames_per_s);

// --- the ring of frames -----------------------------------------------------

struct frame_slot {
  std::array<uint16_t, frame_words> words;
  int64_t host_ns;          // CLOCK_MONOTONIC when the frame arrived
  uint64_t index;           // its place in the stream since the activation (the frame guard's)
  bool count_known = true;  // false: the gap before it is at least index - the previous index - 1 frames
};

// Bounded, one producer (whichever thread services the USB library) and one
// consumer (readStream), no lock: the producer never waits, a frame that
// finds the ring full is dropped whole (the counter shows the gap), and the
// consumer waits for a frame with the ring's waiter when it has one (the
// stream's: it services the library on the reading thread itself), else on
// the futex of `seq` until a frame comes or its time runs out. What each side
// writes for every frame lies on a cache line of its own.
struct frame_sink;

struct frame_ring {
  std::vector<frame_slot> slots;  // allocated once, before streaming
  // The producer's.
  alignas(64) std::atomic<uint64_t> head{0};  // frames published
  std::atomic<uint64_t> dropped{0};           // frames that found the ring full
  uint64_t tail_seen = 0;                     // tail as the producer last read it
  // The consumer's.
  alignas(64) std::atomic<uint64_t> tail{0};  // frames taken
  std::atomic<int> sleeping{0};
  // The futex word: changes with every wake.
  alignas(64) std::atomic<uint32_t> seq{0};
  // The consumer's waiter: waits up to timeout_us for the frame `behind`
  // frames after the oldest; false when the wait is over for good (the
  // stream stopped). Null: the futex.
  bool (*waiter)(void *user, frame_ring &r, uint64_t behind, long timeout_us) = nullptr;
  void *waiter_user = nullptr;
  // Set while the consumer's own thread is the producer (its waiter
  // services the library): a publish then wakes nobody.
  std::atomic<bool> producer_is_consumer{false};
  // While the consumer waits for the first frame of a read, on its own
  // thread: the read itself, which takes the frames that follow on directly
  // while the ring is empty (no copy into the ring). Only that thread reads
  // or writes it.
  frame_sink *sink = nullptr;
};

void ring_init(frame_ring &r, size_t frames);
// Producer: the slot to fill, or null when the ring is full (the frame is
// then dropped and counted); ring_publish makes it visible.
frame_slot *ring_slot(frame_ring &r);
void ring_publish(frame_ring &r);
// Consumer: the oldest frame, or null once `timeout_us` passes without one
// (0: do not wait); ring_pop frees it. ring_wake ends a wait early.
const frame_slot *ring_front(frame_ring &r, long timeout_us);
// The same for the frame `behind` frames after the oldest.
const frame_slot *ring_at(frame_ring &r, uint64_t behind, long timeout_us);
// Consumer: one sleep on the futex until more than `head_wanted` frames are
// published, ring_wake is called or the time is up (a waiter's fallback).
void ring_sleep(frame_ring &r, uint64_t head_wanted, long timeout_us);
void ring_pop(frame_ring &r);
void ring_wake(frame_ring &r);
// Consumer, while no producer runs but on its own thread: an empty ring
// starts again at its first slot, so that a reader that keeps up reuses a
// few slots (in the cache) rather than all of them in turn.
void ring_rewind(frame_ring &r);
// Whether the frame `behind` frames after the oldest is there.
inline bool ring_has(const frame_ring &r, uint64_t behind) {
  return r.head.load(std::memory_order_acquire) > r.tail.load(std::memory_order_relaxed) + behind;
}
// Whether a wait for that frame is over: it is there, or the waiting read's
// sink took frames.
bool ring_ready(const frame_ring &r, uint64_t behind);
// Consumer, while the producer is stopped: forget every frame.
void ring_clear(frame_ring &r);

// --- the reader: frames into reads, with the gap's order -------------------

// What readStream returns for a read, SoapySDR's codes kept apart from the
// computation.
enum class read_kind { data, overflow, timeout };

struct read_result {
  read_kind kind = read_kind::timeout;
  int samples = 0;          // for data
  bool end_abrupt = false;  // the samples end just before a gap
  // For an overflow: the frames lost, and whether that count is known
  // (otherwise it is the least, and the time after the gap at least that
  // far on).
  uint64_t gap_frames = 0;
  bool gap_known = true;
  uint64_t first_tick = 0;  // sample index of the read's first sample
};

struct reader_state {
  bool have = false;     // a current frame (the ring's front)
  int pos = 0;           // its samples already read
  unsigned counter = 0;  // its 12-bit counter
  uint64_t index = 0;    // its place in the stream
  uint64_t tick = 0;     // sample index of its first sample
  int64_t host_ns = 0;
  bool fresh = true;          // the next frame starts the timeline again (after activation)
  bool sunk = false;          // the current frame went straight to a read: it is not in the ring
  bool overflow_due = false;  // the next read reports the gap
  bool gap_told = false;      // the front frame's gap is reported already
  uint64_t gap_frames = 0;    // that gap's frames
  bool gap_known = true;      // and whether their count is known
  uint64_t lost = 0;          // frames missing before frames read, in total
  uint64_t repeated = 0;      // frames whose place repeated the previous one (dropped)
  uint64_t stale = 0;         // frames left over from before the activation (dropped)
};

// One read of up to `want` samples into the chosen channels' buffers,
// written by `write` (samples_cs16, samples_cf32, ...), waiting up to
// `timeout_us` for the first frame. The frames in the ring are those the
// frame guard let through, each with its place in the stream: a gap is a
// jump of the place. A read returns what the ring holds: once
// it has samples it takes only frames already there, and waits for no more.
// A read that ends at a frame's end looks at the next frame (if it is there)
// before it returns, so that the read whose samples end at a gap says so: at
// a gap the read returns its samples with end_abrupt, the next read an
// overflow, and the one after the frame beyond the gap, its first tick ahead
// by exactly the lost frames' samples. A gap at the start of a read (the
// frame beyond it came only after the last read had returned) is an overflow
// at once. The timeline starts again after activation, at the first frame
// that its successor follows without a gap: frames the bridge held from
// before (a frame or two, then the gap of the frames it could not take) are
// left out, at most `max_stale` of them.
read_result read_frames(reader_state &st, frame_ring &r, const int *chans, int nchan, void *const *buffs,
                        int want, samples_fn write, long timeout_us);

// A read waiting for its first frame, as the producer on the reading thread
// sees it (frame_ring::sink): frame_sink_take writes a frame straight into
// the read's buffers when it follows the read's last frame directly and
// fits whole; false leaves the frame to the ring.
struct frame_sink {
  reader_state *st = nullptr;
  const int *chans = nullptr;
  int nchan = 0;
  void *const *buffs = nullptr;
  int want = 0;
  samples_fn write = nullptr;
  int n = 0;                // samples taken
  uint64_t first_tick = 0;  // of the first
};
bool frame_sink_take(frame_sink &k, const uint16_t *words, uint64_t index, int64_t host_ns);

// The most a read takes (getStreamMTU): 64 frames.
inline constexpr int read_mtu = 64 * frame_samples;

inline constexpr int max_stale = 4;

}  // namespace vzsoapy
