// SPDX-License-Identifier: MIT
// What a first run tells the user when it cannot work: build/virazodi-emu as
// an unprivileged child on a private Xvfb, against the emulated receiver.
//  - an empty bitstream is refused before anything goes to channel B;
//  - without a bridge, a line on what to check follows the stop line;
//  - when no sample arrives for 3 s after the pool was submitted (the FPGA
//    left unconfigured), one line on stderr and a text in the first panel's
//    area, in the palette's white; neither with a configured FPGA.
#include "support/launch.h"

#include "support/console.h"

#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vz_test::field;
using vz_test::lines_in_order;
using vz_test::lines_of;

using vz_test::startup_ms;
using vz_test::window_name;

const std::string sample_hint_start = "No samples from the receiver for 3 s: ";
const char *const window_text = "No samples from the receiver: see the terminal";
// The first panel, window coordinates, and where the text starts in it.
constexpr int panel_x = 50, panel_y = 30, panel_w = 410, panel_h = 260;
constexpr int text_x = panel_x + 20, text_y = panel_y + 130;

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) n++;
  return n;
}

enum class image { demo, empty, foreign };

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run.ready()) << run.error(); }
  std::string log_path() const { return run.log_path(); }

  void write_image(image kind) {
    const std::string path = run.dir() + "/tebo_4c.bin";
    if (kind == image::demo) {
      ASSERT_TRUE(run.put_image());
      return;
    }
    // Not the emulated receiver's image: streamed in full, and rejected.
    std::ofstream f(path, std::ios::binary);
    f << std::string(kind == image::empty ? 0 : 4096, '\x5a');
    f.close();
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }

  void start(const std::string &faults) {
    ASSERT_TRUE(run.start({.env = {"RXEMU_FAULTS=" + faults}})) << run.error();
    proc = run.proc.get();
  }

  std::vector<std::string> log_events(const std::string &ev) const { return run.log_events(ev); }
  std::string describe() const { return run.describe(4000); }

  // The first panel's area as the program's window holds it.
  vz_test::PixelRegion panel(Display *d, Window w) {
    return vz_test::read_region(d, w, panel_x, panel_y, panel_w, panel_h);
  }

  // The same area drawn as it should look: black, the text in white in the
  // server's default font.
  vz_test::PixelRegion expected_panel(Display *d) {
    Pixmap p = XCreatePixmap(d, DefaultRootWindow(d), 1000, 690, DefaultDepth(d, DefaultScreen(d)));
    GC g = XCreateGC(d, p, 0, nullptr);
    XSetForeground(d, g, 0x000000);
    XFillRectangle(d, p, g, 0, 0, 1000, 690);
    XSetForeground(d, g, 0xFFFFFF);
    XDrawString(d, p, g, text_x, text_y, window_text, int(strlen(window_text)));
    XSync(d, False);
    vz_test::PixelRegion r = vz_test::read_region(d, p, panel_x, panel_y, panel_w, panel_h);
    XFreeGC(d, g);
    XFreePixmap(d, p);
    return r;
  }

  void quit() {
    EXPECT_TRUE(run.press(XK_q));
    EXPECT_EQ(proc->wait_exit(3000), 0) << describe();
  }

  vz_test::Launch run;
  vz_test::Process *proc = nullptr;
};

// Refused like a missing file: the stop line, status 1, and not a byte on
// channel B, not even the preamble.
TEST_F(FirstRun, EmptyBitstreamStopsBeforeAnythingIsSent) {
  write_image(image::empty);
  start("");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(proc->wait_exit(startup_ms), 1) << describe();
  EXPECT_TRUE(lines_in_order(proc->out(), {"Loading firmware", "Found a FT2232", "Reading file tebo_4c.bin",
                                           "Firmware file tebo_4c.bin is empty",
                                           "Receiver cannot be configured: no usable bitstream file: the "
                                           "program stops"}))
      << describe();
  for (const char *absent : {"Read 0 bytes", "Loaded", "Sent", "Submitting"})
    EXPECT_EQ(proc->out().find(absent), std::string::npos) << absent << describe();
  std::vector<std::string> writes = log_events("bulk_out");
  EXPECT_TRUE(writes.empty()) << writes.size() << " bulk writes, the first: " << writes.front();
  EXPECT_TRUE(log_events("config").empty() || field(log_events("config").back(), "attempted") == "false")
      << log_events("config").back();
}

// The stop line first, then one line on stderr that says what to check, and
// nothing after it.
TEST_F(FirstRun, NoBridgeSaysWhatToCheckAfterTheStopLine) {
  write_image(image::demo);
  start("nobridge");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(proc->wait_exit(startup_ms), 1) << describe();
  const std::string stop =
      "No FT2232 found\nReceiver cannot be configured: FT2232 channel B cannot be opened: the program "
      "stops\n";
  const std::string out = proc->out();
  EXPECT_TRUE(out.size() >= stop.size() && out.compare(out.size() - stop.size(), stop.size(), stop) == 0)
      << describe();
  std::vector<std::string> err = lines_of(proc->err());
  ASSERT_FALSE(err.empty()) << describe();
  const std::string &hint = err.back();
  EXPECT_EQ(hint.rfind("Check that the receiver is plugged in and powered", 0), 0u) << hint;
  for (const char *what : {"lsusb -d 0403:6010", "60-virazodi.rules", "replugged", "plugdev"})
    EXPECT_NE(hint.find(what), std::string::npos) << what << " not in: " << hint;
  EXPECT_EQ(occurrences(proc->err(), "Check that the receiver"), 1u) << describe();
}

// Unconfigured, for two reasons the start-up lines show: an image the
// receiver rejects, and channel B held by another program.
struct silent_case {
  const char *name;
  image file;
  const char *faults;
  const char *shown_by;  // the start-up line the hint points to
};

class SilentReceiver : public FirstRun, public ::testing::WithParamInterface<silent_case> {};

void PrintTo(const silent_case &c, std::ostream *os) { *os << c.name; }

TEST_P(SilentReceiver, OneLineAndTheWindowTextAfterThreeSeconds) {
  const silent_case &c = GetParam();
  write_image(c.file);
  start(c.faults);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(proc->wait_output("Submitting transfers\\.\\.\\.\n", startup_ms)) << describe();
  const auto submitted = std::chrono::steady_clock::now();
  EXPECT_TRUE(lines_in_order(proc->out(), {c.shown_by})) << describe();

  Display *d = XOpenDisplay(run.display.c_str());
  ASSERT_NE(d, nullptr);
  Window w = vz_test::wait_window(d, window_name, vz_test::window_ms);
  ASSERT_NE(w, 0u);
  const vz_test::PixelRegion want = expected_panel(d);
  ASSERT_FALSE(want.pixels.empty());

  // Not before 3 s: the pool was armed after the line the test saw.
  std::this_thread::sleep_until(submitted + std::chrono::milliseconds(2700));
  EXPECT_EQ(proc->err().find(sample_hint_start), std::string::npos) << "before 3 s" << describe();
  EXPECT_NE(panel(d, w).pixels, want.pixels) << "the text is shown before 3 s";

  ASSERT_TRUE(proc->wait_output(sample_hint_start, 4000, true)) << describe();
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - submitted).count();
  printf("[   info   ] %s: the hint came %.2f s after the pool was submitted\n", c.name, after);

  // The text reaches the server right after the line.
  bool shown = false;
  for (int i = 0; i < 50 && !shown; i++) {
    shown = panel(d, w).pixels == want.pixels;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(shown) << "the first panel's area is not the white text on black";

  // Still only once, and the text stays while nothing arrives.
  std::this_thread::sleep_until(submitted + std::chrono::milliseconds(6500));
  EXPECT_EQ(panel(d, w).pixels, want.pixels) << "the text went away";
  XCloseDisplay(d);
  EXPECT_EQ(occurrences(proc->err(), sample_hint_start), 1u) << describe();
  const std::string hint = lines_of(proc->err().substr(proc->err().find(sample_hint_start))).front();
  for (const char *what : {"FPGA is probably not configured", "claim: ", "Sent N bytes", "rejects"})
    EXPECT_NE(hint.find(what), std::string::npos) << what << " not in: " << hint;
  // The latency timer answers one transfer every 16 ms: the rest of the
  // 256 still time out, with the lines they always had.
  EXPECT_NE(proc->out().find("\nAsync transfer error:  Timeout occured\n"), std::string::npos);
  quit();
  std::vector<std::string> stats = log_events("stats");
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(field(stats.back(), "frames_sent"), "0") << stats.back();
}

const silent_case silent_cases[] = {
    {"rejected_image", image::foreign, "", "Sent 65536 bytes"},
    {"channel_b_busy", image::demo, "claimbusy=1", "Sent 0 bytes"},
};

INSTANTIATE_TEST_SUITE_P(, SilentReceiver, ::testing::ValuesIn(silent_cases),
                         [](const ::testing::TestParamInfo<silent_case> &info) {
                           return std::string(info.param.name);
                         });

// Streaming: no line, and the first panel shows the spectrum, not the text.
TEST_F(FirstRun, ConfiguredReceiverGetsNoHint) {
  write_image(image::demo);
  start("");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(proc->wait_output("Submitting transfers\\.\\.\\.\n", startup_ms)) << describe();
  const auto submitted = std::chrono::steady_clock::now();
  Display *d = XOpenDisplay(run.display.c_str());
  ASSERT_NE(d, nullptr);
  Window w = vz_test::wait_window(d, window_name, vz_test::window_ms);
  ASSERT_NE(w, 0u);
  const vz_test::PixelRegion want = expected_panel(d);
  std::this_thread::sleep_until(submitted + std::chrono::milliseconds(4500));
  // A read may fall between the panel's background fill and its trace.
  size_t trace = 0;
  for (int tries = 0; tries < 50 && trace <= 400; tries++) {
    vz_test::PixelRegion got = panel(d, w);
    EXPECT_NE(got.pixels, want.pixels);
    trace = 0;
    for (uint32_t p : got.pixels) trace += p == 0xFFFFFF;
    if (trace <= 400) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XCloseDisplay(d);
  EXPECT_GT(trace, 400u) << "no trace in the first panel";
  EXPECT_EQ(proc->err().find(sample_hint_start), std::string::npos) << describe();
  quit();
}

}  // namespace
