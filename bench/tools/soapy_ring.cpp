// SPDX-License-Identifier: MIT
// vz_soapy_ring: the module's read path without USB, for scripts/bench-soapy:
// frames published into the module's ring and read out by its reader, as
// readStream reads them, into four channels' buffers, with each of the
// samples' paths (plain, SSE2, AVX2, AVX-512 or NEON, CS16 and CF32) and,
// for the anchor, memcpy of the same bytes along the same path (the same
// ring, reader and buffers; only the writer differs). Rounds of every writer
// in turn; the median of each.
//
//   vz_soapy_ring [--rounds N] [--seconds S] [--batch F]
//
// Defaults: 7 rounds of 0.3 s a writer; batches of 13 frames (a batch of
// completions at the USB 2.0 limit), published and read on one thread as a
// read that services the library does (no wake-up, the ring started again at
// its first slot when empty); --batch 512 gives half the ring at a time,
// with a reader that falls behind.
//
// Output: one "name value" pair a line: <writer>_mb_per_s (bytes written
// to the buffers per second), <writer>_to_memcpy (against memcpy of as
// many bytes).
#include "soapy/soapy.h"
#include "tool_options.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace vzsoapy;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The anchor: the bytes a format writes for these samples, copied from the
// frame's samples (for CF32, twice as many bytes as the frame holds: the
// same words twice).
template <size_t bytes_per_sample>
void copy_writer(const uint16_t *frame, int first, int count, const int *, int nchan, void *const *buffs,
                 size_t offset) {
  const auto *src =
      reinterpret_cast<const unsigned char *>(frame + frame_header_words + frame_instant_words * first);
  const size_t piece = 4 * size_t(count);  // a channel's share of the frame's samples
  for (int j = 0; j < nchan; j++) {
    unsigned char *out = static_cast<unsigned char *>(buffs[j]) + bytes_per_sample * offset;
    for (size_t at = 0; at < bytes_per_sample * size_t(count); at += piece)
      std::memcpy(out + at, src + piece * size_t(j), piece);
  }
}

struct writer {
  std::string name;
  samples_fn fn;
  size_t bytes;  // per sample and channel
  std::vector<double> rates;
};

// Bytes per second that reads through ring and reader write with `w`.
double run(frame_ring &ring, uint64_t &index, writer &w, std::vector<std::vector<unsigned char>> &out,
           double seconds, size_t batch) {
  reader_state st;
  st.fresh = false;  // the timeline runs on: no start-up frames to leave out
  const int chans[channels] = {0, 1, 2, 3};
  void *buffs[channels];
  for (int j = 0; j < channels; j++) buffs[j] = out[size_t(j)].data();
  uint64_t bytes = 0;
  const double t0 = now_s();
  double t = t0;
  st.index = index - 1;
  while (t - t0 < seconds) {
    for (int k = 0; k < 64; k++) {
      // The producer's side: the frames are in the slots already; each is
      // given its place and published, a batch at a time.
      ring_rewind(ring);
      for (size_t i = 0; i < batch; i++) {
        frame_slot *s = ring_slot(ring);
        s->index = index++;
        ring_publish(ring);
      }
      for (;;) {
        const read_result r = read_frames(st, ring, chans, channels, buffs, read_mtu, w.fn, 0);
        if (r.kind != read_kind::data) break;
        bytes += uint64_t(r.samples) * w.bytes * channels;
        asm volatile("" : : "r"(buffs[0]) : "memory");
      }
    }
    t = now_s();
  }
  return double(bytes) / (t - t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 7;
  double seconds = 0.3;
  int frames = 13;
  const tool_row rows[] = {
      {"rounds", "N", "rounds of every writer (default 7)", tool_value::whole, &rounds},
      {"seconds", "S", "seconds a writer in a round (default 0.3)", tool_value::number, &seconds},
      {"batch", "F", "frames published at a time (default 13)", tool_value::whole, &frames},
  };
  const parse_result parsed = parse_tool_line("vz_soapy_ring", rows, argc, argv);
  if (parsed.verdict != parse_verdict::run) {
    char text[1024] = "usage: vz_soapy_ring [--rounds N] [--seconds S] [--batch F]\n";
    tool_usage(rows, text, sizeof text);
    fprintf(stderr, "%s\n%s", parsed.message, text);
    return 2;
  }
  const size_t batch = size_t(frames);
  frame_ring ring;
  ring_init(ring, size_t(ring_default));
  ring.producer_is_consumer.store(true);
  std::mt19937 rng(1);
  for (frame_slot &s : ring.slots)
    for (uint16_t &w : s.words) w = uint16_t(rng());
  std::vector<std::vector<unsigned char>> out(channels, std::vector<unsigned char>(size_t(read_mtu) * 8));
  std::vector<writer> writers = {{"memcpy_cs16", copy_writer<4>, 4, {}},
                                 {"memcpy_cf32", copy_writer<8>, 8, {}}};
  for (const samples_path &p : samples_paths()) {
    writers.push_back({std::string(p.name) + "_cs16", p.cs16, 4, {}});
    writers.push_back({std::string(p.name) + "_cf32", p.cf32, 8, {}});
  }
  uint64_t index = 1;
  for (int r = 0; r < rounds; r++)
    for (writer &w : writers)
      w.rates.push_back(
          run(ring, index, w, out, seconds, std::clamp<size_t>(batch, 1, ring.slots.size() / 2)));
  const char *cs16 = "plain";
  for (const samples_path &p : samples_paths())
    if (p.for_cs16) cs16 = p.name;
  printf("batch %zu\nrounds %d\nchosen_cs16 %s\nchosen_cf32 %s\n", batch, rounds, cs16,
         samples_paths().back().name);
  const double copy16 = median(writers[0].rates), copy32 = median(writers[1].rates);
  for (const writer &w : writers) {
    const double m = median(w.rates);
    printf("%s_mb_per_s %.1f\n%s_to_memcpy %.3f\n", w.name.c_str(), m / 1e6, w.name.c_str(),
           m / (w.bytes == 4 ? copy16 : copy32));
  }
  return 0;
}
