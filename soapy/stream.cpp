// SPDX-License-Identifier: MIT
// The module's stream: the pool's consumer cuts every completed transfer into
// frames and hands each whole frame to the ring, and the event thread
// services the USB library (and sends the tuning commands) while the stream
// is active.
#include "soapy/module.h"

#include <chrono>
#include <cstring>
#include <ctime>

namespace vzsoapy {

namespace {

// The event thread's longest wait: how soon it sees a stop or a tuning command.
constexpr long service_wait_us = 20000;

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void frame_done(stream_state &s) {
  const unsigned n = s.parser.pkp;
  stream_counters &c = s.counters;
  c.frames.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < header_words && unsigned(i) < n; i++)
    c.header[i].store(s.words[size_t(i)], std::memory_order_relaxed);
  const int64_t done_ns = now_ns();
  c.newest_ns.store(done_ns, std::memory_order_relaxed);
  c.any_frame.store(true, std::memory_order_relaxed);
  // Fewer words than a whole set of samples: what is missing is not filled
  // out with an earlier frame's words; the frame is dropped.
  if (n < unsigned(frame_words)) {
    c.frames_short.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  frame_slot *slot = ring_slot(s.ring);
  if (slot == nullptr) return;  // the reader is behind: dropped whole, the counter shows it
  std::memcpy(slot->words.data(), s.words.data(), sizeof slot->words);
  slot->host_ns = done_ns;
  ring_publish(s.ring);
}

void consume(libusb_transfer *transfer, void *user) {
  auto &s = *static_cast<stream_state *>(user);
  if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE) s.gone.store(true);
  unpack_packets(s.parser, s.words.data(), transfer->buffer, transfer->actual_length,
                 [&s] { frame_done(s); });
}

void send_pending_tune(stream_state &s) {
  const int64_t word = s.tune_word.exchange(-1);
  if (word < 0) return;
  s.tune_result.store(bridge_tune(*s.dev, int32_t(word)));
  s.tunes_sent.fetch_add(1);
}

void event_loop(stream_state &s) {
  while (s.running.load(std::memory_order_acquire)) {
    send_pending_tune(s);
    bridge_service(*s.dev, service_wait_us);
    if (bridge_pool_gone(*s.dev)) {
      // Every transfer has left the pool: the bridge is gone.
      s.gone.store(true);
      ring_wake(s.ring);
      break;
    }
  }
  bridge_pool_halt(*s.dev);
  // A command asked for while stopping goes out after all.
  send_pending_tune(s);
  s.thread_done.store(true);
  ring_wake(s.ring);
}

}  // namespace

bool stream_setup(stream_state &s, bridge &b, int transfers, int size, size_t ring_frames,
                  std::string *error) {
  s.dev = &b;
  s.words.assign(size_t(frame_count_max) + 1, 0);
  ring_init(s.ring, ring_frames);
  return bridge_pool_make(b, transfers, size, consume, &s, error);
}

bool stream_start(stream_state &s, std::string *error) {
  s.parser = unpack_state{};
  ring_clear(s.ring);
  s.gone.store(false);
  if (!bridge_pool_submit(*s.dev)) {
    bridge_pool_halt(*s.dev);
    *error = std::string("virazodi: ") + stop_no_submission;
    return false;
  }
  s.running.store(true);
  s.thread_done.store(false);
  s.events = std::thread(event_loop, std::ref(s));
  return true;
}

void stream_stop(stream_state &s) {
  s.running.store(false, std::memory_order_release);
  if (s.events.joinable()) s.events.join();
}

void stream_free(stream_state &s) {
  stream_stop(s);
  s.ring.slots.clear();
  s.ring.slots.shrink_to_fit();
  s.words.clear();
  s.words.shrink_to_fit();
}

int stream_tune(stream_state &s, int32_t word) {
  if (s.thread_done.load()) return bridge_tune(*s.dev, word);
  const uint32_t before = s.tunes_sent.load();
  s.tune_word.store(word);
  // The event thread sends it within its wait; a thread that has ended
  // (the bridge gone) sends it on its way out.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (s.tunes_sent.load() == before) {
    if (std::chrono::steady_clock::now() > until) return -1;
    if (s.thread_done.load() && s.tunes_sent.load() == before) {
      // Ended before it took the command: sent here, once.
      if (s.tune_word.exchange(-1) >= 0) return bridge_tune(*s.dev, word);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return s.tune_result.load();
}

}  // namespace vzsoapy
