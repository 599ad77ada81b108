// SPDX-License-Identifier: MIT
// The capture file's header as virazodi-link writes it, read back by the
// tests' reader of the format: the magic, the version, the header size and
// the sample rate and the start time, little-endian.
#include "link/link.h"
#include "support/capture_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CaptureHeader, FieldsAreLittleEndian) {
  const uint64_t start = 1798000000123456789ull;
  for (uint32_t rate : {0u, 1000000u, 0x01020304u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(rate);
    unsigned char h[capture_header_size];
    capture_header(h, rate, start + rate);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h), 8), "VZCAPTUR");
    EXPECT_EQ(h[8], 2);
    EXPECT_EQ(h[9], 0);
    EXPECT_EQ(h[10], 24);
    EXPECT_EQ(h[11], 0);
    // The rate's and the time's lowest byte first.
    for (int i = 0; i < 4; i++) EXPECT_EQ(h[12 + i], uint8_t(rate >> (8 * i))) << i;
    for (int i = 0; i < 8; i++) EXPECT_EQ(h[16 + i], uint8_t((start + rate) >> (8 * i))) << i;
    vz_test::capture_file c =
        vz_test::parse_capture(std::string(reinterpret_cast<const char *>(h), sizeof h));
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.version, 2u);
    EXPECT_EQ(c.header_size, 24u);
    EXPECT_EQ(c.sample_rate, rate);
    EXPECT_EQ(c.start_ns, start + rate);
    EXPECT_TRUE(c.records.empty());
    EXPECT_FALSE(c.truncated);
  }
}

}  // namespace
