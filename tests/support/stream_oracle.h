// SPDX-License-Identifier: MIT
// Test support: what a host must make of the receiver's sample stream, worked
// out from the stream's format alone. It never calls the program's parser or
// its frame-counter check, so that a fault in either shows as a difference.
//
//   vz_test::stream_oracle o;
//   o.transfer(buffer, actual_length);   // for every completed transfer, in order
//   EXPECT_EQ(lost_lines_of(program_output), o.lost);
//
// The format: every transfer begins with the bridge's two status bytes, which
// are no part of the stream. A frame is the sync pair 0xAA 0x55, a big-endian
// count of words, then that many big-endian words; whatever else lies between
// frames is skipped. A 0xAA followed by anything but 0x55 is skipped with that
// byte, which is not looked at again as the start of a pair. Once a count has
// been read, its words follow whatever their values. A count of 0 announces no
// words: nothing is delivered and the hunt for the next pair goes on.
//
// The frame counter: the low 12 bits of a frame's first word. Each complete
// frame is compared with the one before (the first with 0); a difference d,
// taken modulo 4096, above 1 is reported as "d - 1 lost packets!".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vz_test {

struct stream_oracle {
  std::vector<int> counts;         // the count field of every frame, in stream order, 0 included
  std::vector<uint32_t> counters;  // the frame counter of every frame that delivered words
  size_t skipped = 0;              // stream bytes outside every frame
  std::vector<long> lost;          // the N of each "N lost packets!" line, in order
  std::vector<size_t> lost_at;     // for each line, the frame (index into counters) that prints it
  // What a front end that hands samples on (the frame guard) lets through:
  // a frame of 4099 words that the stream follows directly with a sync
  // pair. The counters of those frames, and the frames missing between them
  // (d - 1 for a difference d above 1, the first such frame setting the
  // counter; the same counter again is no frame): the N of each of the
  // link's "N lost packets!" lines, for gaps shorter than a turn of the
  // counter.
  std::vector<uint32_t> whole_counters;
  std::vector<long> whole_lost;
  // Called with the words of each such frame, when set.
  std::function<void(const std::vector<uint16_t> &)> on_whole;
  // The end of the stream: a frame that nothing followed counts as followed.
  void finish();
  // Called with the words of each frame that delivered words, when set.
  std::function<void(const std::vector<uint16_t> &)> on_frame;

  // One completed transfer: `len` bytes at `buf`, the two status bytes first.
  void transfer(const unsigned char *buf, int len);
  // Bytes of the stream itself, status bytes already removed.
  void stream(const uint8_t *bytes, size_t n);
  void stream(const std::vector<uint8_t> &bytes) { stream(bytes.data(), bytes.size()); }

  // Frames missing between consecutive frames, by their counters, in total
  // (the first frame is not compared with 0 here).
  uint64_t gaps() const;

 private:
  enum class phase { hunting, sync_seen, header, payload };
  phase phase_ = phase::hunting;
  std::vector<uint8_t> header_;  // the two count bytes as they arrive
  size_t count_ = 0;
  size_t got_ = 0, left_ = 0;    // payload bytes received and still to come
  std::vector<uint16_t> words_;  // the frame's words as far as they are assembled
  uint8_t high_ = 0;             // the high byte of the word being assembled
  uint32_t last_counter_ = 0;
  bool waiting_ = false;  // a frame of 4099 words waits for what follows it
  uint32_t waiting_counter_ = 0;
  std::vector<uint16_t> waiting_words_;  // kept for on_whole
  void followed(bool directly);

  // One byte outside a payload.
  void byte(uint8_t b);
  // Byte `at` of the payload.
  void payload_byte(size_t at, uint8_t b);
  void complete();
};

}  // namespace vz_test
