// SPDX-License-Identifier: MIT
// The ring of frames between the thread that services the USB library and
// the reader: one producer, one consumer, no lock. The consumer sleeps on a
// futex only when the ring is empty and it has no waiter of its own, and the
// producer wakes it only when it sleeps: a publish is a store and a fence.
#include "soapy/soapy.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace vzsoapy {

namespace {

void futex_wait(std::atomic<uint32_t> &word, uint32_t seen, long timeout_us) {
  timespec t{timeout_us / 1000000, (timeout_us % 1000000) * 1000};
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, seen, &t, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> &word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int64_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

}  // namespace

void ring_init(frame_ring &r, size_t frames) {
  r.slots.assign(frames, frame_slot{});
  ring_clear(r);
  r.dropped.store(0);
}

frame_slot *ring_slot(frame_ring &r) {
  const uint64_t head = r.head.load(std::memory_order_relaxed);
  // The consumer's line is read only when the ring looks full.
  if (head - r.tail_seen >= r.slots.size()) {
    r.tail_seen = r.tail.load(std::memory_order_acquire);
    if (head - r.tail_seen >= r.slots.size()) {
      r.dropped.store(r.dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return nullptr;
    }
  }
  return &r.slots[head % r.slots.size()];
}

void ring_publish(frame_ring &r) {
  r.head.store(r.head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  // Published on the consumer's own thread: it is not asleep. (The fence
  // would also wait for every store of the frame's copy to complete.)
  if (r.producer_is_consumer.load(std::memory_order_relaxed)) return;
  // Against the consumer's store of `sleeping` and its fence: either it sees
  // the new head before it sleeps, or this sees it sleeping and wakes it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (r.sleeping.load(std::memory_order_relaxed) != 0) {
    r.seq.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(r.seq);
  }
}

void ring_wake(frame_ring &r) {
  r.seq.fetch_add(1, std::memory_order_seq_cst);
  futex_wake(r.seq);
}

const frame_slot *ring_front(frame_ring &r, long timeout_us) { return ring_at(r, 0, timeout_us); }

void ring_sleep(frame_ring &r, uint64_t head_wanted, long timeout_us) {
  const int64_t deadline = now_us() + timeout_us;
  // One wait, which a publish or ring_wake ends; a signal or a spurious
  // wake-up waits again for what is left.
  const uint32_t seen = r.seq.load(std::memory_order_seq_cst);
  for (;;) {
    r.sleeping.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (r.head.load(std::memory_order_relaxed) > head_wanted) break;
    if (r.seq.load(std::memory_order_seq_cst) != seen) break;
    const long left = long(deadline - now_us());
    if (left <= 0) break;
    futex_wait(r.seq, seen, left);
    if (r.seq.load(std::memory_order_seq_cst) != seen) break;
  }
  r.sleeping.store(0, std::memory_order_relaxed);
}

const frame_slot *ring_at(frame_ring &r, uint64_t behind, long timeout_us) {
  const uint64_t want = r.tail.load(std::memory_order_relaxed) + behind;
  if (r.head.load(std::memory_order_acquire) > want) return &r.slots[want % r.slots.size()];
  if (timeout_us <= 0) return nullptr;
  if (r.waiter == nullptr) {
    ring_sleep(r, want, timeout_us);
  } else {
    // The waiter may start the ring again at its first slot: the frame
    // wanted is the one `behind` the oldest, wherever that is.
    const int64_t deadline = now_us() + timeout_us;
    for (long left = timeout_us; left > 0; left = long(deadline - now_us())) {
      const bool more = r.waiter(r.waiter_user, r, behind, left);
      if (ring_ready(r, behind) || !more) break;
    }
  }
  if (!ring_has(r, behind)) return nullptr;
  const uint64_t at = r.tail.load(std::memory_order_relaxed) + behind;
  return &r.slots[at % r.slots.size()];
}

bool ring_ready(const frame_ring &r, uint64_t behind) {
  return ring_has(r, behind) || (r.sink != nullptr && r.sink->n > 0);
}

void ring_rewind(frame_ring &r) {
  if (r.head.load(std::memory_order_relaxed) != r.tail.load(std::memory_order_relaxed)) return;
  r.head.store(0, std::memory_order_relaxed);
  r.tail.store(0, std::memory_order_relaxed);
  r.tail_seen = 0;
}

void ring_pop(frame_ring &r) {
  r.tail.store(r.tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void ring_clear(frame_ring &r) {
  r.tail.store(r.head.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace vzsoapy
