// SPDX-License-Identifier: MIT
// The Debian package as installed on this machine: packaging_test.sh runs
// this binary between `apt-get install ./virazodi_*.deb` and the purge.
//  - virazodi-demo, started from an empty directory, shows live spectra on a
//    private Xvfb: the first panel's frame and a trace in it, a trace that
//    changes from one analysed frame to the next;
//  - virazodi-link-demo, started from an empty directory, captures the
//    emulated stream to a file named relative to that directory, and the
//    emulator replays it (RXEMU_REPLAY, relative too) frame for frame;
//  - virazodi with no bridge on the bus stops with status 1 and says what to
//    check.
// Both run as an unprivileged user when the test runs as root.
#include "support/console.h"
#include "support/proc.h"

#include <X11/keysym.h>
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

namespace {

using vz_test::lines_in_order;
using vz_test::lines_of;

const std::string bindir = "/usr/bin";
constexpr const char *window_name = "tebo_fft_4x16c_UI";
constexpr int startup_ms = 60000;  // on a busy machine
constexpr int panel_x = 50, panel_y = 30, panel_w = 410, panel_h = 260;
constexpr uint32_t white = 0xFFFFFF, green = 0x00FF00;

bool bridge_attached() {
  const std::string devices = "/sys/bus/usb/devices";
  DIR *d = opendir(devices.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent *e = readdir(d)) {
    std::string vendor, product;
    std::ifstream(devices + "/" + e->d_name + "/idVendor") >> vendor;
    std::ifstream(devices + "/" + e->d_name + "/idProduct") >> product;
    found |= vendor == "0403" && product == "6010";
  }
  closedir(d);
  return found;
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ok()) << server.error(); }

  void start(const std::string &program, std::vector<std::string> args = {},
             std::vector<std::string> env = {}) {
    vz_test::ProcOptions o;
    o.program = bindir + "/" + program;
    o.args = std::move(args);
    o.cwd = dir.path();
    o.env = std::move(env);
    o.env.push_back(std::string("DISPLAY=") + server.name());
    proc = std::make_unique<vz_test::Process>(o);
    ASSERT_TRUE(proc->started()) << proc->error();
  }
  std::string describe() const { return "\n--- stdout:\n" + proc->out() + "\n--- stderr:\n" + proc->err(); }

  vz_test::Xvfb server;
  vz_test::TempDir dir;  // empty: the installed commands must not need anything here
  std::unique_ptr<vz_test::Process> proc;
};

TEST_F(Installed, DemoShowsLiveSpectraFromAnyDirectory) {
  start("virazodi-demo");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(proc->wait_output("Submitting transfers\\.\\.\\.\n", startup_ms)) << describe();
  // The package's demo image, read from where the package keeps it.
  EXPECT_TRUE(lines_in_order(proc->out(), {"Reading file tebo_4c.bin", "Read 131072 bytes (1048576 bits)",
                                           "Loaded 2097152 bytes", "Sent 2097152 bytes"}))
      << describe();

  Display *d = XOpenDisplay(server.name());
  ASSERT_NE(d, nullptr);
  Window w = vz_test::wait_window(d, window_name, 10000);
  ASSERT_NE(w, 0u);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // A read can fall between a panel's background fill and its trace, which
  // reach the server as separate requests: a whole panel is waited for.
  auto whole_panel = [&](vz_test::PixelRegion *r) {
    for (int tries = 0; tries < 50; tries++) {
      *r = vz_test::read_region(d, w, panel_x, panel_y, panel_w + 1, panel_h + 1);
      if (r->pixels.empty()) return false;
      bool frame = true;
      // The frame: the four corners in green.
      for (auto [x, y] : {std::pair{0, 0}, {panel_w, 0}, {0, panel_h}, {panel_w, panel_h}})
        frame = frame && r->at(x, y) == green;
      // A trace across the panel: white in most of its columns.
      int columns = 0;
      for (int x = 1; x < panel_w; x++) {
        bool trace = false;
        for (int y = 1; y < panel_h && !trace; y++) trace = r->at(x, y) == white;
        columns += trace;
      }
      if (frame && columns > panel_w * 9 / 10) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  vz_test::PixelRegion first, later;
  EXPECT_TRUE(whole_panel(&first)) << "no panel with its green frame and a trace across it";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(whole_panel(&later));
  EXPECT_NE(first.pixels, later.pixels) << "the spectrum is not redrawn: nothing streams";

  EXPECT_TRUE(vz_test::press_key(d, w, XK_q));
  XCloseDisplay(d);
  EXPECT_EQ(proc->wait_exit(5000), 0) << describe();
  // It read and wrote nothing where it was started.
  DIR *here = opendir(dir.path().c_str());
  ASSERT_NE(here, nullptr);
  int entries = 0;
  while (dirent *e = readdir(here))
    entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
  closedir(here);
  EXPECT_EQ(entries, 0);
}

// The summary's digest of every frame's words.
std::string digest_of(const std::string &out) {
  std::smatch m;
  return std::regex_search(out, m, std::regex("digest=([0-9a-f]+)")) ? m[1].str() : std::string();
}

TEST_F(Installed, LinkDemoCapturesAndReplaysFromAnyDirectory) {
  start("virazodi-link-demo", {"-t", "2", "-w", "run.vzc"});
  ASSERT_FALSE(HasFatalFailure());
  // A busy host may lose frames (status 3): the capture holds what arrived.
  const int status = proc->wait_exit(startup_ms);
  ASSERT_TRUE(status == 0 || status == 3) << status << describe();
  const std::string live = digest_of(proc->out());
  ASSERT_FALSE(live.empty()) << describe();
  std::ifstream capture(dir.path() + "/run.vzc", std::ios::binary | std::ios::ate);
  ASSERT_TRUE(capture.good()) << "the capture is not where the demo was started";
  EXPECT_GT(capture.tellg(), 1 << 20);

  // Unpaced, the whole file is sent within the run; the same transfers give
  // the same frames.
  start("virazodi-link-demo", {"-t", "5"}, {"RXEMU_REPLAY=run.vzc", "RXEMU_UNPACED=1"});
  ASSERT_FALSE(HasFatalFailure());
  proc->wait_exit(startup_ms);
  EXPECT_EQ(digest_of(proc->out()), live) << describe();
}

TEST_F(Installed, ProgramWithoutABridgeStopsAndSaysWhatToCheck) {
  // A machine with the receiver attached would configure it instead.
  if (bridge_attached()) GTEST_SKIP() << "an FT2232 (0403:6010) is attached";
  start("virazodi");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(proc->wait_exit(startup_ms), 1) << describe();
  EXPECT_TRUE(lines_in_order(proc->out(),
                             {"tebo_fft_4x16c starting", "Loading firmware", "No FT2232 found",
                              "Receiver cannot be configured: FT2232 channel B cannot be opened: the program "
                              "stops"}))
      << describe();
  std::vector<std::string> err = lines_of(proc->err());
  ASSERT_FALSE(err.empty()) << describe();
  EXPECT_EQ(err.back().rfind("Check that the receiver is plugged in and powered", 0), 0u) << describe();
  EXPECT_NE(err.back().find("lsusb -d 0403:6010"), std::string::npos) << err.back();
}

}  // namespace
