// SPDX-License-Identifier: MIT
// A run folder for the link program built against the emulator: a copy of
// the program that an unprivileged child can run even when the build tree is
// closed to other users, with the demo bitstream beside it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/proc.h"

namespace vz_test {

// Fills `dir` (made by the caller) with the program at `binary` and the
// bitstream `image` as tebo_4c.bin. Fatal where a step fails.
inline void fill_link_folder(const std::string &dir, const std::string &binary, const std::string &image) {
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(copy_file(VZ_BUILD_DIR "/virazodi-link-emu", binary));
  ASSERT_EQ(chmod(binary.c_str(), 0755), 0);
  ASSERT_TRUE(copy_file(image, dir + "/tebo_4c.bin"));
}

// A test with such a folder of its own, the build's demo bitstream in it.
class LinkFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(fill_link_folder(dir.path(), binary(), VZ_BUILD_DIR "/demo/tebo_4c.bin"));
  }
  std::string binary() const { return dir.path() + "/virazodi-link-emu"; }
  std::string log_path() const { return dir.path() + "/exchange.log"; }

  TempDir dir;
};

}  // namespace vz_test
