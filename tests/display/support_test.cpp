// The shared Xvfb fixture, read-back and PNG writer.
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "support/xvfb.h"

namespace {

TEST(Xvfb, ManyServersStartTogetherOnDistinctDisplays) {
  std::vector<std::unique_ptr<vz_test::Xvfb>> servers(6);
  std::vector<std::thread> threads;
  for (auto &s : servers) threads.emplace_back([&s] { s = std::make_unique<vz_test::Xvfb>(); });
  for (auto &t : threads) t.join();
  std::vector<int> numbers;
  for (auto &s : servers) {
    ASSERT_TRUE(s->ok()) << s->error();
    Display *d = XOpenDisplay(s->name());
    ASSERT_NE(d, nullptr) << s->name();
    EXPECT_EQ(DefaultDepth(d, DefaultScreen(d)), 24);
    XCloseDisplay(d);
    numbers.push_back(s->number());
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
}
}  // namespace
