// SPDX-License-Identifier: MIT
// The whole program, build/virazodi-emu, as an unprivileged child on a
// private Xvfb, with the emulated receiver's exchange log in a temporary
// working directory.
#include "support/launch.h"

#include "support/console.h"
#include "support/pixels.h"

#include "display/geometry.h"

#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vz_test::field;
using vz_test::lines_in_order;
using vz_test::lines_of;
using vz_test::lost_as_logged;
using vz_test::lost_lines;

using vz_test::startup_ms;

// The console of a start-up with the demo bitstream of n bytes, up to the stream.
std::vector<std::string> startup_lines(long n) {
  return {"tebo_fft_4x16c starting",
          "Loading firmware",
          "Found a FT2232",
          "Reading file tebo_4c.bin",
          "Read " + std::to_string(n) + " bytes (" + std::to_string(8 * n) + " bits)",
          "Loaded " + std::to_string(16 * n) + " bytes",
          "Sent " + std::to_string(16 * n) + " bytes",
          "Found a FT2232",
          "Filling USB transfer structures...",
          "Submitting transfers..."};
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run.ready()) << run.error(); }

  void start(const std::string &faults, long memlock_limit = -1) {
    // A quarter of the default rate: 32 ms of pool instead of 8, so that a
    // test machine busy with other tests does not starve the stream. What is
    // checked here is start-up and streaming, not keeping up at full rate.
    ASSERT_TRUE(run.start(
        {.env = {"RXEMU_FAULTS=" + faults, "RXEMU_SAMPLE_RATE=250000"}, .memlock_limit = memlock_limit}))
        << run.error();
    proc = run.proc.get();
  }

  // The program with its console in console.txt (a shell's redirection, so
  // that standard output is a file, neither a terminal nor line-buffered).
  void start_into_file(const std::string &redirection, const std::string &faults) {
    unlink((run.dir() + "/console.txt").c_str());
    ASSERT_TRUE(run.start({.args = {"-c", "exec \"$0\" " + redirection, run.binary()},
                           .env = {"RXEMU_FAULTS=" + faults, "RXEMU_SAMPLE_RATE=250000"},
                           .program = "/bin/sh",
                           .line_buffered = false}))
        << run.error();
    proc = run.proc.get();
  }

  void with_demo_image() { ASSERT_TRUE(run.put_image()) << vz_test::demo_image; }
  long demo_size() {
    std::ifstream f(vz_test::demo_image, std::ios::binary | std::ios::ate);
    return static_cast<long>(f.tellg());
  }

  std::string log_path() const { return run.log_path(); }
  std::vector<std::string> log_events(const std::string &ev) { return run.log_events(ev); }
  void press(KeySym sym) { ASSERT_TRUE(run.press(sym)) << "no window, or no key" << describe(); }
  std::string describe() const { return run.describe(); }

  vz_test::Launch run;
  vz_test::Process *proc = nullptr;
};

}  // namespace

// Start-up without the rights to lock memory or to run at real-time priority:
// both error lines, then the receiver is configured and streams.
TEST_F(Program, StartsConfiguresAndStreams) {
  with_demo_image();
  start("", 0);
  ASSERT_TRUE(proc->wait_output("Submitting transfers\\.\\.\\.\n", startup_ms)) << describe();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(proc->running()) << describe();
  press(XK_q);
  EXPECT_EQ(proc->wait_exit(10000), 0) << describe();

  long n = demo_size();
  EXPECT_TRUE(lines_in_order(proc->out(), startup_lines(n))) << describe();
  // AddressSanitizer makes mlockall a no-op that reports success, so the
  // program has no lock failure to report there.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(std::regex_search(proc->err(), std::regex("(^|\n)Mlockall: [^\n]+\n"))) << describe();
#endif
  EXPECT_TRUE(
      std::regex_search(proc->err(), std::regex("(^|\n)Sched_setscheduler: Operation not permitted\n")))
      << describe();
  EXPECT_EQ(proc->out().find("Async transfer error"), std::string::npos) << describe();

  // The wire: configuration accepted, channel A in FIFO mode, 256 transfers,
  // then the first tuning command, and frames flowing with none lost.
  std::vector<std::string> config = log_events("config");
  ASSERT_FALSE(config.empty());
  EXPECT_EQ(field(config.back(), "result"), "accepted") << config.back();
  std::vector<std::string> ctl = log_events("control");
  ASSERT_EQ(ctl.size(), 4u);
  const char *expect[4][2] = {{"0", "1"}, {"428", "2"}, {"0", "1"}, {"16384", "1"}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(field(ctl[i], "value"), expect[i][0]) << ctl[i];
    EXPECT_EQ(field(ctl[i], "index"), expect[i][1]) << ctl[i];
  }
  std::vector<std::string> log = lines_of(vz_test::read_file(log_path()));
  int submits = 0, first_command = -1, last_submit = -1;
  for (int i = 0; i < static_cast<int>(log.size()); i++) {
    std::string ev = field(log[i], "ev");
    if (ev == "submit") {
      submits++, last_submit = i;
      EXPECT_EQ(field(log[i], "ep"), "129") << log[i];
      EXPECT_EQ(field(log[i], "length"), "512") << log[i];
      EXPECT_EQ(field(log[i], "timeout"), "1000") << log[i];
      EXPECT_EQ(field(log[i], "flags"), "0") << log[i];
      EXPECT_EQ(field(log[i], "iso"), "0") << log[i];
      if (submits > 1) {
        EXPECT_EQ(field(log[i], "buffer_offset"), "512") << log[i];
      }
    }
    if (ev == "bulk_out" && field(log[i], "ep") == "2" && first_command < 0) first_command = i;
  }
  EXPECT_EQ(submits, 256);
  ASSERT_GE(first_command, 0);
  EXPECT_GT(first_command, last_submit) << "the first command follows all 256 submissions";
  EXPECT_EQ(field(log[first_command], "data"), "01280000");
  // Frames flow all along: once streaming, every periodic stats line shows
  // more sent than the one before. Without real-time priority, on a busy
  // machine, frames are lost now and then (the bridge buffers only 4 KiB and
  // the pool about 32 ms), as many as the host's speed makes: what the
  // program must do with them is say so.
  std::vector<std::string> stats;
  for (const std::string &line : log_events("stats"))
    if (field(line, "final") == "false" && field(line, "frames_sent") != "0") stats.push_back(line);
  ASSERT_GE(stats.size(), 2u);
  long long previous = -1;
  for (const std::string &line : stats) {
    long long sent = std::stoll(field(line, "frames_sent"));
    EXPECT_GT(sent, previous) << line;
    previous = sent;
  }
  // Every run of frames the receiver lost whole is one "lost packets" line
  // of its length (the last run may end after the program's last frame):
  // the program saw every frame the emulator sent, and reports no gap the
  // emulator did not make.
  EXPECT_TRUE(lost_as_logged(lost_lines(proc->out()), log_events("drop"))) << describe();

  // Ended by q: every transfer is still in the pool.
  std::vector<std::string> final_stats = log_events("stats");
  ASSERT_FALSE(final_stats.empty());
  EXPECT_EQ(field(final_stats.back(), "final"), "true");
  EXPECT_EQ(field(final_stats.back(), "pending"), "256") << final_stats.back();
  EXPECT_GT(std::stoll(field(stats.back(), "frames_produced")), 500) << stats.back();
}

// Right sends the command for 10.01 MHz; Esc ends with two newlines.
TEST_F(Program, KeysTuneAndEnd) {
  with_demo_image();
  start("");
  ASSERT_TRUE(proc->wait_output("Submitting transfers\\.\\.\\.\n", startup_ms)) << describe();
  press(XK_Right);
  std::vector<std::string> commands;
  for (int tries = 0; tries < 100 && commands.size() < 2; tries++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    commands.clear();
    for (const std::string &line : log_events("bulk_out"))
      if (field(line, "ep") == "2") commands.push_back(field(line, "data"));
  }
  ASSERT_EQ(commands.size(), 2u) << "the log is written about once a second";
  EXPECT_EQ(commands[0], "01280000");
  EXPECT_EQ(commands[1], "01280a3d") << "10.01 MHz: word 2624061";
  press(XK_Escape);
  EXPECT_EQ(proc->wait_exit(10000), 0) << describe();
  std::string out = proc->out();
  EXPECT_TRUE(out.size() >= 2 && out.substr(out.size() - 2) == "\n\n") << describe();
}

// A pool that fills the kernel's default usbfs memory limit but for 224
// bytes (269 x 62 368 bytes counted under 16 MiB; a tuning command needs
// 292): the first
// tuning command and a key's are refused, each said in one line on stderr;
// no command reaches the receiver, and the labels stay as they were drawn.
TEST_F(Program, ARefusedTuningCommandIsSaidAndTheLabelsStay) {
  with_demo_image();
  ASSERT_TRUE(run.start(
      {.args = {"-p", "269", "-s", "61952"}, .env = {"RXEMU_SAMPLE_RATE=250000", "RXEMU_USBFS_MB=16"}}))
      << run.error();
  proc = run.proc.get();
  const std::string why =
      " not taken: " + vz_test::usbfs_full_text() + "; the receiver keeps the tuning it had";
  ASSERT_TRUE(proc->wait_output("Tuning command for 10\\.000000 MHz", startup_ms, true)) << describe();
  Window w = run.window();
  ASSERT_NE(w, 0u) << describe();
  Display *d = run.connection();
  frek_geom f{};
  frek_layout(&f, 10e6);
  // The four label areas, pixel for pixel.
  auto labels = [&] {
    XSync(d, False);
    std::vector<uint32_t> px;
    for (const XRectangle &r : f.fill) {
      vz_test::PixelRegion g = vz_test::read_region(d, w, r.x, r.y, r.width, r.height);
      px.insert(px.end(), g.pixels.begin(), g.pixels.end());
    }
    return px;
  };
  std::vector<uint32_t> before;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    before = labels();
    if (std::adjacent_find(before.begin(), before.end(), std::not_equal_to<>()) != before.end()) break;
  }
  ASSERT_TRUE(std::adjacent_find(before.begin(), before.end(), std::not_equal_to<>()) != before.end())
      << "no label drawn" << describe();

  press(XK_Right);
  ASSERT_TRUE(proc->wait_output("Tuning command for 10\\.010000 MHz", 10000, true)) << describe();
  // Frames go on arriving, and each redraws the labels that changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(labels(), before) << "the labels moved to a frequency the receiver was not tuned to";
  press(XK_q);
  EXPECT_EQ(proc->wait_exit(10000), 0) << describe();

  EXPECT_TRUE(lines_in_order(
      proc->err(), {"Tuning command for 10.000000 MHz" + why, "Tuning command for 10.010000 MHz" + why}))
      << describe();
  std::vector<std::string> err = lines_of(proc->err());
  EXPECT_EQ(
      std::count_if(err.begin(), err.end(), [](const std::string &l) { return l.rfind("Tuning", 0) == 0; }),
      2)
      << describe();
  EXPECT_EQ(proc->out().find("Tuning"), std::string::npos) << describe();
  for (const std::string &line : log_events("bulk_out")) EXPECT_NE(field(line, "ep"), "2") << line;
  EXPECT_TRUE(log_events("tune").empty());
  std::vector<std::string> stats = log_events("stats");
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(field(stats.back(), "refused_memory"), "2") << stats.back();
}

// The window manager's close button: a WM_PROTOCOLS message carrying
// WM_DELETE_WINDOW ends the program as q does, status 0, with nothing
// printed and nothing more sent; other client messages are dropped. The test
// plays the window manager.
TEST_F(Program, TheWindowManagersCloseEndsItAsQDoes) {
  with_demo_image();
  start("");
  ASSERT_TRUE(run.wait_streaming()) << describe();
  const Window w = run.window();
  ASSERT_NE(w, 0u);
  Display *wm = run.connection();
  const Atom protocols = XInternAtom(wm, "WM_PROTOCOLS", False);
  auto send = [&](Atom type, const char *first) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(wm, first, False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(wm, w, False, NoEventMask, &e);
    XSync(wm, False);
  };
  send(protocols, "WM_TAKE_FOCUS");
  send(XInternAtom(wm, "_VIRAZODI_TEST", False), "WM_DELETE_WINDOW");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(proc->running()) << "ended by a message that is no close request" << describe();

  const std::string before = proc->out();
  send(protocols, "WM_DELETE_WINDOW");
  EXPECT_EQ(proc->wait_exit(5000), 0) << describe();
  // Nothing printed but, on a busy machine, a lost-frame line.
  const std::string after = proc->out();
  ASSERT_EQ(after.compare(0, before.size(), before), 0) << describe();
  for (const std::string &line : lines_of(after.substr(before.size())))
    EXPECT_TRUE(std::regex_match(line, std::regex("[0-9]+ lost packets!"))) << line;
  int commands = 0;
  for (const std::string &line : log_events("bulk_out")) commands += field(line, "ep") == "2";
  EXPECT_EQ(commands, 1) << "only the first tuning command";
  std::vector<std::string> stats = log_events("stats");
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(field(stats.back(), "final"), "true");
  EXPECT_EQ(field(stats.back(), "pending"), "256") << "every transfer still in the pool, as after q";
}

// Ctrl-C and SIGTERM end the program as q does, also with its console in a
// file: status 0 and every line in the file.
TEST_F(Program, CtrlCAndSigtermEndItAsQDoesWithTheConsoleInAFile) {
  with_demo_image();
  long n = demo_size();
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string console = run.dir() + "/console.txt";
    unlink(log_path().c_str());
    start_into_file(">console.txt", "");
    ASSERT_FALSE(HasFatalFailure());
    // Streaming: the first tuning command is on the wire (the log is written
    // about once a second), so the program is past its configuration.
    bool streaming = false;
    for (int tries = 0; tries < 300 && !streaming; tries++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (const std::string &line : log_events("bulk_out"))
        streaming = streaming || field(line, "ep") == "2";
    }
    ASSERT_TRUE(streaming) << describe();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    proc->signal(sig);
    EXPECT_EQ(proc->wait_exit(5000), 0) << describe();
    EXPECT_TRUE(lines_in_order(vz_test::read_file(console), startup_lines(n))) << "console:\n"
                                                                               << vz_test::read_file(console);
    std::vector<std::string> stats = log_events("stats");
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(field(stats.back(), "final"), "true") << "the emulator's last line, written at a normal exit";
  }
}

// X failures end the run in one line of the program's own, status 1, with the
// console written out: another client destroys the window (while the
// program draws into it), then the X server goes away.
TEST_F(Program, XFailuresEndInOneLine) {
  with_demo_image();
  {
    SCOPED_TRACE("the window destroyed by another program");
    start("");
    ASSERT_TRUE(run.wait_streaming()) << describe();
    const Window w = run.window();
    ASSERT_NE(w, 0u);
    XDestroyWindow(run.connection(), w);
    XSync(run.connection(), False);
    EXPECT_EQ(proc->wait_exit(10000), 1) << describe();
    std::vector<std::string> lines = lines_of(proc->out());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "The window was destroyed by another program: the program stops") << describe();
    EXPECT_EQ(proc->err().find("X Error"), std::string::npos) << describe();
  }
  {
    SCOPED_TRACE("the X server gone");
    start("");
    ASSERT_TRUE(proc->wait_output("Submitting transfers\\.\\.\\.\n", startup_ms)) << describe();
    run.server()->stop();
    EXPECT_EQ(proc->wait_exit(10000), 1) << describe();
    std::vector<std::string> lines = lines_of(proc->out());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "The X server went away: the program stops") << describe();
    EXPECT_EQ(proc->err().find("X connection"), std::string::npos) << describe();
    EXPECT_EQ(proc->err().find("X Error"), std::string::npos) << describe();
  }
}

// Every console line is out when it is printed, with standard output in a
// file (no terminal, no stdbuf) and in order with standard error: a signal
// during the configuration, which still ends the process at once, and a
// kill while streaming find nothing held back.
TEST_F(Program, EveryLineIsOutBeforeASignalOrAKill) {
  with_demo_image();
  struct Case {
    const char *name;
    const char *faults;
    const char *wait_for;  // in the console file
    int sig;
    std::vector<std::string> lines;
  } cases[] = {
      {"Ctrl-C during the configuration",
       "slowconfig=100000",
       "Loaded [0-9]+ bytes\n",
       SIGINT,
       {"tebo_fft_4x16c starting", "Loading firmware", "Found a FT2232", "Reading file tebo_4c.bin"}},
      {"a kill while streaming",
       "",
       "Submitting transfers\\.\\.\\.\n",
       SIGKILL,
       {"tebo_fft_4x16c starting", "Loading firmware", "Found a FT2232", "Found a FT2232",
        "Filling USB transfer structures...", "Submitting transfers..."}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string console = run.dir() + "/console.txt";
    start_into_file(">console.txt 2>&1", c.faults);
    ASSERT_FALSE(HasFatalFailure());
    bool seen = false;
    for (int tries = 0; tries < 600 && !seen; tries++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seen = std::regex_search(vz_test::read_file(console), std::regex(c.wait_for));
    }
    ASSERT_TRUE(seen) << "console:\n" << vz_test::read_file(console);
    proc->signal(c.sig);
    EXPECT_EQ(proc->wait_exit(5000), 128 + c.sig) << describe();
    const std::string text = vz_test::read_file(console);
    EXPECT_TRUE(lines_in_order(text, c.lines)) << "console:\n" << text;
    // The scheduler's refusal (stderr) where it happened: after the banner,
    // before the configuration's first line.
    const size_t banner = text.find("tebo_fft_4x16c starting"), refusal = text.find("Sched_setscheduler: ");
    ASSERT_NE(refusal, std::string::npos) << text;
    EXPECT_LT(banner, refusal) << text;
    EXPECT_LT(refusal, text.find("Loading firmware")) << text;
  }
}

// No data on the bus: the transfers only time out together, once a second,
// and still every key is answered within about one of the loop's 100 ms
// waits. Presses at phases spread over that second would find a longer wait:
// the slowest of them would then take most of a second.
TEST_F(Program, KeysAnsweredWhileNoDataArrive) {
  with_demo_image();
  start("timeouts=2:60");
  ASSERT_TRUE(proc->wait_output("Submitting transfers\\.\\.\\.\n", startup_ms)) << describe();
  ASSERT_TRUE(proc->wait_output("Timeout occured", 10000)) << describe();
  std::vector<std::string> start_line = log_events("start");
  ASSERT_FALSE(start_line.empty());
  double origin = std::stod(field(start_line[0], "monotonic"));

  Display *d = XOpenDisplay(run.display.c_str());
  ASSERT_NE(d, nullptr);
  Window w = vz_test::wait_window(d, vz_test::window_name, vz_test::window_ms);
  ASSERT_NE(w, 0u) << "no window";
  constexpr int presses = 12;
  std::vector<double> pressed;
  for (int i = 0; i < presses; i++) {
    // 137 ms apart: twelve presses fall at twelve different phases of the
    // one-second time-out rhythm.
    std::this_thread::sleep_for(std::chrono::milliseconds(137));
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    pressed.push_back(double(now.tv_sec) + double(now.tv_nsec) * 1e-9);
    ASSERT_TRUE(vz_test::press_key(d, w, XK_Right));
  }
  XCloseDisplay(d);

  // The first command is start-up's; one more for every press.
  std::vector<double> sent;
  for (int tries = 0; tries < 100 && sent.size() < presses + 1; tries++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent.clear();
    for (const std::string &line : log_events("bulk_out"))
      if (field(line, "ep") == "2") sent.push_back(origin + std::stod(field(line, "t")));
  }
  ASSERT_EQ(sent.size(), size_t(presses + 1)) << "the log is written about once a second" << describe();
  std::vector<double> took;
  for (int i = 0; i < presses; i++) took.push_back(sent[i + 1] - pressed[i]);
  std::sort(took.begin(), took.end());
  const double median = (took[presses / 2 - 1] + took[presses / 2]) / 2;
  printf("[   info   ] %d keys answered in %.0f ms (median), %.0f ms at the slowest\n", presses, median * 1e3,
         took.back() * 1e3);
  // Waits of 100 ms answer half the keys within 50 ms, and a busy machine
  // adds its delay to every key alike; a loop that waited for the time-outs
  // instead would answer half of them after 500 ms or more.
  EXPECT_LT(median, 0.3) << "half the keys answered after " << median * 1e3 << " ms";

  auto before_q = std::chrono::steady_clock::now();
  press(XK_q);
  EXPECT_EQ(proc->wait_exit(10000), 0) << describe();
  auto q_took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before_q);
  // q is one more key: the median above holds the loop to its waits.
  printf("[   info   ] q answered in %lld ms\n", static_cast<long long>(q_took.count()));
}

// The receiver cannot be set up: the reason, one line that the program stops,
// status 1, and no stream sent that was never built.
TEST_F(Program, StopsWhenTheReceiverCannotBeSetUp) {
  struct Case {
    const char *name;
    const char *faults;
    int image;  // 0: none, 1: the demo, 2: one byte over 1 MiB
    std::vector<std::string> lines;
    const char *err;  // regex on stderr
    bool config_sent;
  } cases[] = {
      {"no file",
       "",
       0,
       {"Loading firmware", "Found a FT2232", "Reading file tebo_4c.bin",
        "Firmware file tebo_4c.bin not found!",
        "Receiver cannot be configured: no usable bitstream file: the program stops"},
       "Firmware: No such file or directory\n",
       false},
      {"file too large",
       "",
       2,
       {"Reading file tebo_4c.bin",
        "Firmware file tebo_4c.bin is too large: 1048577 bytes, at most 1048576 bytes can be loaded",
        "Receiver cannot be configured: no usable bitstream file: the program stops"},
       "",
       false},
      {"no bridge",
       "nobridge",
       1,
       {"Loading firmware", "No FT2232 found",
        "Receiver cannot be configured: FT2232 channel B cannot be opened: the program stops"},
       "",
       false},
      {"open refused",
       "openrefused",
       1,
       {"Loading firmware", "Found a FT2232",
        "Receiver cannot be configured: FT2232 channel B cannot be opened: the program stops"},
       "Libusb open: Permission denied\n",
       false},
      {"pool",
       "allocfail=17",
       1,
       {"Sent", "Found a FT2232", "Filling USB transfer structures...", "",
        "Sampler: Could not allocate transfer",
        "No sample stream: the transfer pool cannot be allocated: the program stops"},
       "",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink((run.dir() + "/tebo_4c.bin").c_str());
    if (c.image == 1) with_demo_image();
    if (c.image == 2) {
      std::ofstream f(run.dir() + "/tebo_4c.bin", std::ios::binary);
      f << std::string((1 << 20) + 1, '\x5a');
    }
    start(c.faults);
    EXPECT_EQ(proc->wait_exit(startup_ms), 1) << describe();
    std::string out = proc->out();
    std::vector<std::string> lines = c.lines;
    // "Sent N bytes" with the demo's N.
    for (std::string &l : lines)
      if (l == "Sent") l = "Sent " + std::to_string(16 * demo_size()) + " bytes";
    EXPECT_TRUE(lines_in_order(out, lines)) << describe();
    EXPECT_EQ(out.find("Submitting transfers..."), std::string::npos) << describe();
    EXPECT_TRUE(std::regex_search(proc->err(), std::regex(c.err))) << describe();
    bool sent = false;
    for (const std::string &line : log_events("bulk_out")) sent = sent || field(line, "ep") == "4";
    EXPECT_EQ(sent, c.config_sent) << "a configuration stream on endpoint 4";
  }
}

// Unplugged while streaming: the transfers in flight report "No device", none
// can be resubmitted, and once the pool is empty the program says so and ends
// with status 1. (Transfers that had completed with data just before the
// unplug fail only at their resubmission, without a report.) The bridge goes
// quiet 0.4 s before the unplug, so that a host slower than the stream (an
// emulated processor) has resubmitted its transfers by then; where the
// program was still starting at that time, the run starts again with a later
// unplug.
TEST_F(Program, EndsWhenTheReceiverIsUnplugged) {
  with_demo_image();
  for (double at = 1.5;; at *= 2) {
    ASSERT_LT(at, 50.0) << "the program never streamed before the unplug";
    const double quiet = at - 0.4;
    start("unplug=" + std::to_string(at) + ",timeouts=" + std::to_string(quiet) + ":100");
    EXPECT_EQ(proc->wait_exit(startup_ms + int(at * 1000)), 1) << describe();
    std::vector<std::string> running = log_events("stream");
    if (running.empty() || std::stod(field(running[0], "t")) > quiet - 0.1) continue;
    std::string out = proc->out();
    const std::string report = "\nAsync transfer error:  No device\n";
    size_t reports = 0;
    for (size_t p = out.find(report); p != std::string::npos; p = out.find(report, p + 1)) reports++;
    EXPECT_GE(reports, 1u) << describe();
    EXPECT_LE(reports, 256u) << describe();
    const std::string last = "Receiver gone: no streaming transfer is left: the program stops\n";
    EXPECT_TRUE(out.size() > last.size() && out.substr(out.size() - last.size()) == last) << describe();
    EXPECT_TRUE(lines_in_order(out, {"Submitting transfers...", "Async transfer error:  No device"}))
        << describe();
    return;
  }
}
