// SPDX-License-Identifier: MIT
// The help line under the panels, made from the key table: the very text
// the receiver's users have always read, and every key it names is one the
// table steps by.
#include <gtest/gtest.h>

#include <string>

// After gtest: X's macros would clash with it.
#include "display/keys.h"

TEST(KeyHelp, IsMadeFromTheKeyTable) {
  char text[128];
  const int n = key_help_text(text, sizeof text);
  EXPECT_EQ(std::string(text),
            "Arrow keys:  left/right= +- 10kHz   up/down= +-100kHz    pgup/pgdn= +- 1MHz     Q=quit");
  EXPECT_EQ(n, 86);
  // A buffer too short for it is filled as far as it goes, terminated.
  char small[20];
  EXPECT_EQ(key_help_text(small, sizeof small), 86);
  EXPECT_EQ(std::string(small), "Arrow keys:  left/r");
}

TEST(KeyHelp, StepsAreTheKeysSteps) {
  const double steps[] = {10000.0, 100000.0, 1000000.0};
  const KeySym down[] = {XK_Left, XK_Down, XK_Next}, up[] = {XK_Right, XK_Up, XK_Prior};
  ASSERT_EQ(std::size(tuning_keys), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(tuning_keys[i].step, steps[i]) << i;
    EXPECT_EQ(tuning_keys[i].down, down[i]) << i;
    EXPECT_EQ(tuning_keys[i].up, up[i]) << i;
  }
}
