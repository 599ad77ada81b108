// SPDX-License-Identifier: MIT
// The module's stream: the pool's consumer hands every completed transfer to
// the frame guard and each frame it lets through to the ring; a read that
// waits for frames services the USB library on its own thread, and the event
// thread does it only when no read has for a while, and sends the tuning
// commands.
#include "soapy/module.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

namespace vzsoapy {

namespace {

// The longest single wait inside the library: how soon a stop or a tuning
// command is seen.
constexpr long service_wait_us = 20000;

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void frame_passed(stream_state &s, const guard_frame &f) {
  stream_counters &c = s.counters;
  for (int i = 0; i < header_words; i++) c.header[i].store(f.words[i], std::memory_order_relaxed);
  c.newest_ns.store(f.host_ns, std::memory_order_relaxed);
  c.newest_index.store(f.index, std::memory_order_relaxed);
  // On the reading thread, into a waiting read when it follows on directly.
  frame_ring &r = s.ring;
  if (r.producer_is_consumer.load(std::memory_order_relaxed) && r.sink != nullptr && !ring_has(r, 0) &&
      frame_sink_take(*r.sink, f.words, f.index, f.host_ns))
    return;
  frame_slot *slot = ring_slot(s.ring);
  if (slot == nullptr) {
    // The reader is behind: dropped whole, the place shows the gap (and
    // the next frame in the ring, that its count is not known).
    if (!f.count_known) s.unknown_dropped = true;
    return;
  }
  std::memcpy(slot->words.data(), f.words, sizeof slot->words);
  slot->host_ns = f.host_ns;
  slot->index = f.index;
  slot->count_known = f.count_known && !s.unknown_dropped;
  s.unknown_dropped = false;
  ring_publish(s.ring);
}

void consume(libusb_transfer *transfer, void *user) {
  auto &s = *static_cast<stream_state *>(user);
  if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE) s.gone.store(true);
  if (transfer->actual_length <= 0) return;
  guard_packets(s.guard, transfer->buffer, transfer->actual_length, now_ns(),
                [&s](const guard_frame &f) { frame_passed(s, f); });
  const guard_totals &t = s.guard.totals;
  stream_counters &c = s.counters;
  c.frames.store(t.parsed, std::memory_order_relaxed);
  c.frames_short.store(t.wrong_length, std::memory_order_relaxed);
  c.spliced.store(t.spliced, std::memory_order_relaxed);
  c.unbelieved.store(t.unbelieved, std::memory_order_relaxed);
  if (t.parsed > 0) c.any_frame.store(true, std::memory_order_relaxed);
}

libusb_context *context_of(const stream_state &s) { return s.dev->session.context; }

// The ring's waiter, on the reading thread: up to timeout_us for the frame
// `behind` frames after the oldest. With the event lock free, this thread
// handles the events itself, so the frames it waits for come to the ring on
// it; while the event thread holds the lock, it is asked to give it up and
// this thread waits as an event waiter meanwhile. False once the stream has
// stopped.
bool reader_wait(void *user, frame_ring &r, uint64_t behind, long timeout_us) {
  auto &s = *static_cast<stream_state *>(user);
  if (!s.running.load(std::memory_order_acquire) || s.gone.load(std::memory_order_relaxed)) {
    ring_sleep(r, r.tail.load(std::memory_order_relaxed) + behind, timeout_us);
    return false;
  }
  libusb_context *ctx = context_of(s);
  const int64_t deadline = now_ns() + int64_t(timeout_us) * 1000;
  s.readers.fetch_add(1, std::memory_order_seq_cst);
  if (libusb_try_lock_events(ctx) == 0) {
    // The frames now come on this thread, and into the ring's first slots.
    ring_rewind(r);
    r.producer_is_consumer.store(true, std::memory_order_relaxed);
    while (!ring_ready(r, behind) && s.running.load(std::memory_order_relaxed) &&
           libusb_event_handling_ok(ctx) != 0) {
      const int64_t left_us = (deadline - now_ns()) / 1000;
      if (left_us <= 0) break;
      timeval tv{0, std::min<long>(long(left_us), service_wait_us)};
      libusb_handle_events_locked(ctx, &tv);
      if (bridge_pool_gone(*s.dev)) {
        s.gone.store(true);
        break;
      }
    }
    r.producer_is_consumer.store(false, std::memory_order_relaxed);
    s.serviced_ns.store(now_ns(), std::memory_order_relaxed);
    libusb_unlock_events(ctx);
  } else {
    libusb_interrupt_event_handler(ctx);
    libusb_lock_event_waiters(ctx);
    const int64_t left_us = (deadline - now_ns()) / 1000;
    if (libusb_event_handler_active(ctx) != 0 && !ring_has(r, behind) && left_us > 0) {
      timeval tv{0, std::min<long>(long(left_us), service_wait_us)};
      libusb_wait_for_event(ctx, &tv);
    }
    libusb_unlock_event_waiters(ctx);
  }
  s.readers.fetch_sub(1, std::memory_order_seq_cst);
  return s.running.load(std::memory_order_relaxed) && !s.gone.load(std::memory_order_relaxed);
}

void send_pending_tune(stream_state &s) {
  const int64_t word = s.tune_word.exchange(-1);
  if (word < 0) return;
  s.tune_result.store(bridge_tune(*s.dev, int32_t(word)));
  s.tunes_sent.fetch_add(1);
}

// The event thread's rest while reads service the stream: until `ns` pass,
// a tuning command comes or the stream stops.
void rest(stream_state &s, int64_t ns) {
  std::unique_lock<std::mutex> hold(s.idle_lock);
  s.idle.wait_for(hold, std::chrono::nanoseconds(ns), [&s] {
    return !s.running.load(std::memory_order_relaxed) || s.tune_word.load(std::memory_order_relaxed) >= 0;
  });
}

void nudge(stream_state &s) {
  { std::lock_guard<std::mutex> hold(s.idle_lock); }
  s.idle.notify_all();
}

void event_loop(stream_state &s) {
  libusb_context *ctx = context_of(s);
  while (s.running.load(std::memory_order_acquire)) {
    // Never with the event lock held: the command's transfer handles the
    // events itself, or waits while a read does.
    send_pending_tune(s);
    const int64_t idle = now_ns() - s.serviced_ns.load(std::memory_order_relaxed);
    if (s.readers.load(std::memory_order_seq_cst) > 0) {
      rest(s, s.fallback_ns);
      continue;
    }
    if (idle < s.fallback_ns) {
      rest(s, s.fallback_ns - idle);
      continue;
    }
    // No read has serviced the stream for a while: this thread does, one
    // turn at a time, until a read comes (it interrupts the turn).
    if (libusb_try_lock_events(ctx) == 0) {
      if (s.readers.load(std::memory_order_seq_cst) == 0) {
        timeval tv{0, service_wait_us};
        libusb_handle_events_locked(ctx, &tv);
      }
      libusb_unlock_events(ctx);
    } else {
      rest(s, 1000000);
    }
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
                  double frames_per_s, std::string *error) {
  s.dev = &b;
  ring_init(s.ring, ring_frames);
  s.ring.waiter = reader_wait;
  s.ring.waiter_user = &s;
  s.guard_settings = frame_guard_settings{};
  s.guard_settings.frames_per_s = frames_per_s;
  s.guard_settings.held_bytes = guard_held_bytes(transfers, size);
  // Three quarters of what the pool holds at this rate (the stream's bytes,
  // a frame of 8202 in packets of 510) before the bridge's FIFO fills: the
  // event thread looks that often whether reads still service the stream (a
  // wake-up costs as much as a batch of frames), and has the last quarter to
  // take over when they have stopped.
  const double bytes_per_s = frames_per_s * 8202.0 * 512.0 / 510.0;
  const double pool_s = double(transfers) * double(size) / std::max(bytes_per_s, 1.0);
  s.fallback_ns = int64_t(std::clamp(pool_s * 0.75, 0.001, 0.25) * 1e9);
  return bridge_pool_make(b, transfers, size, consume, &s, error);
}

bool stream_start(stream_state &s, std::string *error) {
  guard_reset(s.guard, s.guard_settings);
  s.unknown_dropped = false;
  ring_clear(s.ring);
  s.gone.store(false);
  s.serviced_ns.store(0);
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
  nudge(s);
  if (s.events.joinable()) s.events.join();
}

void stream_free(stream_state &s) {
  stream_stop(s);
  s.ring.slots.clear();
  s.ring.slots.shrink_to_fit();
}

int stream_tune(stream_state &s, int32_t word) {
  if (s.thread_done.load()) return bridge_tune(*s.dev, word);
  const uint32_t before = s.tunes_sent.load();
  s.tune_word.store(word);
  nudge(s);
  // The event thread sends it at once; a thread that has ended (the bridge
  // gone) sends it on its way out.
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
