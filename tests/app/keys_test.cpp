// SPDX-License-Identifier: MIT
// The key handler in this process: key events built on a private Xvfb, the
// tuning commands going to the emulated receiver's channel A.
#include "support/console.h"  // before Xlib, whose None the test framework also names

#include "app/virazodi.h"
#include "support/xvfb.h"
#include "usb/usb.h"

#include "rxemu.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

// The expected bytes come from the program's own tuning_word and tuning_command, so a match shows
// that the handler sent the command for this frequency, not that the encoding is right; the
// literal hex strings in TenKilohertzStepsNeverDrift pin that. Four bytes give eight digits, and
// the ninth char of the buffer holds the terminating zero.
std::string command_hex(double freq) {
  unsigned char cmd[4];
  tuning_command(tuning_word(freq, 64000000.0, 24), cmd);
  char text[9];
  snprintf(text, sizeof text, "%02x%02x%02x%02x", cmd[0], cmd[1], cmd[2], cmd[3]);
  return text;
}

// Calls tipka directly, with no event loop: the X display only supplies keycodes, while the handle
// leads to the emulator, whose log shows what was sent.
class Keys : public vz_test::XvfbTest {
 protected:
  void SetUp() override {
    vz_test::XvfbTest::SetUp();
    ASSERT_TRUE(rxemu::reset(""));
    // The capture keeps the lines printed while opening out of the test's output. It ends before
    // the assertion, so a failed open doesn't leave stdout captured.
    testing::internal::CaptureStdout();
    int result = ft2232_get_handle(&handle, &context, iface_stream);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, 0);
    tuning = tuning_state{};
    tuning.fref = 64000000.0;
    tuning.bits = 24;
    tuning.freq = 10000000.0;
    tuning.handle = handle;
  }
  void TearDown() override {
    // gtest runs TearDown also after a fatal failure in SetUp, when the handle may still be null.
    if (handle != nullptr) libusb_close(handle);
    vz_test::XvfbTest::TearDown();
  }

  // A key press as the event loop would hand it over.
  XEvent key(KeySym sym, unsigned int state = 0) {
    XEvent e{};
    e.xkey.type = KeyPress;
    e.xkey.display = display;
    e.xkey.window = DefaultRootWindow(display);
    e.xkey.root = DefaultRootWindow(display);
    // Keycodes belong to the server's keyboard map, so they are looked up on the running display.
    // Zero means that no key carries the keysym, and the press would then test nothing.
    e.xkey.keycode = XKeysymToKeycode(display, sym);
    e.xkey.state = state;
    e.xkey.same_screen = True;
    EXPECT_NE(e.xkey.keycode, 0) << "no key for keysym " << sym;
    return e;
  }

  // The tuning commands that reached endpoint 0x02, as lower-case hex.
  static std::vector<std::string> commands() {
    std::vector<std::string> out;
    // The comma or brace after the 2 keeps endpoint numbers that merely begin with 2, such as 20,
    // from matching.
    std::regex ep("\"ep\":2[,}]"), data("\"data\":\"([0-9A-Fa-f]*)\"");
    for (const std::string &line : rxemu::exchange("bulk_out")) {
      std::smatch m;
      if (!std::regex_search(line, ep) || !std::regex_search(line, m, data)) continue;
      std::string hex = m[1];
      // command_hex prints lower case, and the tests compare the strings as they are.
      std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
      out.push_back(hex);
    }
    return out;
  }

  libusb_device_handle *handle = nullptr;
  libusb_context *context = nullptr;
  tuning_state tuning{};
};

}  // namespace

TEST_F(Keys, TuningKeysStepClampAndSendEveryTime) {
  struct Case {
    double from;
    KeySym sym;
    double to;
  } cases[] = {
      {10000000.0, XK_Right, 10010000.0},
      {10000000.0, XK_Left, 9990000.0},
      {10000000.0, XK_Up, 10100000.0},
      {10000000.0, XK_Down, 9900000.0},
      {10000000.0, XK_Prior, 11000000.0},
      {10000000.0, XK_Next, 9000000.0},
      {31500000.0, XK_Prior, 32000000.0},
      {32000000.0, XK_Prior, 32000000.0},  // same command again
      {31995000.0, XK_Right, 32000000.0},
      {31950000.0, XK_Up, 32000000.0},
      {5000.0, XK_Left, 0.0},
      {50000.0, XK_Down, 0.0},
      {500000.0, XK_Next, 0.0},
      {0.0, XK_Left, 0.0},
      // Each limit is tested only in the direction of the step.
      {-50000.0, XK_Right, -40000.0},
      {33000000.0, XK_Left, 32990000.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " Hz, keysym " + std::to_string(c.sym));
    tuning.freq = c.from;
    // The log keeps growing over the cases, so each press is judged by how many commands it adds.
    size_t before = commands().size();
    testing::internal::CaptureStdout();
    tipka(&tuning, key(c.sym));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Exact comparison is sound here: whole numbers of hertz of this size have exact doubles.
    EXPECT_EQ(tuning.freq, c.to);
    EXPECT_EQ(tuning.word, tuning_word(c.to, 64000000.0, 24));
    EXPECT_EQ(tuning.quit, 0);
    std::vector<std::string> sent = commands();
    // Fatal, because back() on an empty vector is undefined. A press at a limit counts too: 32 MHz
    // stays 32 MHz and is still sent.
    ASSERT_EQ(sent.size(), before + 1) << "one command per press";
    EXPECT_EQ(sent.back(), command_hex(c.to));
    EXPECT_EQ(tuning.sent, 4);
  }
}

TEST_F(Keys, QuitKeysAndIgnoredKeysSendNothing) {
  struct Case {
    KeySym sym;
    unsigned int state;
    const char *out;
    int quit;
  } cases[] = {
      {XK_Escape, 0, "\n\n", 1}, {XK_q, 0, "", 1},       {XK_q, ShiftMask, "", 1},  // Q
      {XK_a, 0, "", 0},          {XK_space, 0, "", 0},   {XK_Home, 0, "", 0},
      {XK_F1, 0, "", 0},         {XK_Shift_L, 0, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("keysym " + std::to_string(c.sym) + " state " + std::to_string(c.state));
    tuning.freq = 10000000.0;
    // A quit key in the case before leaves this at 1, which would fail the ignored keys.
    tuning.quit = 0;
    size_t before = commands().size();
    testing::internal::CaptureStdout();
    tipka(&tuning, key(c.sym, c.state));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(tuning.quit, c.quit);
    EXPECT_EQ(tuning.freq, 10000000.0);
    EXPECT_EQ(commands().size(), before);
  }
}

// 3200 steps of 10 kHz up and back: freq stays a whole multiple of 10 kHz.
TEST_F(Keys, TenKilohertzStepsNeverDrift) {
  tuning.freq = 0.0;
  XEvent right = key(XK_Right), left = key(XK_Left);
  for (int k = 1; k <= 3200; k++) {
    tipka(&tuning, right);
    ASSERT_EQ(tuning.freq, 10000.0 * k);
  }
  EXPECT_EQ(tuning.freq, 32000000.0);
  // 32 MHz is half of the 64 MHz reference, so the 24-bit word is 2^23 = 0x800000, after a leading
  // 01 byte.
  EXPECT_EQ(commands().back(), "01800000");
  // Starts at 3199 because the first press down already leaves 32 MHz for 31.99 MHz.
  for (int k = 3199; k >= 0; k--) {
    tipka(&tuning, left);
    ASSERT_EQ(tuning.freq, 10000.0 * k);
  }
  EXPECT_EQ(commands().back(), "01000000");
}

// A pool that leaves no room under the kernel's usbfs memory limit: every
// tuning command is refused (LIBUSB_ERROR_NO_MEM). Each refusal is one line
// on stderr, nothing on stdout, no command on the wire, and the key is
// undone: freq, which the labels and views read, stays on the frequency the
// receiver took last. Once a transfer has gone back the next key tunes.
TEST_F(Keys, ARefusedCommandIsSaidAndTheFrequencyStays) {
  libusb_close(handle);
  handle = nullptr;
  rxemu::settings s;
  s.usbfs_memory_mb = 1;
  s.latency_ms = 0;  // a silent receiver: no transfer completes meanwhile
  ASSERT_TRUE(rxemu::reset(s));
  testing::internal::CaptureStdout();
  ASSERT_EQ(ft2232_get_handle(&handle, &context, iface_stream), 0);
  testing::internal::GetCapturedStdout();
  tuning.handle = handle;
  ASSERT_TRUE(set_freq(&tuning));
  EXPECT_EQ(tuning.tuned, 1);

  // 26 x (39 936 + 384) bytes: 256 left under 1 MiB, a command needs 292.
  constexpr int count = 26, bytes = 39936;
  std::vector<unsigned char> data(size_t(count) * bytes);
  std::vector<libusb_transfer *> pool;
  for (int i = 0; i < count; i++) {
    libusb_transfer *t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(
        t, handle, ep_stream_in, data.data() + size_t(i) * bytes, bytes, [](libusb_transfer *) {}, nullptr,
        0);
    ASSERT_EQ(libusb_submit_transfer(t), 0) << i;
    pool.push_back(t);
  }
  const std::string why =
      "not taken: " + vz_test::usbfs_full_text() + "; the receiver stays at 10.000000 MHz\n";
  struct Case {
    KeySym sym;
    const char *asked;
  } cases[] = {{XK_Right, "10.010000"}, {XK_Right, "10.010000"}, {XK_Next, "9.000000"}, {XK_Up, "10.100000"}};
  const size_t sent_before = commands().size();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.asked);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tipka(&tuning, key(c.sym));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Tuning command for ") + c.asked + " MHz " + why);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(tuning.freq, 10000000.0) << "the key is undone";
    EXPECT_EQ(commands().size(), sent_before);
  }

  // One transfer back: the room for a command is there again.
  ASSERT_EQ(libusb_cancel_transfer(pool[0]), 0);
  timeval tv{0, 100000};
  libusb_handle_events_timeout(context, &tv);
  testing::internal::CaptureStderr();
  tipka(&tuning, key(XK_Right));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(tuning.freq, 10010000.0);
  ASSERT_EQ(commands().size(), sent_before + 1);
  EXPECT_EQ(commands().back(), command_hex(10010000.0));

  for (libusb_transfer *t : pool) libusb_cancel_transfer(t);
  tv = {0, 100000};
  libusb_handle_events_timeout(context, &tv);
  for (libusb_transfer *t : pool) libusb_free_transfer(t);
}
