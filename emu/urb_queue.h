// SPDX-License-Identifier: MIT
// A queue of requests, oldest first, linked through urb::next: the pending
// stream requests, the other requests in flight and each context's completed
// ones are all kept in one. A request is in one queue at a time, and a queue
// never allocates.
#pragma once

#include "model.h"

namespace rxemu {

struct urb_queue {
  urb *head = nullptr;
  urb *tail = nullptr;
  int count = 0;
};

inline void queue_push(urb_queue &q, urb *u) {
  u->next = nullptr;
  if (q.tail != nullptr)
    q.tail->next = u;
  else
    q.head = u;
  q.tail = u;
  q.count++;
}

inline urb *queue_pop(urb_queue &q) {
  urb *u = q.head;
  q.head = u->next;
  if (q.head == nullptr) q.tail = nullptr;
  q.count--;
  u->next = nullptr;
  return u;
}

// Unlinks every request `take(u)` selects, in queue order, and then hands it
// to `then(u)`, which may put it into another queue. Returns how many.
template <class Take, class Then>
int queue_take_if(urb_queue &q, Take take, Then then) {
  int taken = 0;
  urb *prev = nullptr;
  for (urb *p = q.head; p != nullptr;) {
    urb *next = p->next;
    if (take(p)) {
      if (prev == nullptr)
        q.head = next;
      else
        prev->next = next;
      if (q.tail == p) q.tail = prev;
      q.count--;
      p->next = nullptr;
      taken++;
      then(p);
    } else {
      prev = p;
    }
    p = next;
  }
  return taken;
}

inline bool queue_remove(urb_queue &q, urb *u) {
  return queue_take_if(
             q, [u](urb *p) { return p == u; }, [](urb *) {}) > 0;
}

}  // namespace rxemu
