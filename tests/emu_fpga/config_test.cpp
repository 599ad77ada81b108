// SPDX-License-Identifier: MIT
// Configuration of the emulated FPGA through port B's bit-bang stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bitbang.h"
#include "fpga.h"
#include "fpga_hash.h"

namespace {

using namespace emu_fpga_test;

std::string sha(const std::string &s) {
  return rxemu::sha256_hex(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

class FpgaConfig : public ::testing::Test {
 protected:
  void SetUp() override { rxemu::fpga_reset(); }
};

TEST(FpgaHash, KnownDigestsAndIncrementalFeeding) {
  struct vector_case {
    std::string input;
    const char *sha256;
  };
  const vector_case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sha(c.input), c.sha256) << c.input.size() << " bytes";
    // Fed in uneven pieces, across block boundaries.
    rxemu::sha256_state s;
    rxemu::sha256_init(s);
    const auto *p = reinterpret_cast<const uint8_t *>(c.input.data());
    size_t at = 0, step = 1;
    while (at < c.input.size()) {
      size_t n = std::min(step, c.input.size() - at);
      rxemu::sha256_update(s, p + at, n);
      at += n;
      step = step * 3 + 1;
    }
    EXPECT_EQ(rxemu::sha256_final_hex(s), c.sha256) << c.input.size() << " bytes, in pieces";
  }
  const std::string check = "123456789";
  const auto *p = reinterpret_cast<const uint8_t *>(check.data());
  EXPECT_EQ(rxemu::crc32_update(0, p, 9), 0xCBF43926u);
  EXPECT_EQ(rxemu::crc32_update(rxemu::crc32_update(0, p, 4), p + 4, 5), 0xCBF43926u);
}

TEST_F(FpgaConfig, PowerOnStateIsUnconfiguredWithNoAttempt) {
  EXPECT_FALSE(rxemu::fpga_configured());
  EXPECT_FALSE(rxemu::fpga_last_config().attempted);
  rxemu::fpga_config_end();  // leaving bit-bang mode without traffic is no attempt
  EXPECT_FALSE(rxemu::fpga_last_config().attempted);
  EXPECT_FALSE(rxemu::fpga_configured());
}

TEST_F(FpgaConfig, ValidImageDecodesToTheFileInAnyChunking) {
  const std::string image = rxemu::fpga_make_image(5000);
  ASSERT_EQ(image.size(), 5012u);
  for (size_t chunk : {size_t(0), size_t(1), size_t(3), size_t(510), size_t(512), size_t(4096)}) {
    rxemu::fpga_reset();
    load(image, chunk);
    const auto &r = rxemu::fpga_last_config();
    EXPECT_TRUE(r.attempted);
    EXPECT_TRUE(r.accepted) << r.reason;
    EXPECT_EQ(r.reason, "accepted");
    EXPECT_EQ(r.bytes, image.size());
    EXPECT_EQ(r.sha256, sha(image)) << "chunk " << chunk;
    EXPECT_TRUE(rxemu::fpga_configured());
  }
}

TEST_F(FpgaConfig, DemoImageRoundTripsAndMatchesSha256sum) {
  std::FILE *f = std::fopen(RXEMU_DEMO_IMAGE, "rb");
  ASSERT_NE(f, nullptr) << RXEMU_DEMO_IMAGE;
  std::string file;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) file.append(buf, n);
  std::fclose(f);
  EXPECT_EQ(file.size(), 131072u);

  // A digest from outside this code base, so that a fault shared by the
  // decoder and our SHA-256 cannot hide.
  std::string cmd = std::string("sha256sum '") + RXEMU_DEMO_IMAGE + "'";
  std::FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char digest[65] = {};
  ASSERT_EQ(std::fread(digest, 1, 64, p), 64u);
  pclose(p);

  load(file, 512);
  const auto &r = rxemu::fpga_last_config();
  EXPECT_TRUE(r.accepted) << r.reason;
  EXPECT_EQ(r.bytes, 131072u);
  EXPECT_EQ(r.sha256, std::string(digest));
}

std::string with_byte(std::string s, size_t at, uint8_t v) {
  s[at] = char(v);
  return s;
}

TEST_F(FpgaConfig, FaultyImagesAreRejectedWithTheirReason) {
  const std::string good = rxemu::fpga_make_image(1000);  // 1012 bytes
  std::string oversize = good;
  oversize[4] = 0x00;
  oversize[5] = 0x20;  // claims 2 MiB of payload
  oversize[6] = 0x00;
  oversize[7] = 0x00;
  struct fault {
    const char *what;
    std::string file;
    const char *reason;  // expected start of the reason
  };
  const fault cases[] = {
      {"bit flip in the payload", with_byte(good, 600, uint8_t(good[600] ^ 0x10)), "CRC mismatch"},
      {"bit flip in the stored CRC", with_byte(good, 9, uint8_t(good[9] ^ 0x01)), "CRC mismatch"},
      {"length field one short", with_byte(good, 7, uint8_t(good[7] - 1)),
       "1 trailing byte(s) after the image"},
      {"length field one long", with_byte(good, 7, uint8_t(good[7] + 1)), "truncated: 1012 of 1013 bytes"},
      {"last byte missing", good.substr(0, good.size() - 1), "truncated: 1011 of 1012 bytes"},
      {"cut inside the header", good.substr(0, 7), "truncated header: 7 of 12 bytes"},
      {"wrong magic", with_byte(good, 0, 'X'), "wrong magic"},
      {"a foreign file", std::string(300, '\x5A'), "wrong magic"},
      {"oversize", oversize, "oversize: payload of 2097152 bytes, at most 1048564"},
      {"one byte too many", good + '\0', "1 trailing byte(s) after the image"},
      {"the image twice", good + good, "1012 trailing byte(s) after the image"},
      {"only the start pulse", "", "empty image"},
  };
  for (const auto &c : cases) {
    rxemu::fpga_reset();
    load(c.file, 512);
    const auto &r = rxemu::fpga_last_config();
    EXPECT_TRUE(r.attempted) << c.what;
    EXPECT_FALSE(r.accepted) << c.what;
    EXPECT_EQ(r.reason.rfind(c.reason, 0), 0u) << c.what << ": " << r.reason;
    EXPECT_EQ(r.bytes, c.file.size()) << c.what;
    EXPECT_EQ(r.sha256, sha(c.file)) << c.what;
    EXPECT_FALSE(rxemu::fpga_configured()) << c.what;
  }
}

TEST_F(FpgaConfig, StrayClockAfterTheImageIsRejected) {
  const std::string good = rxemu::fpga_make_image(100);
  for (uint8_t b : {0x00, 0x80, 0x00}) rxemu::fpga_portb_write(&b, 1, loader_mask);
  bytes body = expand(good);
  for (uint8_t b : {0x00, 0x04, 0x08, 0x0C}) body.push_back(b);  // two more bits
  rxemu::fpga_portb_write(body.data(), body.size(), loader_mask);
  rxemu::fpga_config_end();
  EXPECT_EQ(rxemu::fpga_last_config().reason, "2 stray bit(s) after the image");
  EXPECT_EQ(rxemu::fpga_last_config().bytes, good.size());
  EXPECT_FALSE(rxemu::fpga_configured());
}

TEST_F(FpgaConfig, InputPinsReadAsZero) {
  // With pin 3 an input the data line reads 0 whatever is written: the
  // decoder sees only zero bytes.
  load(rxemu::fpga_make_image(100), 0, 0xA4);
  EXPECT_EQ(rxemu::fpga_last_config().reason, "wrong magic");
  EXPECT_EQ(rxemu::fpga_last_config().sha256, sha(std::string(112, '\0')));
  // With pin 7 an input there is no start pulse at all.
  rxemu::fpga_reset();
  load(rxemu::fpga_make_image(100), 0, 0x2C);
  EXPECT_EQ(rxemu::fpga_last_config().reason, "no start pulse on pin 7");
  EXPECT_EQ(rxemu::fpga_last_config().bytes, 0u);
  // The other outputs in the mask change nothing.
  rxemu::fpga_reset();
  load(rxemu::fpga_make_image(100), 0, 0xFF);
  EXPECT_TRUE(rxemu::fpga_configured());
}

TEST_F(FpgaConfig, StartPulseBoundsTheImage) {
  const std::string good = rxemu::fpga_make_image(200);
  bytes body = expand(good);
  // Clocks before any pulse are not part of an image.
  bytes junk = expand("junk");
  rxemu::fpga_portb_write(junk.data(), junk.size(), loader_mask);
  load(good);
  EXPECT_TRUE(rxemu::fpga_last_config().accepted) << rxemu::fpga_last_config().reason;
  EXPECT_EQ(rxemu::fpga_last_config().bytes, good.size());

  // A second pulse erases the running design at once, before any check.
  for (uint8_t b : {0x00, 0x80}) rxemu::fpga_portb_write(&b, 1, loader_mask);
  EXPECT_FALSE(rxemu::fpga_configured());
  // Clocks while pin 7 is high are ignored; the image starts when it falls.
  bytes held = junk;
  for (auto &b : held) b |= 0x80;
  rxemu::fpga_portb_write(held.data(), held.size(), loader_mask);
  uint8_t low = 0x00;
  rxemu::fpga_portb_write(&low, 1, loader_mask);
  rxemu::fpga_portb_write(body.data(), body.size(), loader_mask);
  rxemu::fpga_config_end();
  EXPECT_TRUE(rxemu::fpga_last_config().accepted) << rxemu::fpga_last_config().reason;
  EXPECT_TRUE(rxemu::fpga_configured());

  // Leaving bit-bang mode and then closing the handle checks only once.
  rxemu::fpga_config_end();
  EXPECT_TRUE(rxemu::fpga_last_config().accepted);
  EXPECT_TRUE(rxemu::fpga_configured());

  // Traffic without a pulse is reported but leaves the design running.
  rxemu::fpga_portb_write(body.data(), body.size(), loader_mask);
  rxemu::fpga_config_end();
  EXPECT_EQ(rxemu::fpga_last_config().reason, "no start pulse on pin 7");
  EXPECT_TRUE(rxemu::fpga_configured());

  // Pin 7 left high: the configuration never started.
  uint8_t high = 0x80;
  rxemu::fpga_portb_write(&high, 1, loader_mask);
  rxemu::fpga_config_end();
  EXPECT_FALSE(rxemu::fpga_last_config().accepted);
  EXPECT_EQ(rxemu::fpga_last_config().reason.rfind("pin 7 still high", 0), 0u);
  EXPECT_FALSE(rxemu::fpga_configured());
}

TEST_F(FpgaConfig, MakeImageIsValidAndBounded) {
  for (size_t n : {size_t(0), size_t(1), size_t(70), size_t(131060)}) {
    std::string image = rxemu::fpga_make_image(n);
    ASSERT_EQ(image.size(), n + 12);
    EXPECT_EQ(image.substr(0, 4), "TB4C");
    rxemu::fpga_reset();
    load(image);
    EXPECT_TRUE(rxemu::fpga_configured()) << n << ": " << rxemu::fpga_last_config().reason;
  }
  // Asked for more than the configuration memory holds, it builds the
  // largest valid image: the loader's 1 MiB limit.
  EXPECT_EQ(rxemu::fpga_make_image(5u << 20).size(), 1048576u);
}

}  // namespace
