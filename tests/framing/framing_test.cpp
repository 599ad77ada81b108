// SPDX-License-Identifier: MIT
// The frame parser: the stream format's edge cases, the bulk fast path
// against the byte-at-a-time state machine for every way a stream can be cut
// into transfers, transfers of several packets against the same packets one
// transfer each, and the parser against the tests' stream oracle.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "dsp/unpack.h"
#include "support/stream_oracle.h"

namespace {

using bytes = std::vector<uint8_t>;
using words = std::vector<uint16_t>;

constexpr int buffer_words = 65536;

// What a consumer saw at one call: the finished frame and the parser's state.
struct frame_call {
  words frame;  // words[0 .. pkp)
  int stanje;
  int dolzina;
  bool operator==(const frame_call &) const = default;
};

// The word buffer starts with a pattern, so untouched words can be told apart.
words patterned_buffer() {
  words w(buffer_words);
  for (int i = 0; i < buffer_words; i++) w[i] = uint16_t(0xC000 ^ (i * 0x9E37));
  return w;
}

// fast and bytewise take a transfer as one packet; packets cuts it into
// 512-byte packets first, as the completion path does.
enum class core { fast, bytewise, packets };

const char *name_of(core c) {
  return c == core::fast ? "fast" : c == core::bytewise ? "bytewise" : "packets";
}

struct parser {
  unpack_state st;
  words buf = patterned_buffer();
  std::vector<frame_call> calls;

  void feed(core c, const bytes &transfer) { feed(c, transfer.data(), int(transfer.size())); }

  void feed(core c, const uint8_t *data, int len) {
    auto record = [this] {
      calls.push_back({words(buf.begin(), buf.begin() + st.pkp), st.stanje, st.dolzina});
    };
    if (c == core::fast)
      unpack_core(st, buf.data(), data, len, record);
    else if (c == core::bytewise)
      unpack_bytewise_core(st, buf.data(), data, len, record);
    else
      unpack_packets(st, buf.data(), data, len, record);
  }
};

void expect_same(const parser &a, const parser &b, const std::string &where) {
  EXPECT_EQ(a.st.stanje, b.st.stanje) << where;
  EXPECT_EQ(a.st.dolzina, b.st.dolzina) << where;
  EXPECT_EQ(a.st.pkp, b.st.pkp) << where;
  EXPECT_EQ(a.calls.size(), b.calls.size()) << where;
  EXPECT_TRUE(a.calls == b.calls) << where;
  EXPECT_TRUE(a.buf == b.buf) << where;
}

// The status bytes the bridge puts at the head of every transfer. Making them
// a sync pair shows at once if the parser ever takes them for stream data.
constexpr uint8_t status0 = 0xAA, status1 = 0x55;

bytes transfer_of(const uint8_t *data, size_t n) {
  bytes t{status0, status1};
  t.insert(t.end(), data, data + n);
  return t;
}

// The stream cut at the given positions into transfers.
std::vector<bytes> cut(const bytes &stream, const std::vector<size_t> &at) {
  std::vector<bytes> out;
  size_t from = 0;
  for (size_t p : at) {
    out.push_back(transfer_of(stream.data() + from, p - from));
    from = p;
  }
  out.push_back(transfer_of(stream.data() + from, stream.size() - from));
  return out;
}

// Cut into transfers carrying `chunk` stream bytes each, as the bridge does
// (510 data bytes in a 512-byte packet).
std::vector<bytes> cut_every(const bytes &stream, size_t chunk) {
  std::vector<size_t> at;
  for (size_t p = chunk; p < stream.size(); p += chunk) at.push_back(p);
  return cut(stream, at);
}

void append_frame(bytes &s, const words &w) {
  s.insert(s.end(), {0xAA, 0x55, uint8_t(w.size() >> 8), uint8_t(w.size())});
  for (uint16_t x : w) s.insert(s.end(), {uint8_t(x >> 8), uint8_t(x)});
}

words ramp(int n, uint16_t start) {
  words w(n);
  for (int i = 0; i < n; i++) w[i] = uint16_t(start + i * 0x0101);
  return w;
}

// --- the format's edge cases -----------------------------------------------

struct edge_case {
  std::string name;
  bytes stream;
  size_t chunk;  // stream bytes per transfer; 0: the whole stream in one transfer
  std::vector<words> frames;
  int stanje_after;
  std::vector<std::pair<int, uint16_t>> buffer_after;  // (index, word); others keep the pattern
};

bytes frames_stream(std::initializer_list<words> frames) {
  bytes s;
  for (const words &w : frames) append_frame(s, w);
  return s;
}

std::vector<edge_case> edge_cases() {
  std::vector<edge_case> cases;

  cases.push_back({"second_AA_of_AA_AA_55_is_no_first_sync_byte",
                   {0xAA, 0xAA, 0x55, 0x00, 0x01, 0x12, 0x34, 0xAA, 0x55, 0x00, 0x01, 0x56, 0x78},
                   0,
                   {{0x5678}},
                   0,
                   {{0, 0x5678}}});

  cases.push_back({"sync_pair_inside_a_payload_is_data",
                   {0xAA, 0x55, 0x00, 0x03, 0xAA, 0x55, 0x00, 0x01, 0xAA, 0x55},
                   0,
                   {{0xAA55, 0x0001, 0xAA55}},
                   0,
                   {{0, 0xAA55}, {1, 0x0001}, {2, 0xAA55}}});

  {
    // Two whole frames and the start of a third in one transfer: the first
    // call must see the first frame intact, before the second overwrites it.
    bytes s = frames_stream({{0x1111, 0x2222}, {0x3333}});
    s.insert(s.end(), {0xAA, 0x55, 0x00});
    cases.push_back({"two_frames_in_one_transfer_each_reach_the_consumer_in_order",
                     s,
                     0,
                     {{0x1111, 0x2222}, {0x3333}},
                     3,
                     {{0, 0x3333}, {1, 0x2222}}});
  }

  {
    // The largest count fills all but the buffer's last word.
    words big = ramp(65535, 0x0102);
    std::vector<std::pair<int, uint16_t>> after;
    for (int i = 0; i < 65535; i++) after.push_back({i, big[i]});
    cases.push_back({"count_65535_fills_all_but_the_last_word", frames_stream({big}), 510, {big}, 0, after});
  }

  cases.push_back({"count_1_keeps_the_rest_of_the_longer_frame_before_it",
                   frames_stream({{0x0A0B, 0x0C0D, 0x0E0F, 0x1011}, {0xFEDC}}),
                   0,
                   {{0x0A0B, 0x0C0D, 0x0E0F, 0x1011}, {0xFEDC}},
                   0,
                   {{0, 0xFEDC}, {1, 0x0C0D}, {2, 0x0E0F}, {3, 0x1011}}});

  // A count of 0 is dropped: what follows is hunted through, not stored.
  cases.push_back({"count_0_is_skipped_and_the_next_sync_pair_is_found",
                   {0xAA, 0x55, 0x00, 0x00, 0xFF, 0xFF, 0x11, 0xAA, 0x55, 0x00, 0x01, 0x12, 0x34},
                   0,
                   {{0x1234}},
                   0,
                   {{0, 0x1234}}});
  cases.push_back({"count_0_directly_followed_by_a_frame",
                   {0xAA, 0x55, 0x00, 0x00, 0xAA, 0x55, 0x00, 0x02, 0xAB, 0xCD, 0xEF, 0x01},
                   0,
                   {{0xABCD, 0xEF01}},
                   0,
                   {{0, 0xABCD}, {1, 0xEF01}}});
  cases.push_back({"count_0_at_the_end_leaves_the_parser_hunting",
                   {0xAA, 0x55, 0x00, 0x00, 0x12, 0x34, 0x56},
                   0,
                   {},
                   0,
                   {}});

  cases.push_back(
      {"count_is_in_words_and_big_endian", {0xAA, 0x55, 0x01, 0x00, 0x55}, 0, {}, 5, {{0, 0x5500}}});

  cases.push_back({"junk_before_the_first_frame_is_skipped",
                   {0x00, 0x55, 0xAA, 0x00, 0x55, 0xFF, 0xAA, 0x55, 0x00, 0x01, 0x80, 0x01},
                   0,
                   {{0x8001}},
                   0,
                   {{0, 0x8001}}});
  return cases;
}

class edge : public testing::TestWithParam<edge_case> {};

TEST_P(edge, both_parsers_give_the_frames_state_and_buffer_of_the_format) {
  const edge_case &c = GetParam();
  const auto transfers = c.chunk == 0 ? cut(c.stream, {}) : cut_every(c.stream, c.chunk);
  for (core k : {core::fast, core::bytewise}) {
    SCOPED_TRACE(k == core::fast ? "fast" : "bytewise");
    parser p;
    for (const bytes &t : transfers) p.feed(k, t);

    ASSERT_EQ(p.calls.size(), c.frames.size());
    for (size_t i = 0; i < c.frames.size(); i++) {
      EXPECT_TRUE(p.calls[i].frame == c.frames[i]) << "call " << i;
      EXPECT_EQ(p.calls[i].stanje, 0) << "call " << i;
      EXPECT_EQ(p.calls[i].dolzina, 0) << "call " << i;
    }
    EXPECT_EQ(p.st.stanje, c.stanje_after);

    words expected = patterned_buffer();
    for (auto [i, w] : c.buffer_after) expected[i] = w;
    EXPECT_TRUE(p.buf == expected);
  }
}

INSTANTIATE_TEST_SUITE_P(framing, edge, testing::ValuesIn(edge_cases()),
                         [](const auto &info) { return info.param.name; });

// A transfer of 0, 1 or 2 bytes holds only (part of) the status bytes: in
// every state it changes nothing.
TEST(framing, transfers_of_at_most_two_bytes_change_nothing_in_any_state) {
  // Prefixes that leave the parser in states 0 ... 5 (with words already stored).
  const std::vector<bytes> prefixes = {{},
                                       {0xAA},
                                       {0xAA, 0x55},
                                       {0xAA, 0x55, 0x00},
                                       {0xAA, 0x55, 0x00, 0x03, 0x12, 0x34},
                                       {0xAA, 0x55, 0x00, 0x03, 0x12, 0x34, 0x56}};
  for (size_t s = 0; s < prefixes.size(); s++) {
    for (int len : {0, 1, 2}) {
      for (core k : {core::fast, core::bytewise, core::packets}) {
        parser p;
        p.feed(k, transfer_of(prefixes[s].data(), prefixes[s].size()));
        ASSERT_EQ(p.st.stanje, int(s));
        const parser before = p;
        // A whole packet's buffer of which only the first len bytes are given.
        std::array<uint8_t, 512> head{};
        head[0] = 0xAA;
        head[1] = 0x55;
        p.feed(k, head.data(), len);
        expect_same(p, before, "state " + std::to_string(s) + " len " + std::to_string(len));
      }
    }
  }
}

// --- cutting the stream anywhere ---------------------------------------------

// Junk, a frame whose payload holds sync pairs and a count-like pattern, a
// count-0 frame and a short frame: long enough for the bulk path's wide steps,
// and every state of the machine sits at some cut.
bytes split_stream() {
  bytes s = {0x13, 0xAA, 0xAA, 0x55, 0x07};
  words w = ramp(41, 0x0F10);
  w[5] = 0xAA55;
  w[6] = 0x0001;
  w[20] = 0x55AA;
  append_frame(s, w);
  s.insert(s.end(), {0xAA, 0x55, 0x00, 0x00, 0x42});
  append_frame(s, {0xAA55, 0x1234, 0x55AA});
  s.push_back(0xAA);
  return s;
}

parser parse_whole(const bytes &stream) {
  parser p;
  p.feed(core::bytewise, transfer_of(stream.data(), stream.size()));
  return p;
}

TEST(framing, a_stream_cut_once_anywhere_parses_as_if_whole) {
  const bytes s = split_stream();
  const parser whole = parse_whole(s);
  ASSERT_EQ(whole.calls.size(), 2u);
  for (size_t a = 0; a <= s.size(); a++) {
    for (core k : {core::fast, core::bytewise, core::packets}) {
      SCOPED_TRACE(name_of(k));
      parser p;
      for (const bytes &t : cut(s, {a})) p.feed(k, t);
      expect_same(p, whole, "cut at " + std::to_string(a));
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(framing, a_stream_cut_twice_anywhere_parses_as_if_whole) {
  const bytes s = split_stream();
  const parser whole = parse_whole(s);
  for (size_t a = 0; a <= s.size(); a++) {
    for (size_t b = a; b <= s.size(); b++) {
      parser p;
      for (const bytes &t : cut(s, {a, b})) p.feed(core::fast, t);
      expect_same(p, whole, "cuts at " + std::to_string(a) + ", " + std::to_string(b));
      if (testing::Test::HasFailure()) return;
    }
  }
}

// --- random streams ----------------------------------------------------------

// A stream of the kinds of things a receiver and a lossy link produce: valid
// frames of many lengths (now and then the largest, or a count of 0), frames
// cut short, and junk rich in sync bytes.
bytes random_stream(std::mt19937 &rng, size_t target) {
  auto pick = [&rng](int n) { return int(rng() % unsigned(n)); };
  bytes s;
  while (s.size() < target) {
    const int kind = pick(10);
    if (kind < 5) {
      int n = pick(4) == 0 ? 1 + pick(8) : 1 + pick(5000);
      if (pick(40) == 0) n = 65535;
      words w(n);
      for (auto &x : w) x = pick(8) == 0 ? 0xAA55 : uint16_t(rng());
      append_frame(s, w);
      if (kind == 0 && n > 2) s.resize(s.size() - 1 - size_t(pick(2 * n)));  // lost bytes
    } else if (kind < 7) {
      s.insert(s.end(), {0xAA, 0x55, 0x00, 0x00});
    } else {
      const int n = pick(20);
      for (int i = 0; i < n; i++) {
        const int r = pick(4);
        s.push_back(r == 0 ? 0xAA : r == 1 ? 0x55 : uint8_t(rng()));
      }
    }
  }
  return s;
}

// Transfer lengths as the bridge delivers them: mostly full packets, with
// short and empty ones from time-outs and errors.
int random_length(std::mt19937 &rng) {
  switch (rng() % 8) {
    case 0:
      return int(rng() % 3);  // 0, 1 or 2: nothing but status
    case 1:
      return 2 + int(rng() % 511);
    case 2:
      return 3 + int(rng() % 4);
    default:
      return 512;
  }
}

// The stream in transfers of random lengths, each led by two random status bytes.
std::vector<bytes> random_transfers(std::mt19937 &rng, const bytes &s) {
  std::vector<bytes> out;
  size_t at = 0;
  while (at < s.size()) {
    const int len = random_length(rng);
    const size_t take = std::min(s.size() - at, size_t(std::max(len - 2, 0)));
    bytes t = {uint8_t(rng()), uint8_t(rng())};
    t.insert(t.end(), s.begin() + long(at), s.begin() + long(at + take));
    if (len < 2) t.resize(size_t(len));  // shorter than its two status bytes
    at += take;
    out.push_back(std::move(t));
  }
  return out;
}

TEST(framing, random_streams_in_random_transfers_parse_alike_on_both_paths) {
  std::mt19937 rng(20261218);
  for (int round = 0; round < 40; round++) {
    const bytes s = random_stream(rng, 100000 + rng() % 300000);
    parser fast, ref, packets;
    int transfers = 0;
    for (const bytes &t : random_transfers(rng, s)) {
      fast.feed(core::fast, t);
      ref.feed(core::bytewise, t);
      packets.feed(core::packets, t);
      transfers++;
      ASSERT_EQ(fast.st.stanje, ref.st.stanje) << "round " << round << " transfer " << transfers;
      ASSERT_EQ(fast.st.pkp, ref.st.pkp) << "round " << round << " transfer " << transfers;
      ASSERT_EQ(fast.calls.size(), ref.calls.size()) << "round " << round << " transfer " << transfers;
    }
    expect_same(fast, ref, "round " + std::to_string(round));
    // A transfer of one packet takes the one-packet path unchanged.
    expect_same(packets, fast, "packets, round " + std::to_string(round));
    EXPECT_GT(ref.calls.size(), 0u);
    if (testing::Test::HasFailure()) return;
  }
}

// The oracle the end-to-end tests judge the program by, written from the
// format alone: on the same random transfers it must find the very frames the
// parser hands on, so that neither can be wrong alone unnoticed.
TEST(framing, random_streams_give_the_oracles_frames) {
  std::mt19937 rng(20261219);
  for (int round = 0; round < 20; round++) {
    const bytes s = random_stream(rng, 50000 + rng() % 200000);
    parser program;
    vz_test::stream_oracle oracle;
    std::vector<words> expected;
    oracle.on_frame = [&expected](const words &w) { expected.push_back(w); };
    for (const bytes &t : random_transfers(rng, s)) {
      program.feed(core::fast, t);
      oracle.transfer(t.data(), int(t.size()));
    }
    ASSERT_EQ(program.calls.size(), expected.size()) << "round " << round;
    for (size_t i = 0; i < expected.size(); i++)
      ASSERT_EQ(program.calls[i].frame, expected[i]) << "round " << round << " frame " << i;
    EXPECT_GT(expected.size(), 0u);
  }
}

// --- transfers of several packets ----------------------------------------------

// What the bridge sends: packets of its two status bytes and up to 510 stream
// bytes. A packet shorter than 512 bytes ends the transfer it lands in.
constexpr size_t packet_bytes = 512;

bool is_short(const bytes &packet) { return packet.size() < packet_bytes; }

// The stream cut into packets of the given lengths (status bytes included),
// cycled; a length below 2 is a packet cut inside its status bytes.
std::vector<bytes> packetize(const bytes &stream, const std::vector<int> &lengths) {
  std::vector<bytes> out;
  size_t at = 0;
  for (size_t k = 0; at < stream.size(); k++) {
    const int len = lengths[k % lengths.size()];
    const size_t take = std::min(stream.size() - at, size_t(std::max(len - 2, 0)));
    bytes p = transfer_of(stream.data() + at, take);
    if (len < 2) p.resize(size_t(len));
    at += take;
    out.push_back(p);
  }
  return out;
}

// The reference: every packet its own transfer, through the byte-at-a-time
// parser; `after[i]` is the parser as packet i leaves it.
struct per_packet {
  parser p;
  std::vector<parser> after;
  explicit per_packet(const std::vector<bytes> &packets) {
    for (const bytes &k : packets) {
      p.feed(core::bytewise, k);
      after.push_back(p);
    }
  }
};

// Packets [from, to) as one transfer.
bytes joined(const std::vector<bytes> &packets, size_t from, size_t to) {
  bytes t;
  for (size_t i = from; i < to; i++) t.insert(t.end(), packets[i].begin(), packets[i].end());
  return t;
}

struct packet_case {
  std::string name;
  bytes stream;
  std::vector<int> lengths;  // packet lengths, cycled
};

// Frames of several lengths with sync pairs in their payloads, junk, a count
// of 0 and a frame longer than a packet, so that packet heads fall inside
// the count, between the bytes of a word and inside the sync pair.
bytes packet_stream() {
  bytes s = {0x13, 0xAA, 0xAA, 0x55, 0x07};
  words w = ramp(700, 0x0F10);
  w[254] = 0xAA55;
  w[255] = 0x0002;
  append_frame(s, w);
  s.insert(s.end(), {0xAA, 0x55, 0x00, 0x00, 0x42});
  append_frame(s, {0xAA55, 0x1234, 0x55AA});
  for (int i = 0; i < 10; i++) append_frame(s, ramp(120 + 37 * i, uint16_t(0x2000 + i)));
  s.insert(s.end(), {0xAA, 0x55, 0x02});
  return s;
}

std::vector<packet_case> packet_cases() {
  const bytes s = packet_stream();
  return {
      {"full_packets", s, {512}},
      {"full_packets_one_byte_shifted", bytes(s.begin() + 1, s.end()), {512}},
      // Short packets (the latency timer) and status-only ones among full ones.
      {"short_and_status_only_packets", s, {512, 512, 300, 512, 2, 512, 512, 511, 512, 3}},
      {"packets_cut_in_their_status_bytes", s, {512, 1, 512, 512, 0, 512, 97}},
  };
}

void PrintTo(const packet_case &c, std::ostream *os) { *os << c.name; }

class packets : public testing::TestWithParam<packet_case> {};

// Every way of grouping the packets into transfers that the bus allows (a
// short packet ends its transfer, a time-out or a full buffer can end one
// after any packet) gives the frames, word buffer and state of the same
// packets one transfer each, also at every transfer's end.
TEST_P(packets, every_grouping_into_transfers_parses_as_one_packet_a_transfer) {
  const packet_case &c = GetParam();
  std::vector<bytes> all = packetize(c.stream, c.lengths);
  // 2^(n-1) groupings: enough packets for every kind of head, few enough to try them all.
  all.resize(std::min<size_t>(all.size(), 12));
  const per_packet ref(all);
  ASSERT_GT(ref.p.calls.size(), 0u);
  const size_t n = all.size();
  for (uint32_t cuts = 0; cuts < (1u << (n - 1)); cuts++) {
    parser p;
    size_t from = 0;
    for (size_t i = 0; i < n; i++) {
      const bool ends = i == n - 1 || is_short(all[i]) || (cuts >> i & 1) != 0;
      if (!ends) continue;
      p.feed(core::packets, joined(all, from, i + 1));
      from = i + 1;
      const parser &r = ref.after[i];
      const std::string where = "grouping " + std::to_string(cuts) + ", after packet " + std::to_string(i);
      ASSERT_EQ(p.st.stanje, r.st.stanje) << where;
      ASSERT_EQ(p.st.dolzina, r.st.dolzina) << where;
      ASSERT_EQ(p.st.pkp, r.st.pkp) << where;
      ASSERT_EQ(p.calls.size(), r.calls.size()) << where;
    }
    expect_same(p, ref.p, "grouping " + std::to_string(cuts));
    if (testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(framing, packets, testing::ValuesIn(packet_cases()),
                         [](const auto &info) { return info.param.name; });

// Lossy random streams in transfers of up to k packets, k from one packet to
// the deepest transfer: the frames and state of the same packets one
// transfer each.
TEST(framing, random_streams_in_deep_transfers_parse_as_one_packet_a_transfer) {
  std::mt19937 rng(512);
  for (int depth : {1, 2, 3, 32, 128}) {
    for (int round = 0; round < 6; round++) {
      const std::string where = "depth " + std::to_string(depth) + " round " + std::to_string(round);
      const bytes s = random_stream(rng, 100000 + rng() % 300000);
      std::vector<int> lengths(997);
      for (int &len : lengths) len = random_length(rng);
      const std::vector<bytes> all = packetize(s, lengths);
      parser ref, deep;
      size_t from = 0;
      for (size_t i = 0; i < all.size(); i++) {
        ref.feed(core::bytewise, all[i]);
        // A transfer ends full, on a short packet, or early (a time-out or
        // an error) after any packet.
        const bool ends =
            i + 1 == all.size() || is_short(all[i]) || int(i + 1 - from) == depth || rng() % 16 == 0;
        if (!ends) continue;
        deep.feed(core::packets, joined(all, from, i + 1));
        from = i + 1;
        ASSERT_EQ(deep.st.stanje, ref.st.stanje) << where << " packet " << i;
        ASSERT_EQ(deep.st.pkp, ref.st.pkp) << where << " packet " << i;
        ASSERT_EQ(deep.calls.size(), ref.calls.size()) << where << " packet " << i;
      }
      expect_same(deep, ref, where);
      if (testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
