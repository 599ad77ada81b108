// SPDX-License-Identifier: MIT
// When the no-sample hint is given: once, only when armed, 3 s after the
// pool was submitted, and never once stream bytes have arrived.
#include <gtest/gtest.h>

#include <vector>

#include "app/virazodi.h"

namespace {

struct completion {
  double at;   // seconds after arming
  int length;  // actual_length of the completion
  bool due;    // the hint is given after this completion
};

struct watch_case {
  const char *name;
  bool armed;
  std::vector<completion> completions;
};

const watch_case cases[] = {
    // Every completion a time-out with nothing: given at the first completion
    // 3 s on, and only then.
    {"time-outs only",
     true,
     {{1.0, 0, false},
      {2.0, 0, false},
      {2.999, 0, false},
      {3.0, 0, true},
      {3.001, 0, false},
      {4.0, 0, false},
      {60.0, 0, false}}},
    // The bridge's status bytes alone (an idle bridge sends them) are no sample.
    {"status bytes only", true, {{0.016, 2, false}, {1.5, 2, false}, {3.2, 2, true}, {3.3, 2, false}}},
    // A first completion only after 3 s: given then, not owed for the time before.
    {"late first completion", true, {{7.5, 0, true}, {8.5, 0, false}}},
    // One packet with stream bytes, even a short one, means the receiver
    // streams: a later silence is not this hint's business.
    {"one stream byte", true, {{0.5, 3, false}, {3.5, 0, false}, {10.0, 0, false}}},
    {"full packets", true, {{0.01, 512, false}, {3.0, 512, false}, {4.0, 0, false}}},
    {"data only after 3 s", true, {{2.0, 0, false}, {3.5, 512, false}, {4.0, 0, false}}},
    {"data at the moment it would be due", true, {{1.0, 0, false}, {3.0, 400, false}, {5.0, 0, false}}},
    // Hosts of the completion handler other than the program never arm it.
    {"unarmed", false, {{1.0, 0, false}, {3.0, 0, false}, {100.0, 0, false}}},
};

TEST(NoSampleHint, GivenOnceThreeSecondsOnWhileNoStreamByteArrived) {
  for (const watch_case &c : cases) {
    const double base = 1000.0;
    sample_watch w{c.armed ? base : -1.0, false, false};
    for (const completion &k : c.completions)
      EXPECT_EQ(no_sample_hint_due(&w, base + k.at, k.length), k.due)
          << c.name << ": completion at " << k.at << " s with " << k.length << " bytes";
  }
}

}  // namespace
