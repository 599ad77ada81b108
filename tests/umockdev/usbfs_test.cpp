// SPDX-License-Identifier: MIT
// The real libusb-1.0 against the emulated receiver, through usbfs under
// umockdev: first a small libusb client (enumeration, claim, control and bulk
// URBs, time-outs and discards), then build/virazodi itself, the binary users
// run, with the emulated bridge one level below its libusb.
#include "support/proc.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "usbfs_testbed.h"

namespace {

using rxemu::usbfs::exchange;
using rxemu::usbfs::testbed;
using rxemu::usbfs::testbed_options;

constexpr const char *wrapper = "/usr/bin/umockdev-wrapper";

// `latency_ms` 0: the bridge's latency timer sends no status-only packets.
testbed_options options(double rate = 2048, const char *faults = "", bool configured = false,
                        int latency_ms = 16) {
  testbed_options o;
  o.model.latency_ms = latency_ms;
  o.model.sample_rate = rate;
  o.model.faults = faults;
  o.model.configured = configured;
  o.world_access = true;  // the client may run as nobody
  return o;
}

// A testbed for one test; the client runs under umockdev-wrapper in it.
class Bed {
 public:
  explicit Bed(const testbed_options &o) { bed_ = rxemu::usbfs::testbed_start(o, &error_); }
  ~Bed() { rxemu::usbfs::testbed_stop(bed_); }
  bool ok() const { return bed_ != nullptr; }
  const std::string &error() const { return error_; }
  exchange log() { return rxemu::usbfs::testbed_exchange(bed_); }
  std::string root() const { return rxemu::usbfs::testbed_root(bed_); }

  vz_test::ProcOptions client(const std::string &program, std::vector<std::string> args,
                              std::vector<std::string> env = {}) const {
    args.insert(args.begin(), program);
    env.push_back("UMOCKDEV_DIR=" + root());
    // A sanitized build must not insist on coming first before the preload.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    vz_test::ProcOptions p;
    p.program = wrapper;
    p.args = std::move(args);
    p.env = std::move(env);
    return p;
  }

  // Polls the exchange until `done` holds or the time-out passes.
  bool wait(const std::function<bool(const exchange &)> &done, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (done(log())) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  testbed *bed_ = nullptr;
  std::string error_;
};

std::string run_client(Bed &bed, std::vector<std::string> steps, int *status = nullptr) {
  vz_test::Process p(bed.client(USBFS_CLIENT, std::move(steps)));
  EXPECT_TRUE(p.started()) << p.error();
  int s = p.wait_exit(30000);
  if (status) *status = s;
  return p.out() + p.err();
}

}  // namespace

// --- the tiny client ---------------------------------------------------------

TEST(UsbfsClient, SeesTheModelsBusThroughSysfs) {
  struct layout {
    const char *faults;
    std::vector<std::string> listed;
    bool bridge;
  };
  const layout layouts[] = {
      {"", {"device 001:001 1d6b:0002", "device 001:005 0403:6010"}, true},
      {"nobridge", {"device 001:001 1d6b:0002"}, false},
      {"otherfirst", {"device 001:003 046d:c52b", "device 001:005 0403:6010"}, true},
      {"twobridges", {"device 001:005 0403:6010", "device 001:006 0403:6010"}, true},
  };
  for (const layout &l : layouts) {
    SCOPED_TRACE(l.faults);
    Bed bed(options(2048, l.faults));
    ASSERT_TRUE(bed.ok()) << bed.error();
    int status = -1;
    std::string out = run_client(bed, {"list", "open"}, &status);
    for (const std::string &line : l.listed) EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find("open 0") != std::string::npos, l.bridge) << out;
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  }
}

TEST(UsbfsClient, KernelDriverIsDetachedThroughTheKernelsIoctl) {
  Bed bed(options(2048, "kdriver=0"));
  ASSERT_TRUE(bed.ok()) << bed.error();
  std::string out =
      run_client(bed, {"open", "driver:0", "driver:1", "claim:0", "detach:0", "driver:0", "claim:0"});
  EXPECT_NE(
      out.find("driver:0 1\ndriver:1 0\nclaim:0 LIBUSB_ERROR_BUSY\ndetach:0 OK\ndriver:0 0\nclaim:0 OK"),
      std::string::npos)
      << out;
}

TEST(UsbfsClient, ClaimsControlRequestsAndCommandReachTheBridge) {
  Bed bed(options());
  ASSERT_TRUE(bed.ok()) << bed.error();
  std::string out = run_client(bed, {"open", "driver:0", "driver:1", "claim:0", "claim:1", "ctrl:40:0b:0:1",
                                     "ctrl:40:0b:4000:1", "out:2:01280000", "release:1", "close"});
  EXPECT_NE(out.find("driver:0 0"), std::string::npos) << out;
  EXPECT_NE(out.find("driver:1 0"), std::string::npos) << out;
  EXPECT_NE(out.find("claim:0 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("claim:1 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("out OK 4"), std::string::npos) << out;
  EXPECT_NE(out.find("release:1 OK"), std::string::npos) << out;
  exchange e = bed.log();
  ASSERT_EQ(e.controls.size(), 2u);
  EXPECT_EQ(e.controls[0].index, 1);
  EXPECT_EQ(e.controls[0].type, 0x40);
  EXPECT_EQ(e.controls[0].request, 0x0B);
  EXPECT_EQ(e.controls[0].value, 0x0000);
  EXPECT_EQ(e.controls[1].value, 0x4000);
  EXPECT_EQ(e.controls[1].index, 1);
  ASSERT_EQ(e.commands.size(), 1u);
  EXPECT_EQ(e.commands[0], (std::vector<uint8_t>{0x01, 0x28, 0x00, 0x00}));
  EXPECT_EQ(e.claims, (std::vector<int>{0, 1}));
  EXPECT_TRUE(e.unknown_requests.empty());
}

TEST(UsbfsClient, ABusyInterfaceRefusesTheClaim) {
  Bed bed(options(2048, "claimbusy=1"));
  ASSERT_TRUE(bed.ok()) << bed.error();
  std::string out = run_client(bed, {"open", "claim:0", "claim:1", "out:4:00"});
  EXPECT_NE(out.find("claim:0 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("claim:1 LIBUSB_ERROR_BUSY"), std::string::npos) << out;
  // Nor can a transfer take the interface over.
  EXPECT_EQ(out.find("out OK"), std::string::npos) << out;
  EXPECT_EQ(bed.log().claims_refused, 2);  // the claim, and the one the transfer tried
}

// The latency timer's status-only packets are off: at 16 kS/s the first
// frame comes 31 ms after the mode, and the timer would answer first.
TEST(UsbfsClient, FramesStreamIntoPendingTransfers) {
  Bed bed(options(16384, "", true, 0));
  ASSERT_TRUE(bed.ok()) << bed.error();
  std::string out =
      run_client(bed, {"open", "claim:0", "ctrl:40:0b:0:1", "ctrl:40:0b:4000:1", "in:16:1000:40"});
  EXPECT_NE(out.find("in completions 40 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("in status 0 x40"), std::string::npos) << out;
  // Status bytes, then the first frame: sync, count 4099, counter 0.
  EXPECT_NE(out.find("in first 31 60 aa 55 10 03 00 00"), std::string::npos) << out;
  exchange e = bed.log();
  EXPECT_EQ(e.in_submitted, 40u);
  EXPECT_EQ(e.in_filled, 40u);
  EXPECT_EQ(e.model.packets, 40u);
  EXPECT_EQ(e.model.submissions, 40u);
  EXPECT_EQ(e.model.resubmissions, 24u);  // the same 16 transfers, submitted again
}

// Transfers of 32 packets through the real library: one URB each, filled
// packet by packet, a pair of status bytes at every 512 bytes. At 16 kS/s a
// frame's last 42 bytes wait for the latency timer and go in a short
// packet, which ends the transfer: each holds one frame, 16 full packets
// and the tail.
TEST(UsbfsClient, DeepTransfersFillPacketByPacketUntilAShortOne) {
  Bed bed(options(16384, "", true, 0));  // no status-only packet before the first frame
  ASSERT_TRUE(bed.ok()) << bed.error();
  std::string out =
      run_client(bed, {"open", "claim:0", "ctrl:40:0b:0:1", "ctrl:40:0b:4000:1", "in:4:1000:12:16384"});
  const int frame_transfer = 16 * 512 + 2 + (8202 - 16 * 510);
  EXPECT_NE(out.find("in completions 12 bytes " + std::to_string(12 * frame_transfer) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("in status 0 x12"), std::string::npos) << out;
  EXPECT_NE(out.find("in bad heads 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("in first 31 60 aa 55 10 03 00 00"), std::string::npos) << out;
  exchange e = bed.log();
  EXPECT_EQ(e.in_submitted, 12u);
  EXPECT_EQ(e.in_filled, 12u);
  EXPECT_EQ(e.model.packets, 12u * 17u);
}

TEST(UsbfsClient, TransfersWithoutDataTimeOutThroughDiscard) {
  Bed bed(options(2048, "", false, 0));  // not configured, no latency timer: silence
  ASSERT_TRUE(bed.ok()) << bed.error();
  std::string out = run_client(bed, {"open", "claim:0", "ctrl:40:0b:4000:1", "in:4:300:4"});
  EXPECT_NE(out.find("in status 2 x4"), std::string::npos) << out;  // LIBUSB_TRANSFER_TIMED_OUT
  EXPECT_EQ(bed.log().in_discarded, 4u);
}

TEST(UsbfsClient, UnpluggedBridgeEndsTransfersWithNoDevice) {
  Bed bed(options(16384, "unplug=2", true));
  ASSERT_TRUE(bed.ok()) << bed.error();
  std::string out = run_client(bed, {"open", "claim:0", "ctrl:40:0b:4000:1", "in:8:1000:100000"});
  EXPECT_NE(out.find("in status 0 x"), std::string::npos) << out;  // data before the unplug
  // Whether it then ended with LIBUSB_TRANSFER_NO_DEVICE or had completed
  // just before, none of the 8 can be submitted again.
  EXPECT_NE(out.find("in resubmit LIBUSB_ERROR_NO_DEVICE x8\n"), std::string::npos) << out;
}

// --- build/virazodi ----------------------------------------------------------

namespace {

// The program in a fresh folder with the demo image, on a private X server,
// through the real libusb under umockdev.
class Program {
 public:
  Program(Bed &bed, vz_test::Xvfb &x) {
    vz_test::copy_file(DEMO_IMAGE, dir_.path() + "/tebo_4c.bin");
    vz_test::ProcOptions o = bed.client(VIRAZODI, {}, {std::string("DISPLAY=") + x.name()});
    o.cwd = dir_.path();
    proc_ = std::make_unique<vz_test::Process>(o);
  }
  vz_test::Process &proc() { return *proc_; }

 private:
  vz_test::TempDir dir_;
  std::unique_ptr<vz_test::Process> proc_;
};

// A test bed, a private X server (with a connection of the test's own, where
// asked for) and the program on both.
struct program_run {
  explicit program_run(const testbed_options &o) : bed(o) {}
  Bed bed;
  vz_test::Xvfb x;
  Display *d = nullptr;
  std::optional<Program> program;
};

// Checks the bed and the X server, connects to the server where `connect`,
// and starts the program: fatal where a step fails.
void start_program(program_run &r, bool connect) {
  ASSERT_TRUE(r.bed.ok()) << r.bed.error();
  ASSERT_TRUE(r.x.ok()) << r.x.error();
  if (connect) {
    r.d = XOpenDisplay(r.x.name());
    ASSERT_NE(r.d, nullptr);
  }
  r.program.emplace(r.bed, r.x);
  ASSERT_TRUE(r.program->proc().started()) << r.program->proc().error();
}

// Distinct pixel values in a rectangle: one while a panel is blank, more once
// grid, frame and trace are drawn.
size_t colours(Display *d, Window w, int x, int y, int width, int height) {
  vz_test::PixelRegion r = vz_test::read_region(d, w, x, y, width, height);
  std::vector<uint32_t> p = r.pixels;
  std::sort(p.begin(), p.end());
  return size_t(std::unique(p.begin(), p.end()) - p.begin());
}

const std::vector<uint8_t> command_10_00_mhz = {0x01, 0x28, 0x00, 0x00};
const std::vector<uint8_t> command_10_01_mhz = {0x01, 0x28, 0x0A, 0x3D};  // word 2624061

}  // namespace

TEST(UsbfsProgram, ConfiguresStreamsDrawsTunesAndQuits) {
  ASSERT_EQ(access(VIRAZODI, X_OK), 0) << VIRAZODI;
  ASSERT_EQ(access(DEMO_IMAGE, R_OK), 0) << DEMO_IMAGE;
  // 32 frames a second: the first analysed frame (the 101st) within a few
  // seconds, and within what umockdev's socket carries.
  program_run run(options(16384));
  ASSERT_NO_FATAL_FAILURE(start_program(run, true));
  Bed &bed = run.bed;
  Display *d = run.d;
  vz_test::Process &p = run.program->proc();

  ASSERT_TRUE(p.wait_output("Found a FT2232", 15000)) << p.out() << p.err();
  ASSERT_TRUE(p.wait_output("Submitting transfers\\.\\.\\.", 20000)) << p.out() << p.err();
  Window w = vz_test::wait_window(d, "tebo_fft_4x16c_UI", 10000);
  ASSERT_NE(w, 0u);

  // The configuration: both bit-mode requests of each stage, the preamble and
  // the whole stream on 0x04, an image the FPGA accepted.
  ASSERT_TRUE(bed.wait([](const exchange &e) { return e.controls.size() >= 4; }, 10000));
  exchange e = bed.log();
  ASSERT_GE(e.controls.size(), 4u);
  const uint16_t values[] = {0x0000, 0x01AC, 0x0000, 0x4000};
  const uint16_t indexes[] = {1, 2, 1, 1};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e.controls[i].type, 0x40);
    EXPECT_EQ(e.controls[i].request, 0x0B);
    EXPECT_EQ(e.controls[i].value, values[i]);
    EXPECT_EQ(e.controls[i].index, indexes[i]);
    EXPECT_EQ(e.controls[i].length, 0);
  }
  EXPECT_EQ(e.config_transfers, (std::vector<int>{1, 1, 1, 16 * 131072}));
  EXPECT_TRUE(e.configured);
  EXPECT_TRUE(e.config.accepted) << e.config.reason;
  EXPECT_EQ(e.config.bytes, 131072u);
  EXPECT_EQ(e.claims, (std::vector<int>{1, 0}));
  EXPECT_NE(p.out().find("Sent 2097152 bytes"), std::string::npos) << p.out();

  // 256 transfers of the pool, then the first tuning command.
  ASSERT_TRUE(bed.wait([](const exchange &e) { return !e.commands.empty(); }, 10000));
  e = bed.log();
  EXPECT_EQ(e.in_transfers, 256);
  EXPECT_EQ(e.commands[0], command_10_00_mhz);

  // Frames parsed and the first analysed one drawn: panel 1 gets its grid,
  // frame and trace.
  auto drawn = [&] { return colours(d, w, 50, 30, 410, 260) >= 3; };
  for (int i = 0; i < 300 && !drawn(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(drawn()) << p.out();
  e = bed.log();
  EXPECT_GE(e.model.frames_sent, 101u);
  EXPECT_GT(e.in_filled, 101u * 16);

  // Right arrow: 10.01 MHz.
  ASSERT_TRUE(vz_test::press_key(d, w, XK_Right));
  EXPECT_TRUE(bed.wait([](const exchange &e) { return e.commands.size() >= 2; }, 10000));
  e = bed.log();
  ASSERT_GE(e.commands.size(), 2u);
  EXPECT_EQ(e.commands[1], command_10_01_mhz);

  ASSERT_TRUE(vz_test::press_key(d, w, XK_q));
  EXPECT_EQ(p.wait_exit(15000), 0) << p.out() << p.err();
  EXPECT_EQ(bed.log().commands.size(), 2u);  // q sends nothing
  EXPECT_TRUE(bed.log().unknown_requests.empty());
  XCloseDisplay(d);
}

// A bridge that is not there, and one the system does not let the user open:
// the real library's answers reach the console and the program stops.
TEST(UsbfsProgram, WithoutABridgeToOpenItSaysWhyAndStops) {
  ASSERT_EQ(access(VIRAZODI, X_OK), 0) << VIRAZODI;
  struct refusal {
    const char *faults;
    const char *line;
    bool on_stderr;
  };
  const refusal refusals[] = {
      {"nobridge", "No FT2232 found", false},
      {"openrefused", "Libusb open: Permission denied", true},
  };
  for (const refusal &r : refusals) {
    SCOPED_TRACE(r.faults);
    program_run run(options(16384, r.faults));
    ASSERT_NO_FATAL_FAILURE(start_program(run, false));
    Bed &bed = run.bed;
    vz_test::Process &p = run.program->proc();
    EXPECT_NE(p.wait_exit(20000), 0);
    EXPECT_NE((r.on_stderr ? p.err() : p.out()).find(r.line), std::string::npos) << p.out() << p.err();
    EXPECT_EQ(p.out().find("Reading file"), std::string::npos) << p.out();
    EXPECT_TRUE(bed.log().claims.empty());
  }
}

// Another program holds channel B: the claim fails with the kernel's EBUSY,
// the stream cannot go out, the FPGA stays unconfigured, and every streaming
// transfer ends at its time-out through libusb's own discard, and still q
// ends the program.
// The kernel refuses every streaming transfer on a channel A held elsewhere,
// and the program says so, as it does above the emulator's own front end.
TEST(UsbfsProgram, ABusyChannelAStopsTheProgramWithItsLine) {
  ASSERT_EQ(access(VIRAZODI, X_OK), 0) << VIRAZODI;
  program_run run(options(16384, "claimbusy=0"));
  ASSERT_NO_FATAL_FAILURE(start_program(run, false));
  Bed &bed = run.bed;
  vz_test::Process &p = run.program->proc();
  EXPECT_EQ(p.wait_exit(20000), 1) << p.out() << p.err();
  EXPECT_NE(p.err().find("claim: Device or resource busy"), std::string::npos) << p.err();
  EXPECT_NE(
      p.out().find("Submitting transfers...\nNo sample stream: no transfer could be submitted: the program "
                   "stops\n"),
      std::string::npos)
      << p.out();
  exchange e = bed.log();
  EXPECT_TRUE(e.configured);
  EXPECT_EQ(e.in_submitted, 0u);
  EXPECT_TRUE(e.commands.empty());
}

TEST(UsbfsProgram, ABusyChannelBLeavesTheReceiverSilentAndTransfersTimeOut) {
  ASSERT_EQ(access(VIRAZODI, X_OK), 0) << VIRAZODI;
  program_run run(options(16384, "claimbusy=1"));
  ASSERT_NO_FATAL_FAILURE(start_program(run, true));
  Bed &bed = run.bed;
  Display *d = run.d;
  vz_test::Process &p = run.program->proc();

  EXPECT_TRUE(p.wait_output("claim: Device or resource busy", 15000, true)) << p.err();
  EXPECT_TRUE(p.wait_output("Sent 0 bytes", 15000)) << p.out();
  EXPECT_TRUE(p.wait_output("\nAsync transfer error:  Timeout occured", 20000)) << p.out();
  exchange e = bed.log();
  EXPECT_FALSE(e.configured);
  EXPECT_EQ(e.model.config_bytes, 0u);
  EXPECT_GE(e.in_discarded, 1u);
  EXPECT_EQ(e.in_filled, 0u);
  // The latency timer answers the head of the pool every 16 ms; the rest of
  // the 256 wait past their second.
  EXPECT_GT(e.in_status_only, 0u);

  Window w = vz_test::wait_window(d, "tebo_fft_4x16c_UI", 10000);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(vz_test::press_key(d, w, XK_q));
  EXPECT_EQ(p.wait_exit(15000), 0) << p.out() << p.err();
  XCloseDisplay(d);
}
