// SPDX-License-Identifier: MIT
// The frame parser on a stream like the receiver's: frames of 4099 words cut
// into 512-byte transfers, each headed by the bridge's two status bytes.
//
// BM_memcpy_payload is the physical limit the parser is measured against: a
// copy of the same transfers' data bytes into a frame-sized buffer. All three
// count the transfers' bytes (status bytes included), so their rates compare
// directly. The parser's consumer does nothing: this is the parsing alone.
// BM_unpack_deep parses the same packets 32 to a transfer. BM_frame_guard
// runs the frame guard of the front ends that hand samples on (its own
// parser, the check of every frame, a clock per transfer) over the same
// packets, 32 to a transfer as the module's pool delivers them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/frame_guard.h"
#include "dsp/unpack.h"

namespace {

constexpr int transfer_bytes = 512;
constexpr int data_bytes = transfer_bytes - status_bytes;
constexpr int bench_frame_words = 4099;
constexpr int bench_frame_bytes = 4 + 2 * bench_frame_words;
constexpr int stream_transfers = 8192;  // 4 MiB of transfers

struct transfers {
  std::vector<unsigned char> block;  // stream_transfers x 512 bytes
};

const transfers &bench_stream() {
  static const transfers t = [] {
    transfers out;
    std::mt19937 rng(4099);
    const size_t stream_bytes = size_t(stream_transfers) * data_bytes;
    std::vector<unsigned char> s;
    s.reserve(stream_bytes + bench_frame_bytes);
    for (uint32_t counter = 0; s.size() < stream_bytes; counter++) {
      s.insert(s.end(), {0xAA, 0x55, uint8_t(bench_frame_words >> 8), uint8_t(bench_frame_words & 0xFF)});
      for (int w = 0; w < bench_frame_words; w++) {
        const uint16_t x = w == 0 ? uint16_t(counter & 0xFFF) : uint16_t(rng());
        s.insert(s.end(), {uint8_t(x >> 8), uint8_t(x)});
      }
    }
    out.block.resize(size_t(stream_transfers) * transfer_bytes);
    for (int i = 0; i < stream_transfers; i++) {
      unsigned char *tr = out.block.data() + size_t(i) * transfer_bytes;
      tr[0] = 0x31;  // the bridge's modem and line status
      tr[1] = 0x60;
      std::memcpy(tr + status_bytes, s.data() + size_t(i) * data_bytes, data_bytes);
    }
    return out;
  }();
  return t;
}

uint16_t bench_words[65536];

// The parsers measured: unpack_core and the byte-at-a-time reference over
// one packet a transfer, unpack_packets over 32 (16 KiB), as a deep pool
// delivers them.
enum class parser { core, bytewise, deep };

template <parser kind>
void run_parser(benchmark::State &state) {
  const transfers &t = bench_stream();
  constexpr int depth = kind == parser::deep ? 32 : 1;
  unpack_state st;
  auto on_frame = [] {};
  for (auto _ : state) {
    for (int i = 0; i < stream_transfers; i += depth) {
      const unsigned char *tr = t.block.data() + size_t(i) * transfer_bytes;
      if constexpr (kind == parser::core)
        unpack_core(st, bench_words, tr, transfer_bytes, on_frame);
      else if constexpr (kind == parser::bytewise)
        unpack_bytewise_core(st, bench_words, tr, transfer_bytes, on_frame);
      else
        unpack_packets(st, bench_words, tr, depth * transfer_bytes, on_frame);
    }
    benchmark::DoNotOptimize(bench_words);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.block.size()));
}

void BM_frame_guard(benchmark::State &state) {
  const transfers &t = bench_stream();
  constexpr int depth = 32;
  static frame_guard g;
  guard_reset(g, frame_guard_settings{});
  uint64_t passed = 0;
  auto on_frame = [&passed](const guard_frame &) { passed++; };
  int64_t now = 0;
  for (auto _ : state) {
    for (int i = 0; i < stream_transfers; i += depth) {
      // The transfers' arrival at the stream's own pace: 32 packets of 510
      // bytes at 1953.125 frames of 8202 bytes a second.
      now += int64_t(double(depth * data_bytes) / (1953.125 * bench_frame_bytes) * 1e9);
      guard_packets(g, t.block.data() + size_t(i) * transfer_bytes, depth * transfer_bytes, now, on_frame);
    }
    benchmark::DoNotOptimize(passed);
  }
  if (passed == 0) state.SkipWithError("no frame passed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.block.size()));
}

void BM_unpack(benchmark::State &state) { run_parser<parser::core>(state); }
void BM_unpack_deep(benchmark::State &state) { run_parser<parser::deep>(state); }
void BM_unpack_bytewise(benchmark::State &state) { run_parser<parser::bytewise>(state); }

void BM_memcpy_payload(benchmark::State &state) {
  const transfers &t = bench_stream();
  static unsigned char frame[bench_frame_bytes + transfer_bytes];
  for (auto _ : state) {
    size_t at = 0;
    for (int i = 0; i < stream_transfers; i++) {
      std::memcpy(frame + at, t.block.data() + size_t(i) * transfer_bytes + status_bytes, data_bytes);
      at += data_bytes;
      if (at > bench_frame_bytes) at = 0;
    }
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.block.size()));
}

}  // namespace

BENCHMARK(BM_memcpy_payload);
BENCHMARK(BM_unpack);
BENCHMARK(BM_unpack_deep);
BENCHMARK(BM_frame_guard);
BENCHMARK(BM_unpack_bytewise);
