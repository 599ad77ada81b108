// The real libusb-1.0 against the emulated receiver, through usbfs under
// umockdev: first a small libusb client (enumeration, claim, control and bulk
// URBs, time-outs and discards), then build/virazodi itself, the binary users
// run, with the emulated bridge one level below its libusb.
#include "support/proc.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "usbfs_testbed.h"

namespace {

using rxemu::usbfs::exchange;
using rxemu::usbfs::testbed;
using rxemu::usbfs::testbed_options;

constexpr const char *wrapper = "/usr/bin/umockdev-wrapper";

testbed_options options(double rate = 2048, const char *faults = "", bool configured = false) {
  testbed_options o;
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
  std::string out = run_client(bed, {"open", "driver:0", "driver:1", "claim:0", "detach:0", "driver:0", "claim:0"});
  EXPECT_NE(out.find("driver:0 1\ndriver:1 0\nclaim:0 LIBUSB_ERROR_BUSY\ndetach:0 OK\ndriver:0 0\nclaim:0 OK"),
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

TEST(UsbfsClient, FramesStreamIntoPendingTransfers) {
  Bed bed(options(16384, "", true));
  ASSERT_TRUE(bed.ok()) << bed.error();
  std::string out = run_client(bed, {"open", "claim:0", "ctrl:40:0b:0:1", "ctrl:40:0b:4000:1", "in:16:1000:40"});
  EXPECT_NE(out.find("in completions 40 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("in status 0 x40"), std::string::npos) << out;
  // Status bytes, then the first frame: sync, count 4099, counter 0.
  EXPECT_NE(out.find("in first 31 60 aa 55 10 03 00 00"), std::string::npos) << out;

  exchange e = bed.log();
  EXPECT_EQ(e.in_submitted, 40u);
  EXPECT_EQ(e.in_filled, 40u);
  EXPECT_EQ(e.model.packets, 40u);
  EXPECT_EQ(e.model.submissions, 40u);
  EXPECT_EQ(e.model.resubmissions, 24u);  // the same 16 URBs, submitted again
}

TEST(UsbfsClient, TransfersWithoutDataTimeOutThroughDiscard) {
  Bed bed(options());  // not configured: the receiver stays silent
  ASSERT_TRUE(bed.ok()) << bed.error();
  auto t0 = std::chrono::steady_clock::now();
  std::string out = run_client(bed, {"open", "claim:0", "ctrl:40:0b:4000:1", "in:4:300:4"});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(out.find("in status 2 x4"), std::string::npos) << out;  // LIBUSB_TRANSFER_TIMED_OUT
  EXPECT_EQ(bed.log().in_discarded, 4u);
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
