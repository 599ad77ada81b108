// SPDX-License-Identifier: MIT
// The link test: every completed streaming transfer is counted by its
// status, recorded when capturing and cut into frames by the program's own
// parser (the frames and their digest); the frame guard, which every front
// end that hands samples on uses, counts the frames missing between whole
// frames and gives those to the SigMF recording. Nothing is drawn.
#include "link/link.h"

#include "recording/sigmf_writer.h"

#include "dsp/frame_guard.h"
#include "dsp/unpack.h"
#include "usb/usb.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The digest: 64-bit FNV-1a in four lanes over the frame's words taken four
// at a time, so that the multiplications of the lanes overlap instead of
// queueing one behind the other a word at a time.
constexpr uint64_t digest_basis = 0xcbf29ce484222325ULL;
constexpr uint64_t digest_prime = 0x100000001b3ULL;
constexpr int digest_lanes = 4;

struct link_state {
  link_totals totals;
  bool capturing = false;
  sigmf_writer *recording = nullptr;  // every whole frame also goes to the SigMF recording
  bool together = false;              // every whole frame also goes to the cross-spectra
  unpack_state parser;
  frame_guard guard;
  uint64_t lanes[digest_lanes] = {digest_basis, digest_basis, digest_basis, digest_basis};
};

link_state &S() {
  static link_state s;
  return s;
}

// Frames are assembled here, not in the display's paket.
uint16_t words[paket_words];

uint64_t digest_fold(const uint64_t lanes[digest_lanes]) {
  uint64_t d = digest_basis;
  for (int k = 0; k < digest_lanes; k++) d = (d ^ lanes[k]) * digest_prime;
  return d;
}

// Lane 0 takes the length, then group j of four words (word 4j in the low
// 16 bits, a last short group filled with zero words) goes to lane j mod 4.
// The digest folds the lanes into the basis, lane 0 first.
uint64_t digest_frame(uint64_t lanes[digest_lanes], const uint16_t *w, unsigned int n) {
  auto group = [w](size_t at) {
    uint64_t g;
    if constexpr (std::endian::native == std::endian::little) {
      memcpy(&g, w + at, sizeof g);  // one load: the words in memory order are the value's from the low end
    } else {
      g = uint64_t(w[at]) | uint64_t(w[at + 1]) << 16 | uint64_t(w[at + 2]) << 32 | uint64_t(w[at + 3]) << 48;
    }
    return g;
  };
  uint64_t h0 = (lanes[0] ^ n) * digest_prime, h1 = lanes[1], h2 = lanes[2], h3 = lanes[3];
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    h0 = (h0 ^ group(i)) * digest_prime;
    h1 = (h1 ^ group(i + 4)) * digest_prime;
    h2 = (h2 ^ group(i + 8)) * digest_prime;
    h3 = (h3 ^ group(i + 12)) * digest_prime;
  }
  uint64_t *h[digest_lanes] = {&h0, &h1, &h2, &h3};
  for (int lane = 0; i < n; i += 4, lane++) {
    uint64_t g = 0;
    for (size_t k = 0; k < 4 && i + k < n; k++) g |= uint64_t(w[i + k]) << (16 * k);
    *h[lane] = (*h[lane] ^ g) * digest_prime;
  }
  lanes[0] = h0, lanes[1] = h1, lanes[2] = h2, lanes[3] = h3;
  return digest_fold(lanes);
}

void count_frame() {
  link_state &s = S();
  s.totals.frames++;
  // The frame's length and words, so that a replay that cuts the stream
  // differently shows up.
  s.totals.digest = digest_frame(s.lanes, words, s.parser.pkp);
}

// A whole frame the guard let through, at its place in the stream.
void whole_frame(const guard_frame &f) {
  link_state &s = S();
  if (f.missing > 0) {
    // The display's line for a gap, with the frames missing between whole
    // frames, the turns of the counter counted.
    printf("%llu lost packets!\n", static_cast<unsigned long long>(f.missing));
    s.totals.lost += f.missing;
    if (!f.count_known) s.totals.lost_not_known++;
  }
  if (s.recording != nullptr)
    sigmf_frame(*s.recording, f.words, {f.index, f.missing, f.left_out, f.count_known});
  if (s.together) together_frame(f.words, unsigned(frame_words));
}

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct status_name {
  int status;
  const char *name;
};
constexpr status_name status_names[] = {
    {LIBUSB_TRANSFER_ERROR, "error"},         {LIBUSB_TRANSFER_TIMED_OUT, "timeout"},
    {LIBUSB_TRANSFER_CANCELLED, "cancelled"}, {LIBUSB_TRANSFER_STALL, "stall"},
    {LIBUSB_TRANSFER_NO_DEVICE, "nodevice"},  {LIBUSB_TRANSFER_OVERFLOW, "overflow"},
};

}  // namespace

uint64_t link_totals::errors() const {
  uint64_t n = 0;
  for (int k = 0; k < status_kinds; k++)
    if (k != LIBUSB_TRANSFER_COMPLETED) n += by_status[k];
  return n;
}

void link_reset(bool capturing, const frame_guard_settings &guard) {
  link_state &s = S();
  s.totals = link_totals{};
  s.parser = unpack_state{};
  for (uint64_t &lane : s.lanes) lane = digest_basis;
  s.totals.digest = digest_fold(s.lanes);
  s.capturing = capturing;
  s.recording = nullptr;
  s.together = false;
  guard_reset(s.guard, guard);
}

void link_record(sigmf_writer *recording) { S().recording = recording; }

void link_end() { guard_flush(S().guard, whole_frame); }

double link_frame_rate(double *span_s) { return guard_measured_fps(S().guard, span_s); }

void link_counts_known() { S().totals.lost_not_known = 0; }

uint64_t link_stream_frames() { return S().guard.have_ref ? S().guard.ref_index + 1 : 0; }

void link_together(bool on) { S().together = on; }

void link_transfer(int status, const unsigned char *bytes, int length) {
  link_state &s = S();
  s.totals.transfers++;
  s.totals.by_status[status >= 0 && status < status_kinds ? status : status_kinds - 1]++;
  if (length <= 0) return;
  s.totals.bytes += uint64_t(length);
  // A record for each 512-byte packet: the parser makes of them what it
  // makes of the whole transfer, and a record of a deep transfer then still
  // fits its 16-bit length and any pool it is replayed into.
  if (s.capturing)
    for (int at = 0; at < length; at += packet_size)
      capture_record(bytes + at, std::min(packet_size, length - at));
  unpack_packets(s.parser, words, bytes, length, count_frame);
  guard_packets(s.guard, bytes, length, s.guard.settings.clock ? now_ns() : 0, whole_frame);
}

void link_callback(libusb_transfer *transfer, void *) {
  // Whatever arrived counts, also after an error, as in the display program.
  link_transfer(transfer->status, transfer->buffer, transfer->actual_length);
}

const link_totals &link_counts() { return S().totals; }

void link_second_line(char *text, size_t size, double seconds, const link_totals &now, uint64_t bytes_before,
                      double interval) {
  const double mbps = interval > 0 ? double(now.bytes - bytes_before) / interval / 1e6 : 0.0;
  int n =
      snprintf(text, size, "%.0f s: %llu frames, %llu lost, %.2f MB/s, errors:", seconds,
               static_cast<unsigned long long>(now.frames), static_cast<unsigned long long>(now.lost), mbps);
  bool any = false;
  for (const status_name &k : status_names) {
    if (now.by_status[k.status] == 0 || n < 0 || size_t(n) >= size) continue;
    n += snprintf(text + n, size - size_t(n), "%s %s %llu", any ? "," : "", k.name,
                  static_cast<unsigned long long>(now.by_status[k.status]));
    any = true;
  }
  // A status libusb may add later is counted in the last kind.
  const uint64_t other = now.by_status[status_kinds - 1];
  if (other > 0 && n >= 0 && size_t(n) < size) {
    n += snprintf(text + n, size - size_t(n), "%s other %llu", any ? "," : "",
                  static_cast<unsigned long long>(other));
    any = true;
  }
  if (!any && n >= 0 && size_t(n) < size) snprintf(text + n, size - size_t(n), " none");
}

void link_summary(char *text, size_t size, double seconds, const link_totals &t,
                  const capture_totals *capture) {
  const double mbps = seconds > 0 ? double(t.bytes) / seconds / 1e6 : 0.0;
  int n =
      snprintf(text, size, "seconds=%.1f frames=%llu lost=%llu mbps=%.2f errors=%llu digest=%016llx", seconds,
               static_cast<unsigned long long>(t.frames), static_cast<unsigned long long>(t.lost), mbps,
               static_cast<unsigned long long>(t.errors()), static_cast<unsigned long long>(t.digest));
  if (capture == nullptr || n < 0 || size_t(n) >= size) return;
  // Why the file is not whole: records left out while the disk fell behind,
  // a write that failed and ended the run, a reader that stopped taking.
  const char *state = capture->end == ring_end::failed    ? "failed"
                      : capture->end == ring_end::stalled ? "stalled"
                      : capture->unwritten > 0            ? "behind"
                                                          : "whole";
  snprintf(text + n, size - size_t(n), " unwritten=%llu capture=%s",
           static_cast<unsigned long long>(capture->unwritten), state);
}

int link_status(bool streamed, const link_totals &t, const capture_totals *capture) {
  if (!streamed || t.frames == 0) return link_status_no_stream;
  if (capture != nullptr && !capture->whole()) return link_status_incomplete;
  return t.lost > 0 ? link_status_lost : 0;
}
