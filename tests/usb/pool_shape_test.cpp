// SPDX-License-Identifier: MIT
// The checks of a chosen pool shape: which texts give a number of transfers
// or a transfer size.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "usb/usb.h"

namespace {

struct value_case {
  const char *text;
  bool valid;
  int value;
};

// Each text through `parse`: taken or refused as the case says, and a
// refused one leaves the output as it was.
void check_values(bool (*parse)(const char *, int *), std::span<const value_case> cases) {
  for (const value_case &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    int out = -7;
    EXPECT_EQ(parse(c.text, &out), c.valid);
    EXPECT_EQ(out, c.valid ? c.value : -7) << "a bad value is not stored";
  }
}

TEST(pool_shape, transfer_counts) {
  const value_case cases[] = {
      {"1", true, 1},           {"256", true, 256}, {"1024", true, 1024}, {"0064", true, 64},
      {"0", false, 0},          {"1025", false, 0}, {"-1", false, 0},     {"+5", false, 0},
      {"", false, 0},           {" 5", false, 0},   {"5 ", false, 0},     {"5k", false, 0},
      {"0x10", false, 0},       {"1e3", false, 0},  {"12.0", false, 0},   {"99999999999999999999", false, 0},
      {"4294967297", false, 0},
  };
  check_values(pool_count_value, cases);
}

TEST(pool_shape, transfer_sizes) {
  const value_case cases[] = {
      {"512", true, 512},   {"1024", true, 1024}, {"16384", true, 16384}, {"65536", true, 65536},
      {"1536", true, 1536}, {"0", false, 0},      {"256", false, 0},      {"511", false, 0},
      {"513", false, 0},    {"1000", false, 0},   {"66048", false, 0},    {"131072", false, 0},
      {"-512", false, 0},   {"16k", false, 0},    {"", false, 0},         {"4294967808", false, 0},
  };
  check_values(transfer_size_value, cases);
}

// 2^64 + 64 and 2^64 + 512: a scan without its bound would wrap them to 64
// and 512 and take them.
TEST(pool_shape, values_that_wrap_a_64_bit_scan) {
  int out = -7;
  EXPECT_FALSE(pool_count_value("18446744073709551680", &out));
  EXPECT_FALSE(transfer_size_value("18446744073709552128", &out));
  EXPECT_EQ(out, -7) << "a bad value is not stored";
}

}  // namespace
