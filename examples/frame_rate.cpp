// SPDX-License-Identifier: MIT
// frame_rate: a small front end of the receiver library. It streams for a
// number of seconds and prints how many frames came, their rate, and how
// many the frame counter says were lost.
//
//   frame_rate [-d SERIAL] [-p N] [-s BYTES] [-t SECONDS] [-b BITSTREAM]
//
// (the first bridge on the bus, the default pool, 2 seconds; the FPGA is
// configured with BITSTREAM when one is given.)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dsp/unpack.h"
#include "session/command_line.h"
#include "session/options.h"
#include "session/session.h"

namespace {

struct frame_count {
  unpack_state parser;
  uint16_t words[paket_words];
  long frames = 0;
  long lost = 0;
  int last_counter = -1;  // none yet: the first frame sets it
};

// The pool hands every completed transfer here, with the `user` given to
// session_fill.
void count_frames(libusb_transfer *transfer, void *user) {
  auto *c = static_cast<frame_count *>(user);
  if (transfer->status != LIBUSB_TRANSFER_COMPLETED) return;
  unpack_packets(c->parser, c->words, transfer->buffer, transfer->actual_length, [c] {
    const int counter = c->words[0] & frame_counter_mask;
    if (c->last_counter >= 0) c->lost += (counter - c->last_counter - 1) & frame_counter_mask;
    c->last_counter = counter;
    c->frames++;
  });
}

// The command line: the rows every front end of the stream takes (-d, -p,
// -s, from the library), then the example's own, over the library's parser.
struct settings {
  const char *serial = nullptr;
  int transfers = pool_size;
  int transfer_size = packet_size;
  double seconds = 2.0;
  const char *bitstream = nullptr;
};

constexpr option_row own_rows[] = {
    {'t', "time", "SECONDS", "stream for SECONDS seconds (default 2)"},
    {'b', "bitstream", "FILE", "configure the FPGA with FILE first (default: it is configured)"},
    help_row,
};

bool store(int id, const char *arg, void *user, parse_result &r) {
  auto *s = static_cast<settings *>(user);
  if (store_stream_option("frame_rate", id, arg, stream_choice{&s->serial, &s->transfers, &s->transfer_size},
                          r))
    return true;
  if (r.verdict != parse_verdict::run) return false;  // one of them, refused
  switch (id) {
    case 't':
      s->seconds = atof(arg);
      if (s->seconds > 0) return true;
      command_refuse(r, "frame_rate", "-t needs a number of seconds above 0, not", arg);
      return false;
    case 'b':
      s->bitstream = arg;
      return true;
    default:
      r.verdict = parse_verdict::help;
      return false;
  }
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The library's console lines (what each stage says) go to stderr: stdout
// holds only the result.
void to_stderr(console_stream /*to*/, const char *text, size_t length, void * /*user*/) {
  fwrite(text, 1, length, stderr);
}

// A stage that did not get to its end: its stop line, status 1.
void check(const stage_result &r) {
  if (r.ok()) return;
  fprintf(stderr, "frame_rate: %s\n", r.why);
  exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  option_row rows[8];
  size_t n = 0;
  for (const option_row &row : stream_option_rows) rows[n++] = row;
  for (const option_row &row : own_rows) rows[n++] = row;
  settings set;
  const parse_result parsed =
      parse_command_line(command_line{"frame_rate", std::span(rows, n), store, &set}, argc, argv);
  if (parsed.verdict == parse_verdict::help) {
    char text[1024] = "Usage: frame_rate";
    command_synopsis(std::span(rows, n), text, sizeof text);
    strncat(text, "\n", sizeof text - strlen(text) - 1);
    command_option_lines(std::span(rows, n), text, sizeof text);
    fputs(text, stdout);
    return 0;
  }
  if (parsed.verdict != parse_verdict::run) {
    fprintf(stderr, "%s\n", parsed.message);
    return 2;
  }
  static stream_session session;
  static frame_count count;
  console_set_sink(to_stderr, nullptr);

  // The stages in their order; set_priority is left out (it needs rights).
  check(session_map_pool(&session, pool_shape{set.transfers, set.transfer_size}));
  if (set.bitstream != nullptr) check(configure_fpga(set.serial, set.bitstream, false));
  const stage_result opened = session_open(&session, set.serial);
  check(opened);
  if (!opened.whole()) fprintf(stderr, "frame_rate: %s\n", opened.fault);
  check(session_fill(&session, count_frames, &count));
  check(session_submit(&session));

  const double start = now();
  while (now() - start < set.seconds && !session_gone(&session)) session_service(&session, loop_wait_us);
  const double elapsed = now() - start;
  session_end(&session);

  printf("%ld frames in %.2f s: %.1f frames/s, %ld lost\n", count.frames, elapsed,
         elapsed > 0 ? double(count.frames) / elapsed : 0.0, count.lost);
  return 0;
}
