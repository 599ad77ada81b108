// SPDX-License-Identifier: MIT
// Test support: the sample stream's frames and lost-frame lines as a host must
// find them (see stream_oracle.h).
#include "support/stream_oracle.h"

#include <algorithm>

namespace vz_test {

// A transfer of two bytes or fewer adds nothing; the check also keeps a small or negative length
// from wrapping in the cast to size_t.
void stream_oracle::transfer(const unsigned char *buf, int len) {
  constexpr int status_bytes = 2;
  if (len > status_bytes) stream(buf + status_bytes, size_t(len - status_bytes));
}

// The parser's position lives in the members, so a frame may be split at any byte across calls.
void stream_oracle::stream(const uint8_t *bytes, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (phase_ != phase::payload) {
      byte(bytes[i++]);
      continue;
    }
    // A payload is taken whole, whatever its bytes hold. Its words are
    // assembled only as far as they are looked at: the first for the
    // counter, all of them for on_frame.
    const size_t take = std::min(n - i, left_);
    // Without a callback only bytes 0 and 1 are assembled, even when they arrive in separate
    // calls; complete() needs that first word.
    const size_t wanted = on_frame || on_whole ? take : std::min(take, got_ < 2 ? 2 - got_ : 0);
    for (size_t k = 0; k < wanted; k++) payload_byte(got_ + k, bytes[i + k]);
    got_ += take;
    left_ -= take;
    i += take;
    if (left_ == 0) complete();
  }
}

void stream_oracle::byte(uint8_t b) {
  switch (phase_) {
    case phase::hunting:
      if (b == 0xAA) {
        phase_ = phase::sync_seen;
      } else {
        skipped++;
        followed(false);
      }
      return;
    case phase::sync_seen:
      if (b == 0x55) {
        phase_ = phase::header;
        header_.clear();
        followed(true);
      } else {
        // Counts the held 0xAA and this byte: AA AA 55 skips all three and opens no frame.
        skipped += 2;
        phase_ = phase::hunting;
        followed(false);
      }
      return;
    case phase::header:
      header_.push_back(b);
      if (header_.size() < 2) return;
      // For example, 0x10 0x03 gives 16 * 256 + 3 = 4099 words, so 8198 payload bytes.
      count_ = size_t(header_[0]) * 256 + header_[1];
      if (count_ == 0) {
        counts.push_back(0);
        phase_ = phase::hunting;
        followed(false);
        return;
      }
      words_.clear();
      got_ = 0;
      left_ = 2 * count_;
      phase_ = phase::payload;
      return;
    case phase::payload:
      break;  // taken in stream()
  }
}

void stream_oracle::payload_byte(size_t at, uint8_t b) {
  if (at % 2 == 0)
    high_ = b;
  else
    words_.push_back(uint16_t(high_ * 256 + b));
}

// The count is at least 1 here, so words_[0] exists.
void stream_oracle::complete() {
  phase_ = phase::hunting;
  counts.push_back(int(count_));
  const uint32_t counter = words_[0] % 4096;
  // Adding 4096 first keeps the unsigned subtraction from wrapping: 1 after 4095 gives 2, one lost
  // frame.
  const uint32_t d = (counter + 4096 - last_counter_) % 4096;
  if (d > 1) {
    lost.push_back(long(d) - 1);
    // Taken before the push below, so it is this frame's own index.
    lost_at.push_back(counters.size());
  }
  last_counter_ = counter;
  counters.push_back(counter);
  waiting_ = count_ == 4099;
  waiting_counter_ = counter;
  if (waiting_ && on_whole) waiting_words_ = words_;
  if (on_frame) on_frame(words_);
}

// Settles the waiting frame once; later calls do nothing until another 4099-word frame completes.
void stream_oracle::followed(bool directly) {
  if (!waiting_) return;
  waiting_ = false;
  if (!directly) return;
  const uint32_t c = waiting_counter_;
  if (!whole_counters.empty()) {
    // Compared with the last frame let through, so a rejected one counts as missing: 7, then 9,
    // records 1.
    const uint32_t d = (c + 4096 - whole_counters.back()) % 4096;
    if (d == 0) return;
    if (d > 1) whole_lost.push_back(long(d) - 1);
  }
  whole_counters.push_back(c);
  if (on_whole) on_whole(waiting_words_);
}

void stream_oracle::finish() { followed(true); }

uint64_t stream_oracle::gaps() const {
  uint64_t missing = 0;
  // 5 after 2 adds 2; a repeated counter adds 4095, unlike in complete(), which records nothing
  // for it.
  for (size_t i = 1; i < counters.size(); i++) missing += (counters[i] + 4096 - counters[i - 1] - 1) % 4096;
  return missing;
}

}  // namespace vz_test
