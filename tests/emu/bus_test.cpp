// SPDX-License-Identifier: MIT
// The emulated bus as a libusb host sees it: enumeration scenarios, opening,
// kernel drivers, claims, bit modes, channel B and the fault list itself.
#include "helpers.h"

#include "emu/faults.h"
#include "emu/fpga_hash.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>

using emutest::bridge;
using emutest::restart;

namespace {

using emutest::enumerate;
using emutest::listed;

int bridges(const std::vector<listed> &l) {
  int n = 0;
  for (const listed &d : l) n += d.vid == 0x0403 && d.pid == 0x6010;
  return n;
}

TEST(Bus, EnumerationScenarios) {
  struct row {
    const char *faults;
    int bridges;
    int first_bridge_at;  // list position of the first FT2232, -1 for none
  };
  for (const row &r :
       {row{"", 1, 0}, row{"nobridge", 0, -1}, row{"twobridges", 2, 0}, row{"otherfirst", 1, 1}}) {
    SCOPED_TRACE(r.faults);
    restart(r.faults);
    std::vector<listed> l = enumerate();
    EXPECT_EQ(bridges(l), r.bridges);
    int at = -1;
    for (size_t i = 0; i < l.size() && at < 0; i++)
      if (l[i].vid == 0x0403 && l[i].pid == 0x6010) at = int(i);
    EXPECT_EQ(at, r.first_bridge_at);
    if (r.first_bridge_at > 0) {
      EXPECT_NE(l[0].vid, 0x0403);
    }
  }
}

TEST(Bus, TwoBridgesAreDistinctDevicesAndTheFirstIsTheReceiver) {
  restart("twobridges", 1e6, true);
  std::vector<listed> l = enumerate();
  ASSERT_EQ(bridges(l), 2);
  EXPECT_NE(l[0].address, l[1].address);
  // Both bridges open and claim independently of each other.
  bridge a, b;
  ASSERT_TRUE(a.open(0));
  libusb_device **list = nullptr;
  ASSERT_GE(libusb_get_device_list(a.ctx, &list), 2);
  ASSERT_EQ(libusb_open(list[1], &b.handle), 0);
  libusb_free_device_list(list, 1);
  EXPECT_EQ(libusb_claim_interface(b.handle, 0), 0);
  a.syncfifo();
  EXPECT_EQ(rxemu::port_mode(1), 0x40);
}

// Bridges with a blank EEPROM: no serial string (iSerialNumber 0, and a
// request for string 3 stalls), the other strings as before; the receiver
// still sits behind its own bridge.
TEST(Bus, BridgesWithoutASerialString) {
  for (const char *faults : {"noserial", "twobridges,noserial", "jtagfirst,noserial"}) {
    SCOPED_TRACE(faults);
    restart(faults, 1e6, true);
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    int seen = 0;
    for (ssize_t i = 0; i < n; i++) {
      libusb_device_descriptor d{};
      libusb_get_device_descriptor(list[i], &d);
      libusb_device_handle *h = nullptr;
      ASSERT_EQ(libusb_open(list[i], &h), 0);
      unsigned char text[64];
      if (d.idVendor == rxemu::bridge_vendor) {
        seen++;
        EXPECT_EQ(d.iSerialNumber, 0);
        EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 3, text, sizeof text), LIBUSB_ERROR_PIPE);
        EXPECT_GT(libusb_get_string_descriptor_ascii(h, d.iProduct, text, sizeof text), 0);
      } else {
        EXPECT_EQ(d.iSerialNumber, 3);
      }
      libusb_close(h);
    }
    libusb_free_device_list(list, 1);
    EXPECT_EQ(seen, std::string(faults) == "noserial" ? 1 : 2);
    libusb_exit(ctx);
  }
  // Streams behind its own bridge, the second on the bus.
  restart("jtagfirst,noserial", 1e6, true);
  bridge b;
  ASSERT_TRUE(b.open(0));  // the first bridge: the bare one
  b.syncfifo();
  EXPECT_EQ(rxemu::port_mode(1), 0) << "the receiver's port A is untouched";
}

TEST(Bus, OpenRefusedSetsAccessError) {
  restart("openrefused");
  bridge b;
  errno = 0;
  EXPECT_FALSE(b.open(0));
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(b.handle, nullptr);
}

TEST(Bus, KernelDriversDetachAndClaims) {
  restart("kdriver=1");
  bridge b;
  ASSERT_TRUE(b.open(0));
  EXPECT_EQ(libusb_kernel_driver_active(b.handle, 0), 0);
  EXPECT_EQ(libusb_kernel_driver_active(b.handle, 1), 1);
  EXPECT_EQ(libusb_kernel_driver_active(b.handle, 2), LIBUSB_ERROR_NOT_FOUND);
  // A bound driver holds its interface until it is detached.
  EXPECT_EQ(libusb_claim_interface(b.handle, 1), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(libusb_detach_kernel_driver(b.handle, 0), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_detach_kernel_driver(b.handle, 1), 0);
  EXPECT_EQ(libusb_kernel_driver_active(b.handle, 1), 0);
  EXPECT_EQ(libusb_claim_interface(b.handle, 1), 0);

  // One interface, one holder: a second handle is refused until the first closes.
  bridge other;
  EXPECT_FALSE(other.open(1));
  EXPECT_EQ(errno, EBUSY);
  libusb_close(b.handle);
  EXPECT_EQ(libusb_claim_interface(other.handle, 1), 0);
  EXPECT_EQ(rxemu::exchange("detach").size(), 2u);
}

TEST(Bus, DetachAndClaimFailuresSetTheKernelsErrno) {
  restart("detachfail");
  bridge b;
  EXPECT_FALSE(b.open(0));  // the driver is still bound
  ASSERT_NE(b.handle, nullptr);
  EXPECT_EQ(libusb_kernel_driver_active(b.handle, 0), 1);
  errno = 0;
  EXPECT_EQ(libusb_detach_kernel_driver(b.handle, 0), LIBUSB_ERROR_OTHER);
  EXPECT_EQ(errno, EPERM);

  restart("claimbusy=1");
  bridge c;
  ASSERT_TRUE(c.open(0));
  errno = 0;
  EXPECT_EQ(libusb_claim_interface(c.handle, 1), LIBUSB_ERROR_BUSY);
  EXPECT_EQ(errno, EBUSY);
  // As the kernel does, a bulk request on an interface the handle does not
  // hold claims it, and is refused when that claim fails.
  unsigned char byte = 0;
  int sent = -1;
  EXPECT_EQ(libusb_bulk_transfer(c.handle, 0x04, &byte, 1, &sent, 100), LIBUSB_ERROR_IO);
  EXPECT_EQ(sent, 0);
  libusb_transfer *t = libusb_alloc_transfer(0);
  ASSERT_NE(t, nullptr);
  libusb_fill_bulk_transfer(t, c.handle, 0x83, &byte, 1, nullptr, nullptr, 100);
  EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_IO);
  libusb_free_transfer(t);

  restart("");
  bridge d;
  ASSERT_TRUE(d.open(0));
  EXPECT_EQ(libusb_bulk_transfer(d.handle, 0x04, &byte, 1, &sent, 100), 0);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(libusb_release_interface(d.handle, 1), 0);  // claimed by the request
}

TEST(Bus, BitModeRequestsAreRecordedAndSetThePorts) {
  restart("");
  bridge b;
  ASSERT_TRUE(b.open(1));
  size_t before = rxemu::controls().size();
  EXPECT_EQ(b.bitmode(0, 0, 1), 0);
  EXPECT_EQ(b.bitmode(0x01, 0xAC, 2), 0);
  const std::vector<rxemu::control_record> &ctl = rxemu::controls();
  ASSERT_EQ(ctl.size(), before + 2);
  EXPECT_EQ(ctl[before].value, 0x0000);
  EXPECT_EQ(ctl[before].index, 1);
  EXPECT_EQ(ctl[before + 1].type, 0x40);
  EXPECT_EQ(ctl[before + 1].request, 0x0B);
  EXPECT_EQ(ctl[before + 1].value, 0x01AC);
  EXPECT_EQ(ctl[before + 1].index, 2);
  EXPECT_EQ(ctl[before + 1].timeout, 5000u);
  EXPECT_EQ(rxemu::port_mode(1), 0);
  EXPECT_EQ(rxemu::port_mode(2), 0x01);
  std::vector<std::string> lines = rxemu::exchange("control");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"value\":428,\"index\":2,\"length\":0,\"timeout\":5000,\"result\":0"),
            std::string::npos)
      << lines.back();

  restart("bitmodefail");
  bridge c;
  ASSERT_TRUE(c.open(0));
  errno = 0;
  EXPECT_EQ(c.bitmode(0x40, 0, 1), LIBUSB_ERROR_IO);
  EXPECT_EQ(errno, EIO);
}

// The configuration stream of an image: preamble on pin 7, then two bytes per bit.
std::vector<unsigned char> config_stream(const std::string &image) {
  std::vector<unsigned char> s;
  for (unsigned char b : image)
    for (int j = 7; j >= 0; j--) {
      unsigned char d = ((b >> j) & 1) ? 0x08 : 0x00;
      s.push_back(d);
      s.push_back(d | 0x04);
    }
  return s;
}

void send_preamble(bridge &b) {
  for (unsigned char v : {0x00, 0x80, 0x00}) {
    int sent = 0;
    unsigned char byte = v;
    ASSERT_EQ(libusb_bulk_transfer(b.handle, 0x04, &byte, 1, &sent, 1000), 0);
    ASSERT_EQ(sent, 1);
  }
}

TEST(ChannelB, ConfigurationEndsWhenTheHandleCloses) {
  restart("");
  bridge b;
  ASSERT_TRUE(b.open(1));
  ASSERT_EQ(b.bitmode(0x01, 0xAC, 2), 0);
  send_preamble(b);
  std::vector<unsigned char> s = config_stream(rxemu::fpga_make_image(4000));
  int sent = 0;
  ASSERT_EQ(libusb_bulk_transfer(b.handle, 0x04, s.data(), int(s.size()), &sent, 1000), 0);
  EXPECT_EQ(sent, int(s.size()));
  EXPECT_FALSE(rxemu::fpga_configured());
  libusb_close(b.handle);
  EXPECT_TRUE(rxemu::fpga_configured());
  std::vector<std::string> cfg = rxemu::exchange("config");
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_NE(cfg[0].find("\"accepted\":true"), std::string::npos) << cfg[0];
  // Long writes are logged by length and digest, short ones in hex.
  std::vector<std::string> out = rxemu::exchange("bulk_out");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_NE(out[1].find("\"data\":\"80\""), std::string::npos) << out[1];
  EXPECT_NE(out[3].find("\"sha256\":\"" + rxemu::sha256_hex(s.data(), s.size()) + "\""), std::string::npos);
}

TEST(ChannelB, ResetOfPortBEndsTheConfigurationAndWithoutBitBangNothingArrives) {
  restart("");
  bridge b;
  ASSERT_TRUE(b.open(1));
  // Port B still in its default mode: the bytes do not reach the FPGA.
  std::vector<unsigned char> s = config_stream(rxemu::fpga_make_image(100));
  int sent = 0;
  ASSERT_EQ(libusb_bulk_transfer(b.handle, 0x04, s.data(), int(s.size()), &sent, 1000), 0);
  EXPECT_EQ(rxemu::current_stats().config_bytes, 0u);
  ASSERT_EQ(b.bitmode(0x01, 0xAC, 2), 0);
  send_preamble(b);
  ASSERT_EQ(libusb_bulk_transfer(b.handle, 0x04, s.data(), int(s.size()), &sent, 1000), 0);
  ASSERT_EQ(b.bitmode(0x00, 0x00, 2), 0);
  EXPECT_TRUE(rxemu::fpga_configured());
  EXPECT_EQ(rxemu::current_stats().config_bytes, 3 + s.size());
}

TEST(ChannelB, DrainRateBoundsTheWrite) {
  // The default rate drains a 16 MiB stream, the largest there is, in 699 ms
  // of the emulator's time (24 MB/s). Written whole it needs more than the
  // default usbfs memory limit (its buffer and the kernel's records of it),
  // so the limit is lifted here.
  {
    rxemu::settings s = emutest::stream_settings(1e6, false, false, 16);
    s.usbfs_memory_mb = 0;
    ASSERT_TRUE(rxemu::reset(s));
  }
  bridge b;
  ASSERT_TRUE(b.open(1));
  ASSERT_EQ(b.bitmode(0x01, 0xAC, 2), 0);
  std::vector<unsigned char> big(16 << 20, 0x04);
  int sent = 0;
  double t0 = rxemu::clock();
  EXPECT_EQ(libusb_bulk_transfer(b.handle, 0x04, big.data(), int(big.size()), &sent, 20000), 0);
  double took = rxemu::clock() - t0;
  EXPECT_EQ(sent, int(big.size()));
  EXPECT_GT(took, 0.6);
  // It returns once the bytes have drained and the emulator has fed them to
  // the FPGA model, not at its time-out. How long the feeding takes is the
  // host's (a sanitized build, a loaded machine): only a write that waited
  // for its time-out comes near 20 s.
  EXPECT_LT(took, 10.0);
  // The drain's own time is the emulator's: a 650 ms time-out ends the same
  // write with exactly what drained by then.
  EXPECT_EQ(libusb_bulk_transfer(b.handle, 0x04, big.data(), int(big.size()), &sent, 650),
            LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(sent, 15600000);

  // Slowed down, the write times out with what drained, and only that reaches the FPGA.
  restart("slowconfig=20000");
  bridge c;
  ASSERT_TRUE(c.open(1));
  ASSERT_EQ(c.bitmode(0x01, 0xAC, 2), 0);
  t0 = rxemu::clock();
  errno = 0;
  EXPECT_EQ(libusb_bulk_transfer(c.handle, 0x04, big.data(), 100000, &sent, 250), LIBUSB_ERROR_TIMEOUT);
  took = rxemu::clock() - t0;
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(sent, 5000);
  EXPECT_EQ(rxemu::current_stats().config_bytes, 5000u);
  // Not before its time-out; after it as late as the host returns (the 5 s
  // the whole write would take would show the time-out ignored).
  EXPECT_GT(took, 0.24);
  EXPECT_LT(took, 4.0);
}

TEST(Transfers, AllocationFailsAfterTheGivenCount) {
  restart("allocfail=3");
  std::vector<libusb_transfer *> got;
  for (int i = 0; i < 5; i++) got.push_back(libusb_alloc_transfer(0));
  for (int i = 0; i < 3; i++) EXPECT_NE(got[size_t(i)], nullptr);
  EXPECT_EQ(got[3], nullptr);
  EXPECT_EQ(got[4], nullptr);
  for (libusb_transfer *t : got) libusb_free_transfer(t);
}

TEST(Faults, ListSyntax) {
  rxemu::fault_set f;
  std::string error;
  ASSERT_TRUE(
      rxemu::parse_faults("kdriver=0, drop@5,drop@9,stall/7,short=40@3,timeouts=1.5:0.25,"
                          "unplug=2,garbage=100/10,shortframes=7@2,count0@4,sync-in-payload",
                          &f, &error))
      << error;
  EXPECT_TRUE(f.kernel_driver[0]);
  EXPECT_FALSE(f.kernel_driver[1]);
  EXPECT_TRUE(f.drop.match(5) && f.drop.match(9) && !f.drop.match(6));
  EXPECT_TRUE(f.stall.match(14) && !f.stall.match(15));
  EXPECT_EQ(f.short_length, 40);
  ASSERT_EQ(f.burst_count, 1);
  EXPECT_DOUBLE_EQ(f.bursts[0].start, 1.5);
  EXPECT_DOUBLE_EQ(f.bursts[0].length, 0.25);
  EXPECT_DOUBLE_EQ(f.unplug_at, 2.0);
  EXPECT_EQ(f.garbage_bytes, 100);
  EXPECT_TRUE(f.garbage.match(20) && !f.garbage.match(21));
  EXPECT_EQ(f.short_words, 7);
  EXPECT_TRUE(f.sync_in_payload.match(1) && f.sync_in_payload.match(12345));

  ASSERT_TRUE(rxemu::parse_faults("drop=3", &f, &error));
  EXPECT_TRUE(f.drop.match(3) && f.drop.match(6) && !f.drop.match(4));

  for (const char *bad :
       {"nosuch", "drop", "drop@0", "drop=x", "kdriver=2", "kdriver", "timeouts=1", "unplug=-1",
        "short=600@1", "stall=1", "count0=3", "slowconfig=0", "openrefused=1", "allocfail=-2", "garbage=0"}) {
    EXPECT_FALSE(rxemu::parse_faults(bad, &f, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  // An unreadable list is refused and the model runs without faults.
  EXPECT_FALSE(rxemu::reset("drop@x"));
  EXPECT_EQ(bridges(enumerate()), 1);
}

// RXEMU_SCENE: the plain scene by name or by default, the burst scene, and
// another name refused with a reason that lists the scenes.
TEST(Settings, SceneByName) {
  for (const char *ok : {"", "tones", "burst", "calibration", "pair"}) {
    rxemu::settings s;
    s.scene = ok;
    std::string error;
    EXPECT_TRUE(rxemu::reset(s, &error)) << ok << ": " << error;
  }
  rxemu::settings s;
  s.scene = "bursts";
  std::string error;
  EXPECT_FALSE(rxemu::reset(s, &error));
  EXPECT_EQ(error, "RXEMU_SCENE: unknown scene 'bursts' (tones, burst, calibration, pair)");
  EXPECT_TRUE(rxemu::reset());
}

TEST(Settings, ReadFromTheEnvironment) {
  setenv("RXEMU_SAMPLE_RATE", "250000", 1);
  setenv("RXEMU_UNPACED", "1", 1);
  setenv("RXEMU_CONFIGURED", "1", 1);
  setenv("RXEMU_FAULTS", "nobridge", 1);
  setenv("RXEMU_LOG", "/dev/null", 1);
  rxemu::settings s = rxemu::settings_from_env();
  EXPECT_EQ(s.sample_rate, 250000.0);
  EXPECT_TRUE(s.unpaced);
  EXPECT_TRUE(s.configured);
  EXPECT_EQ(s.faults, "nobridge");
  EXPECT_EQ(s.log_path, "/dev/null");
  // Not a rate, or more than the model can make: a warning and the default.
  for (const char *bad : {"fast", "0", "1e300", "1.1e7", "inf"}) {
    SCOPED_TRACE(bad);
    setenv("RXEMU_SAMPLE_RATE", bad, 1);
    testing::internal::CaptureStderr();
    s = rxemu::settings_from_env();
    EXPECT_EQ(s.sample_rate, 1e6);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("RXEMU_SAMPLE_RATE"), std::string::npos);
  }
  setenv("RXEMU_SAMPLE_RATE", "1e7", 1);
  EXPECT_EQ(rxemu::settings_from_env().sample_rate, 1e7);
  // The switches take the usual spellings; anything else is off, and said.
  for (const char *v : {"RXEMU_SAMPLE_RATE", "RXEMU_UNPACED", "RXEMU_CONFIGURED"}) unsetenv(v);
  const struct {
    const char *value;
    bool on, warned;
  } spellings[] = {{"1", true, false},      {"yes", true, false},  {"TRUE", true, false},
                   {"On", true, false},     {"0", false, false},   {"no", false, false},
                   {"False", false, false}, {"off", false, false}, {"", false, false},
                   {"maybe", false, true},  {"2", false, true},    {"yes ", false, true}};
  for (const char *name : {"RXEMU_UNPACED", "RXEMU_CONFIGURED", "RXEMU_REPLAY_LOOP"}) {
    for (const auto &c : spellings) {
      SCOPED_TRACE(std::string(name) + "=" + c.value);
      setenv(name, c.value, 1);
      testing::internal::CaptureStderr();
      s = rxemu::settings_from_env();
      const std::string err = testing::internal::GetCapturedStderr();
      const bool got = std::string(name) == "RXEMU_UNPACED"      ? s.unpaced
                       : std::string(name) == "RXEMU_CONFIGURED" ? s.configured
                                                                 : s.replay_loop;
      EXPECT_EQ(got, c.on);
      if (c.warned)
        EXPECT_EQ(err, "rxemu: " + std::string(name) + "=" + c.value +
                           " is not 1 or 0 (yes or no, true or false, on or off); taken as 0\n");
      else
        EXPECT_EQ(err, "");
    }
    unsetenv(name);
  }
  for (const char *v :
       {"RXEMU_SAMPLE_RATE", "RXEMU_UNPACED", "RXEMU_CONFIGURED", "RXEMU_FAULTS", "RXEMU_LOG"})
    unsetenv(v);
}

// In a child process: the emulator, its receiver configured, logging to
// `log_path`, and 16 transfers streaming from channel A for `seconds`; the
// child exits with status 3 when the bridge does not open.
void stream_logged(const std::string &log_path, double seconds, bridge &b, emutest::pool &p) {
  rxemu::settings s;
  s.configured = true;
  s.log_path = log_path;
  rxemu::reset(s);
  if (!b.open(0)) _exit(3);
  b.bitmode(0x40, 0, 1);
  p.start(b, 16);
  b.run(seconds);
}

// A log that cannot be written is said once, and the run goes on.
TEST(Log, AnUnwritableLogIsSaidOnce) {
  char dir[] = "/tmp/rxemu_log_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string err_path = std::string(dir) + "/stderr";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (freopen(err_path.c_str(), "w", stderr) == nullptr) _exit(4);
    bridge b;
    emutest::pool p;
    stream_logged("/dev/full", 1.5, b, p);  // past the log's flush once a second
    exit(p.completions > 100 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(err_path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines,
            std::vector<std::string>{
                "rxemu: cannot write the exchange log /dev/full: No space left on device; it ends here"});
  unlink(err_path.c_str());
  rmdir(dir);
}

TEST(Log, FileHoldsOneJsonObjectPerLineAndEndsWithTheExitTotals) {
  char dir[] = "/tmp/rxemu_log_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/exchange.jsonl";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A short streaming session in a process of its own, which then exits.
    bridge b;
    emutest::pool p;
    stream_logged(path, 0.05, b, p);
    unsigned char cmd[4] = {0x01, 0x28, 0x00, 0x00};
    int sent = 0;
    libusb_bulk_transfer(b.handle, 0x02, cmd, 4, &sent, 1000);
    exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 8u);
  for (const std::string &l : lines) {
    EXPECT_EQ(l.rfind("{\"t\":", 0), 0u) << l;
    EXPECT_NE(l.find(",\"ev\":\""), std::string::npos) << l;
    EXPECT_EQ(l.back(), '}') << l;
  }
  auto has = [&](const char *text) {
    for (const std::string &l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(
      has("\"ev\":\"submit\",\"n\":1,\"ep\":129,\"type\":2,\"length\":512,\"timeout\":1000,\"flags\":0"));
  EXPECT_TRUE(has("\"ev\":\"submit\",\"n\":2,") && has("\"buffer_offset\":512"));
  EXPECT_TRUE(has("\"ev\":\"bulk_out\",\"iface\":0,\"ep\":2,\"length\":4,\"data\":\"01280000\""));
  EXPECT_TRUE(has("\"ev\":\"tune\",\"word\":2621440,\"freq_hz\":10000000.000000"));
  EXPECT_NE(lines.back().find("\"ev\":\"stats\",\"final\":true"), std::string::npos) << lines.back();
  EXPECT_EQ(lines.back().find("\"packets\":0,"), std::string::npos) << lines.back();
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
