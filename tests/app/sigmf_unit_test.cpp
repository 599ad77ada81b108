// SPDX-License-Identifier: MIT
// The SigMF recording's pure parts: SHA-512 (libcrypto's, through
// app/sha512.h) against known digests (FIPS 180-4 examples and messages that
// end at every padding boundary, whole and in pieces; a state started
// again), a frame's samples as ci16_le, the frame numbers behind the gaps,
// and what the meta text keeps of the segments.
#include "recording/sha512.h"
#include "recording/sigmf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string hex_of(const std::string &m, size_t piece = 0) {
  sha512_state s;
  sha512_init(s);
  if (piece == 0) {
    sha512_update(s, m.data(), m.size());
  } else {
    for (size_t at = 0; at < m.size(); at += piece)
      sha512_update(s, m.data() + at, std::min(piece, m.size() - at));
  }
  char hex[129];
  sha512_hex(s, hex);
  return hex;
}

TEST(Sha512, GivesTheKnownDigests) {
  const struct {
    std::string message;
    const char *digest;
  } cases[] = {
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn"
       "hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      // The length's place: 111 bytes leave room for it in the block, 112
      // do not; 128 fill a block exactly, 239 and 240 the same one block on.
      {std::string(111, 'a'),
       "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef8681819692176"
       "0b4beff48404df811b953828274461673c68d04e297b0eb7b2b4d60fc6b566a2"},
      {std::string(112, 'a'),
       "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32"
       "bd05f0f1ba33e568b88fd2d970929b719ecbb152f58f130a407c8830604b70ca"},
      {std::string(127, 'a'),
       "828613968b501dc00a97e08c73b118aa8876c26b8aac93df128502ab360f91ba"
       "b50a51e088769a5c1eff4782ace147dce3642554199876374291f5d921629502"},
      {std::string(128, 'a'),
       "b73d1929aa615934e61a871596b3f3b33359f42b8175602e89f7e06e5f658a24"
       "3667807ed300314b95cacdd579f3e33abdfbe351909519a846d465c59582f321"},
      {std::string(129, 'a'),
       "4f681e0bd53cda4b5a2041cc8a06f2eabde44fb16c951fbd5b87702f07aeab61"
       "1565b19c47fde30587177ebb852e3971bbd8d3fd30da18d71037dfbd98420429"},
      {std::string(239, 'a'),
       "52c853cb8d907f3d4d6b889beb027985d7c273486d75f8baf26f80d24e90c74c"
       "6c3de3e22131582380a7d14d43f2941a31385439cd6ddc469f628015e50bf286"},
      {std::string(240, 'a'),
       "4c296d90c61052a62ffb1dd196f1b7b09373b1f93e71836baebf89690546b759"
       "5684dbe9467a8e484fa0d1094272b4344a7c24f5fee8daedeb0bf549c985ab5f"},
      {std::string(1000000, 'a'),
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(hex_of(c.message), c.digest);
    // Fed in pieces that straddle the blocks every way.
    for (size_t piece : {1, 7, 127, 129, 1000}) EXPECT_EQ(hex_of(c.message, piece), c.digest) << piece;
  }
}

// The writer starts its four states again for each recording of a run.
TEST(Sha512, AStateUsedBeforeStartsAfresh) {
  sha512_state s;
  char hex[129];
  sha512_init(s);
  sha512_update(s, "abc", 3);
  sha512_hex(s, hex);
  sha512_init(s);  // spent, then again
  sha512_hex(s, hex);
  EXPECT_STREQ(hex,
               "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
               "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  sha512_init(s);
  sha512_update(s, "ab", 2);
  sha512_init(s);  // unfinished, then again
  sha512_update(s, "abc", 3);
  sha512_state moved = std::move(s);
  sha512_hex(moved, hex);
  EXPECT_STREQ(hex,
               "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
               "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(SigmfSamples, AreTheRealWordThenTheImaginaryLittleEndian) {
  std::vector<uint16_t> frame(sigmf_frame_words);
  for (unsigned i = 0; i < frame.size(); i++) frame[i] = uint16_t(0x1000 + i);
  frame[3] = 0x8000;  // channel 1, sample 0: imaginary -32768
  frame[4] = 0xFFFF;  // real -1
  unsigned char out[sigmf_channel_bytes];
  for (int c = 0; c < sigmf_channels; c++) {
    SCOPED_TRACE(c);
    sigmf_channel_samples(frame.data(), c, out);
    for (int k : {0, 1, 255, 511}) {
      const uint16_t im = frame[3 + 8 * k + 2 * c], re = frame[4 + 8 * k + 2 * c];
      const unsigned char *s = out + 4 * k;
      EXPECT_EQ(s[0] | s[1] << 8, re) << k;
      EXPECT_EQ(s[2] | s[3] << 8, im) << k;
    }
  }
  sigmf_channel_samples(frame.data(), 0, out);
  EXPECT_EQ(std::vector<unsigned>(out, out + 4), (std::vector<unsigned>{0xFF, 0xFF, 0x00, 0x80}));

  // All four at once give the same bytes, the frame's words at any alignment
  // (a frame is 4099 words long, so the next one starts on an odd word).
  std::vector<uint16_t> shifted(sigmf_frame_words + 1);
  std::copy(frame.begin(), frame.end(), shifted.begin() + 1);
  unsigned char all[sigmf_channels][sigmf_channel_bytes];
  unsigned char *const outs[sigmf_channels] = {all[0], all[1], all[2], all[3]};
  for (const uint16_t *f : {frame.data(), shifted.data() + 1}) {
    sigmf_frame_channels(f, outs);
    for (int c = 0; c < sigmf_channels; c++) {
      sigmf_channel_samples(frame.data(), c, out);
      EXPECT_EQ(std::memcmp(all[c], out, sizeof out), 0) << c;
    }
  }
}

TEST(SigmfText, NamesThatAreNotUtf8AreTold) {
  for (const char *good : {"rec", "",
                           "r\xC3\xA9"
                           "c",
                           "\xE2\x82\xAC", "\xF0\x9F\x93\xA1"})
    EXPECT_TRUE(sigmf_utf8(good)) << good;
  for (const char *bad : {"\xFF",
                          "r\xE9"
                          "c",
                          "\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
    EXPECT_FALSE(sigmf_utf8(bad)) << bad;
}

// What readers need of a gap: the band it spans, where the frequency is
// known, and whether its count is; the Collection's streams as objects.
TEST(SigmfText, GapsSpanTheBandAndSayWhenTheirCountIsNotKnown) {
  sigmf_recording r;
  r.name = "rec";
  r.recorder = "virazodi-link 0.1.0";
  r.sample_rate = 1e6;
  r.tuned = true;
  r.frequency = 10e6;
  std::vector<sigmf_segment> segments(3);
  segments[1].sample_start = 1024;
  segments[1].global_index = 2048;
  segments[1].lost = 1;
  segments[1].left_out = 1;
  segments[2].sample_start = 2048;
  segments[2].global_index = 3584 + 4096;
  segments[2].lost = 2;
  segments[2].count_known = false;
  const std::string t = sigmf_meta_text(r, 0, 4096, nullptr, segments);
  EXPECT_NE(
      t.find("\"core:sample_start\": 1024, \"core:sample_count\": 1, \"core:freq_lower_edge\": 9500000, "
             "\"core:freq_upper_edge\": 10500000, \"core:label\": \"2 lost\""),
      std::string::npos)
      << t;
  EXPECT_NE(t.find("1 frame left out: not whole"), std::string::npos) << t;
  EXPECT_NE(
      t.find("\"core:label\": \"count not known, 2+ lost\", \"core:comment\": \"count not known: at least 2"),
      std::string::npos)
      << t;
  // While the run goes on, a segment whose samples are being written stays.
  EXPECT_EQ(sigmf_meta_text(r, 0, 2048, nullptr, segments).find("\"core:sample_start\": 2048,"),
            std::string::npos);
  EXPECT_NE(sigmf_meta_text(r, 0, 2048, nullptr, segments, true).find("\"core:sample_start\": 2048,"),
            std::string::npos);
  const char *hashes[sigmf_channels] = {"a1", "b2", "c3", "d4"};
  const std::string c = sigmf_collection_text(r, hashes);
  EXPECT_NE(c.find("{\"name\": \"rec-ch1\", \"hash\": \"a1\"}"), std::string::npos) << c;
  EXPECT_NE(c.find("{\"name\": \"rec-ch4\", \"hash\": \"d4\"}"), std::string::npos) << c;
}

TEST(SigmfText, NumbersAndTimes) {
  EXPECT_EQ(sigmf_number(1e6), "1000000");
  EXPECT_EQ(sigmf_number(3310000.5), "3310000.5");
  // Every word's frequency is exact in twelve decimals: 3722444 x 15625 / 4096.
  EXPECT_EQ(sigmf_number(3722444.0 * 15625.0 / 4096.0), "14199996.9482421875");
  EXPECT_EQ(sigmf_number(1.0 * 15625.0 / 4096.0), "3.814697265625");
  EXPECT_EQ(sigmf_datetime(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(sigmf_datetime(1797659345.9999996), "2026-12-19T05:49:06.000000Z");
  EXPECT_EQ(sigmf_json_string("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000a\"");
}

// Segments that begin where a data file ends (it stopped early) are left out
// of its meta file, with their annotations; the first is always there.
TEST(SigmfText, KeepsTheSegmentsInsideTheFile) {
  sigmf_recording r;
  r.name = "rec";
  r.recorder = "virazodi-link 0.1.0";
  std::vector<sigmf_segment> segments(3);
  segments[1].sample_start = 1024;
  segments[1].global_index = 2048;
  segments[1].lost = 2;
  segments[2].sample_start = 2048;
  segments[2].global_index = 3584;
  segments[2].unwritten = 1;
  segments[2].lost = 2;
  const std::string whole = sigmf_meta_text(r, 0, 4096, nullptr, segments);
  EXPECT_NE(whole.find("\"core:sample_start\": 2048, \"core:global_index\": 3584"), std::string::npos)
      << whole;
  EXPECT_NE(
      whole.find("2 frames lost on the link (a jump of the receiver's frame counter), 1 frame not written "
                 "(the disk did not keep up) "
                 "before this sample (1536 samples missing"),
      std::string::npos)
      << whole;
  EXPECT_EQ(whole.find("core:frequency"), std::string::npos) << "not tuned: no frequency";
  EXPECT_EQ(whole.find("core:sha512"), std::string::npos);
  const std::string cut = sigmf_meta_text(r, 0, 2048, nullptr, segments);
  EXPECT_EQ(cut.find("\"core:sample_start\": 2048"), std::string::npos) << cut;
  EXPECT_NE(cut.find("\"core:sample_start\": 1024, \"core:sample_count\": 1"), std::string::npos) << cut;
  const std::string empty = sigmf_meta_text(r, 0, 0, nullptr, {});
  EXPECT_NE(empty.find("\"captures\": [\n    {\"core:sample_start\": 0, \"core:global_index\": 0}\n  ]"),
            std::string::npos)
      << empty;
}

}  // namespace
