// SPDX-License-Identifier: MIT
// A run folder for the link program built against the emulator: a copy of
// the program that an unprivileged child can run even when the build tree is
// closed to other users, with the demo bitstream beside it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "support/console.h"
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
  // The last line the program printed, "" where it printed none.
  std::string last_line() const {
    std::vector<std::string> lines = lines_of(proc->out());
    return lines.empty() ? "" : lines.back();
  }
  // The last `keep` bytes of its stdout and of its stderr, for a failure's message.
  std::string describe_tail(size_t keep) const {
    auto tail = [keep](const std::string &s) {
      return s.size() > keep ? "..." + s.substr(s.size() - keep) : s;
    };
    return "\n--- stdout (end):\n" + tail(proc->out()) + "\n--- stderr (end):\n" + tail(proc->err());
  }

  TempDir dir;
  std::unique_ptr<Process> proc;  // the program last started
};

}  // namespace vz_test
