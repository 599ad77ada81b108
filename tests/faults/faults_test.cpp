// SPDX-License-Identifier: MIT
// Fault scenarios end to end: build/virazodi-emu runs as an unprivileged
// child on a private Xvfb while the emulated receiver injects one kind of
// fault (RXEMU_FAULTS). Every scenario checks the console lines and the exit
// status, and that a running program still ends on q.
// They come in three groups, each a table or a test of its own: faults met at
// start-up (the program stops, or runs on without a stream or with one), lost
// frames, and recovery when the stream stops.
//
// Lost frames are checked frame for frame:
//  - in real time (paced), whole frames are lost only in the receiver, and
//    each run of them is in the exchange log ("drop" lines): the program
//    must report exactly those runs, as a 12-bit counter shows them;
//  - for faults that cut bytes out of the stream (dropped or short packets,
//    hostile frames) the program runs unpaced, where the emulator's stream is
//    deterministic. The test replays the same fault list in its own process
//    against the same emulator, records the byte stream and parses it with
//    the tests' stream oracle (support/stream_oracle.h): the program must
//    print the same lines;
//  - dropped and short packets in real time too: the stream is rebuilt from
//    the frames the log says the receiver sent and the packet faults it
//    records, and goes through the same oracle.
// Where a packet is lost inside a frame, that frame absorbs the head of the
// next one, which is then missing: "1 lost packets!" for no frame that the
// receiver lost, and the oracle says so too.
#include "support/launch.h"

#include "support/console.h"
#include "support/stream_oracle.h"

#include "emu/helpers.h"
#include "emu/rxemu.h"

#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using emutest::record_stream;
using vz_test::field;
using vz_test::lines_in_order;
using vz_test::lines_of;
using vz_test::lost_lines;
using vz_test::number;
using vz_test::show;

using vz_test::startup_ms;
using vz_test::window_name;
// q must end a running program, status 0. How soon is printed: the loop waits
// at most 100 ms for USB events, but the time the answer takes on top of that
// is the host's (a loaded machine, a sanitizer); scripts/bench measures the
// key's answer against its own reference.
constexpr int quit_ms = 10000;

size_t occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) n++;
  return n;
}

// --- the scenarios --------------------------------------------------------

enum class image { demo, none, empty, exactly_limit, over_limit, directory };
enum class screen { depth24, depth_other, none, no_such_screen };

double monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

const std::string stop_b =
    "Receiver cannot be configured: FT2232 channel B cannot be opened: the program stops";

// What every scenario needs: the program's own copy, its files, its display,
// the exchange log, and the checks the groups share.
class Fault : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run.ready()) << run.error(); }

  std::string log_path() const { return run.log_path(); }
  std::vector<std::string> log_events(const std::string &ev) const { return run.log_events(ev); }
  // CLOCK_MONOTONIC at the emulator's time 0, from the log's start line; -1 before it is written.
  double model_start() const {
    std::vector<std::string> start = log_events("start");
    return start.empty() ? -1 : std::stod(field(start[0], "monotonic"));
  }
  std::string describe() const { return run.describe(); }

  void write_image(image kind) {
    const std::string path = run.dir() + "/tebo_4c.bin";
    switch (kind) {
      case image::demo:
        ASSERT_TRUE(run.put_image()) << vz_test::demo_image;
        break;
      case image::none:
        break;
      case image::directory:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        break;
      case image::empty:
      case image::exactly_limit:
      case image::over_limit: {
        size_t n = kind == image::empty ? 0 : kind == image::exactly_limit ? (1u << 20) : (1u << 20) + 1;
        std::ofstream f(path, std::ios::binary);
        f << std::string(n, '\x5a');
        ASSERT_TRUE(f.good());
        f.close();
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        break;
      }
    }
  }

  void start_display(screen kind) {
    switch (kind) {
      case screen::depth24:
        run.start_server();
        break;
      case screen::depth_other:
        // Xvfb refuses depth 32 on most builds; depth 8 is the next choice.
        if (!run.start_server({.depth = 32})) run.start_server({.depth = 8});
        break;
      case screen::no_such_screen:
        // A live server asked for a screen it does not have: the connection
        // is refused as for a server that is not there, and no other test can
        // take the display meanwhile.
        ASSERT_TRUE(run.start_server()) << run.error();
        run.display += ".7";
        return;
      case screen::none:
        run.display = "";
        return;
    }
    ASSERT_TRUE(run.server()->ok()) << run.server()->error();
  }

  void start(const char *faults, bool unpaced, const std::vector<std::string> &args = {}) {
    ASSERT_TRUE(run.start({.args = args,
                           .env = {std::string("RXEMU_FAULTS=") + faults,
                                   std::string("RXEMU_UNPACED=") + (unpaced ? "1" : "0")}}))
        << run.error();
    proc = run.proc.get();
  }

  // The bitstream file, the display, then the program with these faults
  // and arguments.
  void launch(const char *faults, image file = image::demo, screen display = screen::depth24,
              bool unpaced = false, const std::vector<std::string> &args = {}) {
    write_image(file);
    start_display(display);
    ASSERT_FALSE(HasFatalFailure());
    start(faults, unpaced, args);
  }

  // Once the program streams, `watch` runs (by default a pause of run_ms);
  // the program must still be running then, and q must end it with status 0.
  void run_then_quit(const char *name, int run_ms, const std::function<void()> &watch = {}) {
    ASSERT_TRUE(proc->wait_output("Submitting transfers\\.\\.\\.\n", startup_ms)) << describe();
    if (watch)
      watch();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(run_ms));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(proc->running()) << describe();
    press(XK_q);
    auto pressed = std::chrono::steady_clock::now();
    int status = proc->wait_exit(quit_ms);
    auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    EXPECT_EQ(status, 0) << "q answered after " << took.count() << " ms (or not at all)" << describe();
    printf("[   info   ] %s: q answered in %lld ms\n", name, static_cast<long long>(took.count()));
  }

  // The console of every scenario: these whole lines in this order, stderr
  // matching `err`, and whatever went wrong, the program never died of a
  // signal or a sanitizer.
  void expect_console(const char *name, const std::vector<std::string> &lines, const char *err = "") {
    const std::string out = proc->out();
    EXPECT_TRUE(lines_in_order(out, lines)) << describe();
    EXPECT_TRUE(std::regex_search(proc->err(), std::regex(err))) << describe();
    EXPECT_EQ(proc->err().find("Sanitizer"), std::string::npos) << describe();
    EXPECT_EQ(proc->err().find("runtime error"), std::string::npos) << describe();
    printf("[   info   ] %s: lost-frame lines %s\n", name, show(lost_lines(out)).c_str());
  }

  // The receiver's frames went out (in plenty, or none at all); unpaced, it
  // never loses a frame whole, so every gap is the parser's. How many went
  // out is the host's: what a slow one (a small pool under an emulated
  // processor) does not take in time the receiver drops, and its log says so.
  void expect_frames_sent(bool flowing, bool unpaced = false) {
    std::vector<std::string> stats = log_events("stats");
    ASSERT_FALSE(stats.empty());
    long long sent = number(stats.back(), "frames_sent");
    if (flowing) {
      EXPECT_GT(sent, 100) << "frames flow " << stats.back();
    } else {
      EXPECT_EQ(sent, 0) << stats.back();
    }
    if (unpaced) {
      EXPECT_EQ(number(stats.back(), "frames_dropped"), 0) << stats.back();
    }
  }

  // Presses a key in the program's window from a connection of the test's own.
  void press(KeySym sym) {
    Display *d = XOpenDisplay(run.display.c_str());
    ASSERT_NE(d, nullptr);
    Window w = vz_test::wait_window(d, window_name, vz_test::window_ms);
    ASSERT_NE(w, 0u) << "no window";
    EXPECT_TRUE(vz_test::press_key(d, w, sym));
    XCloseDisplay(d);
  }

  void check_lost_from_log() {
    EXPECT_TRUE(vz_test::lost_as_logged(lost_lines(proc->out()), log_events("drop"))) << describe();
  }

  // The program's lines for the first `replay_frames` frames of the replayed
  // stream; with a fault that recurs (`repeating`) only those are compared.
  void check_lost_from_replay(const char *faults, size_t replay_frames, bool repeating) {
    std::vector<uint8_t> stream;
    record_stream(faults, replay_frames * rxemu::frame_bytes, &stream);
    ASSERT_FALSE(HasFatalFailure());
    vz_test::stream_oracle ref;
    ref.stream(stream);
    std::vector<long> got = lost_lines(proc->out());
    std::string where;
    for (size_t i = 0; i < ref.lost.size(); i++) where += " " + std::to_string(ref.lost_at[i]);
    // The program must have taken more than the replayed stretch.
    std::vector<std::string> stats = log_events("stats");
    ASSERT_FALSE(stats.empty());
    EXPECT_GT(number(stats.back(), "frames_sent"), static_cast<long long>(replay_frames) + 100)
        << stats.back();
    if (repeating) {
      ASSERT_GE(got.size(), ref.lost.size()) << "expected " << show(ref.lost) << describe();
      got.resize(ref.lost.size());
    } else {
      // Back in step after the last fault: a long run of frames in sequence.
      ASSERT_FALSE(ref.lost.empty()) << "the faults cost no frame at all";
      EXPECT_LT(ref.lost_at.back() + 500, ref.counters.size()) << "no frame in sequence after the last fault";
    }
    EXPECT_EQ(got, ref.lost) << "reported " << show(got) << ", the stream holds " << show(ref.lost)
                             << " (at frames" << where << ")" << describe();
  }

  // In real time the stream is the frames the receiver wrote into the FIFO
  // (those not in a "drop" run), one after the other, and packet N carries its
  // bytes 510 (N - 1) to 510 N - 1; the packet faults in the log cut their
  // bytes out. The frames' content comes from the same FPGA model, tuned as
  // the program tunes it: the faults lie well after the first command.
  void check_lost_from_model() {
    std::vector<std::string> stats = log_events("stats");
    ASSERT_FALSE(stats.empty());
    const long long produced = number(stats.back(), "counter");
    struct run {
      long long first, last;
    };
    std::vector<run> runs;
    for (const std::string &line : log_events("drop"))
      runs.push_back({number(line, "first"), number(line, "last")});
    struct cut {
      long long packet;
      int kept;  // stream bytes of the packet that arrived
    };
    std::vector<cut> cuts;
    for (const std::string &line : log_events("fault")) {
      std::string kind = field(line, "kind");
      if (kind == "drop") cuts.push_back({number(line, "packet"), 0});
      if (kind == "short")
        cuts.push_back({number(line, "packet"), std::max(0, int(number(line, "length")) - 2)});
    }
    ASSERT_FALSE(cuts.empty()) << "no packet fault in the log";

    rxemu::settings settings;
    settings.configured = true;
    ASSERT_TRUE(rxemu::reset(settings));
    const uint8_t tune[4] = {0x01, 0x28, 0x00, 0x00};
    rxemu::fpga_command(tune, 4);
    std::vector<uint8_t> stream;
    stream.reserve(size_t(produced) * rxemu::frame_bytes);
    size_t r = 0;
    bool overflow = false;
    for (long long c = 0; c < produced; c++) {
      while (r < runs.size() && runs[r].last < c) r++;
      if (r < runs.size() && runs[r].first <= c) {
        overflow = true;
        continue;
      }
      const uint8_t *f = rxemu::fpga_frame(uint32_t(c), overflow);
      stream.insert(stream.end(), f, f + rxemu::frame_bytes);
      overflow = false;
    }
    std::sort(cuts.begin(), cuts.end(), [](const cut &a, const cut &b) { return a.packet < b.packet; });
    std::vector<uint8_t> delivered;
    size_t at = 0;
    for (const cut &k : cuts) {
      size_t begin = size_t(k.packet - 1) * 510, end = std::min(stream.size(), size_t(k.packet) * 510);
      if (begin >= stream.size()) break;
      delivered.insert(delivered.end(), stream.begin() + long(at),
                       stream.begin() + long(begin + size_t(k.kept)));
      at = end;
    }
    delivered.insert(delivered.end(), stream.begin() + long(at), stream.end());

    vz_test::stream_oracle ref;
    ref.stream(delivered);
    std::vector<long> got = lost_lines(proc->out());
    // The frame after the very last gap may still have been on its way at q.
    bool match = got == ref.lost ||
                 (got.size() + 1 == ref.lost.size() && std::equal(got.begin(), got.end(), ref.lost.begin()));
    EXPECT_TRUE(match) << "reported " << show(got) << ", the stream holds " << show(ref.lost) << describe();
  }

  // The META text at the foot of the window changes with every analysed
  // frame (its first word holds the frame counter): it shows whether frames
  // are drawn. Times are the emulator's, from its start line in the log.
  void watch_recovery() {
    double base = -1;
    for (int tries = 0; tries < 100 && base < 0; tries++) {
      base = model_start();
      if (base < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(base, 0) << "no start line in the exchange log";
    auto until = [base](double t) {
      for (;;) {
        double left = base + t - monotonic_now();
        if (left <= 0) return;
        std::this_thread::sleep_for(std::chrono::microseconds(long(left * 1e6)));
      }
    };
    Display *d = XOpenDisplay(run.display.c_str());
    ASSERT_NE(d, nullptr);
    Window w = vz_test::wait_window(d, window_name, vz_test::window_ms);
    ASSERT_NE(w, 0u);
    auto meta = [&] { return vz_test::read_region(d, w, 647, 650, 130, 11).pixels; };
    // Whether the panel changes from `from` before `by` (seconds of the
    // emulator's clock), looked at every 50 ms. How soon a busy host draws a
    // frame is its own: each phase is watched for as long as it lasts.
    auto changes = [&](const decltype(meta()) &from, double by) {
      for (;;) {
        const auto now = meta();
        if (now != from) return true;
        if (monotonic_now() - base >= by) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    };
    // Before the burst (data from 0 to 3 s).
    until(2.4);
    auto streaming = meta();
    ASSERT_FALSE(streaming.empty());
    EXPECT_TRUE(changes(streaming, 3.0)) << "frames drawn before the burst";
    // In the burst, once what came before it is drawn: nothing more.
    until(4.2);
    auto stopped1 = meta();
    until(5.7);
    auto stopped2 = meta();
    EXPECT_EQ(stopped1, stopped2) << "nothing drawn while no data arrive";
    // After it (data again from 6 s): drawn again, and again.
    EXPECT_TRUE(changes(stopped2, 6.0 + 20.0)) << "frames drawn again after the burst";
    auto again = meta();
    EXPECT_TRUE(changes(again, monotonic_now() - base + 20.0)) << "frames drawn again after the burst";
    until(7.2);  // the log's stats line after the burst (check_recovery_log)
    XCloseDisplay(d);
  }

  void check_recovery_log(int transfers = 256) {
    // Every transfer timed out at least once, and none left the pool.
    EXPECT_GE(occurrences(proc->out(), "\nAsync transfer error:  Timeout occured\n"), size_t(transfers))
        << describe();
    std::vector<std::string> stats = log_events("stats");
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(field(stats.back(), "final"), "true");
    EXPECT_EQ(number(stats.back(), "pending"), transfers) << stats.back();
    EXPECT_GE(number(stats.back(), "timeouts"), transfers) << stats.back();
    long long sent_in_burst = -1, sent_after = -1;
    for (const std::string &line : stats) {
      double t = std::stod(field(line, "t"));
      if (t > 4.0 && t < 6.0) sent_in_burst = number(line, "frames_sent");
      if (t > 7.0) sent_after = number(line, "frames_sent");
    }
    EXPECT_GT(sent_after, sent_in_burst) << "frames flow again after the burst";
  }

  // The pool the program submitted: that many transfers, each of that
  // length, each in its own slice of one block.
  void check_pool(int transfers, int bytes) {
    std::vector<std::string> submits = log_events("submit");
    EXPECT_EQ(submits.size(), size_t(transfers));
    for (size_t i = 0; i < submits.size(); i++) {
      EXPECT_EQ(number(submits[i], "length"), bytes) << submits[i];
      if (i > 0) {
        EXPECT_EQ(number(submits[i], "buffer_offset"), bytes) << submits[i];
      }
    }
  }

  vz_test::Launch run{{.server = false}};
  vz_test::Process *proc = nullptr;
};

// The parameter's name names the test.
template <class T>
std::string name_of(const ::testing::TestParamInfo<T> &info) {
  return std::string(info.param.name);
}

// --- start-up: the program stops ---------------------------------------------

// A fault found while starting: the program says what is wrong and stops
// with status 1.
struct stop_case {
  const char *name;
  const char *faults;
  image file = image::demo;
  screen display = screen::depth24;
  std::vector<std::string> lines = {};  // whole stdout lines, in this order
  const char *err = "";                 // regex on stderr
};

void PrintTo(const stop_case &s, std::ostream *os) { *os << s.name; }

const stop_case stop_cases[] = {
    // The bridge and its channels.
    {.name = "no_bridge", .faults = "nobridge", .lines = {"Loading firmware", "No FT2232 found", stop_b}},
    {.name = "open_refused",
     .faults = "openrefused",
     .lines = {"Loading firmware", "Found a FT2232", stop_b},
     .err = "(^|\n)Libusb open: Permission denied\n"},
    {.name = "kernel_driver_cannot_be_detached",
     .faults = "detachfail",
     .lines = {"Loading firmware", "Found a FT2232", stop_b},
     .err = "(^|\n)Error detaching kernel driver: Operation not permitted\n"},
    // Without channel A no streaming transfer is taken.
    {.name = "claim_busy_channel_a",
     .faults = "claimbusy=0",
     .lines = {"Found a FT2232", "Found a FT2232", "Submitting transfers...",
               "No sample stream: no transfer could be submitted: the program stops"},
     .err = "(^|\n)claim: Device or resource busy\n"},
    {.name = "transfer_allocation_fails",
     .faults = "allocfail=100",
     .lines = {"Filling USB transfer structures...", "", "Sampler: Could not allocate transfer",
               "No sample stream: the transfer pool cannot be allocated: the program stops"}},
    {.name = "last_transfer_allocation_fails",
     .faults = "allocfail=255",
     .lines = {"Filling USB transfer structures...", "", "Sampler: Could not allocate transfer",
               "No sample stream: the transfer pool cannot be allocated: the program stops"}},

    // The bitstream file.
    {.name = "bitstream_missing",
     .faults = "",
     .file = image::none,
     .lines = {"Loading firmware", "Found a FT2232", "Reading file tebo_4c.bin",
               "Firmware file tebo_4c.bin not found!",
               "Receiver cannot be configured: no usable bitstream file: the program stops"},
     .err = "(^|\n)Firmware: No such file or directory\n"},
    // Opened, but no byte can be read from it.
    {.name = "bitstream_is_a_directory",
     .faults = "",
     .file = image::directory,
     .lines = {"Reading file tebo_4c.bin", "Firmware file tebo_4c.bin cannot be read!",
               "Receiver cannot be configured: no usable bitstream file: the program stops"},
     .err = "(^|\n)Firmware: Is a directory\n"},
    // Nothing to configure the FPGA with: refused like a missing file.
    {.name = "bitstream_empty",
     .faults = "",
     .file = image::empty,
     .lines = {"Reading file tebo_4c.bin", "Firmware file tebo_4c.bin is empty",
               "Receiver cannot be configured: no usable bitstream file: the program stops"}},
    {.name = "bitstream_oversize",
     .faults = "",
     .file = image::over_limit,
     .lines = {"Reading file tebo_4c.bin",
               "Firmware file tebo_4c.bin is too large: 1048577 bytes, at most 1048576 bytes can be loaded",
               "Receiver cannot be configured: no usable bitstream file: the program stops"}},

    // The X display.
    {.name = "no_display_set",
     .faults = "",
     .display = screen::none,
     .err = "^Cannot open X display \\(DISPLAY not set\\): run the program inside an X session\n$"},
    {.name = "display_cannot_be_opened",
     .faults = "",
     .display = screen::no_such_screen,
     .err = "^Cannot open X display \"DISPLAY=:[0-9]+\\.7\": is an X server running there, and may this user "
            "connect to it\\?\n$"},
};

class StartupStops : public Fault, public ::testing::WithParamInterface<stop_case> {};

TEST_P(StartupStops, Scenario) {
  const stop_case &s = GetParam();
  launch(s.faults, s.file, s.display);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(proc->wait_exit(startup_ms), 1) << describe();
  expect_console(s.name, s.lines, s.err);
}

INSTANTIATE_TEST_SUITE_P(, StartupStops, ::testing::ValuesIn(stop_cases), name_of<stop_case>);

// --- start-up: the program runs on --------------------------------------------

// A fault found while starting that the program reports and lives with: it
// runs on, with the sample stream or without any, and q still ends it.
struct run_case {
  const char *name;
  const char *faults;
  image file = image::demo;
  screen display = screen::depth24;
  int run_ms = 0;                       // it must be running then
  std::vector<std::string> lines = {};  // whole stdout lines, in this order
  const char *err = "";                 // regex on stderr
  bool streams = false;                 // frames flow, and the program reports exactly the receiver's losses
};

void PrintTo(const run_case &s, std::ostream *os) { *os << s.name; }

const run_case run_cases[] = {
    {.name = "kernel_drivers_detached",
     .faults = "kdriver=both",
     .run_ms = 1500,
     .lines = {"Loading firmware", "Found a FT2232", "Found a FT2232", "Submitting transfers..."},
     .err = "^(Mlockall: [^\n]*\n)?Sched_setscheduler: [^\n]*\n$",
     .streams = true},
    // A claim that fails is reported and the channel used all the same; the
    // kernel then refuses the channel's bulk requests. Without channel B the
    // image never arrives: the receiver stays silent, the keys still work.
    // The bridge's latency timer answers the head of the pool every 16 ms;
    // the rest of the 256 transfers wait past their second and time out.
    {.name = "claim_busy_channel_b",
     .faults = "claimbusy=1",
     .run_ms = 2500,
     .lines = {"Loading firmware", "Found a FT2232", "Sent 0 bytes", "Found a FT2232",
               "Submitting transfers...", "", "Async transfer error:  Timeout occured"},
     .err = "(^|\n)claim: Device or resource busy\n"},
    // No bit mode: nothing is configured and nothing streams, the transfers
    // the latency timer does not reach in their second time out, and the
    // keys still work.
    {.name = "bit_mode_fails",
     .faults = "bitmodefail",
     .run_ms = 2500,
     .lines = {"Submitting transfers...", "", "Async transfer error:  Timeout occured"},
     .err = "(^|\n)set bitmode: Input/output error\n(.|\n)*set bitmode: Input/output error\n"},
    {.name = "bitstream_of_exactly_1_MiB",
     .faults = "",
     .file = image::exactly_limit,
     .run_ms = 500,
     .lines = {"Reading file tebo_4c.bin", "Read 1048576 bytes (8388608 bits)", "Loaded 16777216 bytes",
               "Sent 16777216 bytes", "Submitting transfers..."}},
    {.name = "screen_depth_other_than_16_and_24",
     .faults = "",
     .display = screen::depth_other,
     .run_ms = 1500,
     .lines = {"Submitting transfers..."},
     .streams = true},
};

class StartupRunsOn : public Fault, public ::testing::WithParamInterface<run_case> {};

TEST_P(StartupRunsOn, Scenario) {
  const run_case &s = GetParam();
  launch(s.faults, s.file, s.display);
  ASSERT_FALSE(HasFatalFailure());
  run_then_quit(s.name, s.run_ms);
  ASSERT_FALSE(HasFatalFailure());
  expect_console(s.name, s.lines, s.err);
  if (s.display == screen::depth_other) {
    const std::string out = proc->out();
    const std::string one = "\nunknown bit depth " + std::to_string(run.server()->depth());
    std::string sixteen;
    for (int i = 0; i < 16; i++) sixteen += one;
    // Sixteen in a row, no newline after the last: the next line runs on.
    EXPECT_EQ(occurrences(out, one), 16u) << describe();
    EXPECT_NE(out.find("tebo_fft_4x16c starting\n" + sixteen + "Loading firmware\n"), std::string::npos)
        << describe();
  }
  expect_frames_sent(s.streams);
  if (s.streams) check_lost_from_log();
}

INSTANTIATE_TEST_SUITE_P(, StartupRunsOn, ::testing::ValuesIn(run_cases), name_of<run_case>);

// --- lost frames: replayed --------------------------------------------------------

// Faults that cut bytes out of the stream or make hostile frames, unpaced:
// the program's lost-frame lines must be those of the stream replayed here.
struct replay_case {
  const char *name;
  const char *faults;
  int run_ms;            // the program streams this long before q
  size_t replay_frames;  // how much of the stream the replay covers
  bool repeating;        // the fault recurs: compare the replayed stretch only
};

void PrintTo(const replay_case &s, std::ostream *os) { *os << s.name; }

const replay_case replay_cases[] = {
    // Bytes lost on the bus. Packet 3217 holds the head of frame 200; 7000
    // and 7001 are two in a row.
    {"dropped_packets", "drop@2000,drop@3217,drop@5000,drop@7000,drop@7001,drop@9000", 1200, 1500, false},
    {"dropped_packets_every_1000th", "drop/1000", 1200, 3000, true},
    // Short packets, down to the bare status bytes and an empty packet.
    {"short_packets", "short@2000,short=2@4000,short=0@6000,short=300@8000,short=511@9000", 1200, 1500,
     false},

    // Hostile streams: no crash, and the parser finds the next good frame.
    {"random_bytes_between_frames", "garbage=4096@150,garbage=777@151,garbage=1@200,garbage=65536@300", 1200,
     1500, false},
    {"endless_garbage_between_frames", "garbage=65536", 1500, 300, true},
    {"sync_pairs_inside_payloads", "sync-in-payload", 1200, 1500, true},
    {"count_0", "count0@150,count0@400,count0/700", 1200, 3000, true},
    {"count_65535", "count65535@150,count65535@400,count65535/700", 1200, 3000, true},
    {"frames_shorter_than_4099_words",
     "shortframes@150,shortframes=1@151,shortframes=4098@300,shortframes=2000/500", 1200, 3000, true},
};

class LostFramesReplayed : public Fault, public ::testing::WithParamInterface<replay_case> {};

TEST_P(LostFramesReplayed, Scenario) {
  const replay_case &s = GetParam();
  launch(s.faults, image::demo, screen::depth24, true);
  ASSERT_FALSE(HasFatalFailure());
  run_then_quit(s.name, s.run_ms);
  ASSERT_FALSE(HasFatalFailure());
  expect_console(s.name, {});
  expect_frames_sent(true, true);
  check_lost_from_replay(s.faults, s.replay_frames, s.repeating);
}

INSTANTIATE_TEST_SUITE_P(, LostFramesReplayed, ::testing::ValuesIn(replay_cases), name_of<replay_case>);

// --- lost frames: in real time -------------------------------------------------------

// Paced, the receiver also loses frames whole now and then: the expected
// lines come from the exchange log.
struct real_time_case {
  const char *name;
  const char *faults;
  bool packets_cut;                     // the stream is rebuilt from the log's frames and packet faults
  std::vector<std::string> lines = {};  // whole stdout lines, in this order
};

void PrintTo(const real_time_case &s, std::ostream *os) { *os << s.name; }

const real_time_case real_time_cases[] = {
    {"dropped_and_short_packets_in_real_time",
     "drop@3000,drop@4300,short@6000,short=0@7500,short=511@9000,drop@12000,drop@12001", true},
    // A stall loses nothing: the data wait in the bridge.
    {"stalls",
     "stall@3000,stall@3001,stall@6000",
     false,
     {"Submitting transfers...", "", "Async transfer error:  Stalled"}},
};

class LostFramesInRealTime : public Fault, public ::testing::WithParamInterface<real_time_case> {};

TEST_P(LostFramesInRealTime, Scenario) {
  const real_time_case &s = GetParam();
  launch(s.faults);
  ASSERT_FALSE(HasFatalFailure());
  run_then_quit(s.name, 1500);
  ASSERT_FALSE(HasFatalFailure());
  expect_console(s.name, s.lines);
  expect_frames_sent(true);
  if (s.packets_cut)
    check_lost_from_model();
  else
    check_lost_from_log();
}

INSTANTIATE_TEST_SUITE_P(, LostFramesInRealTime, ::testing::ValuesIn(real_time_cases),
                         name_of<real_time_case>);

// --- the transfer pool: -p and -s ---------------------------------------------------

// A pool chosen on the command line: the program submits that many transfers
// of that length, frames flow, and its lost-frame lines are what the receiver
// lost whole (from the log), what the stream holds (replayed) or what the
// log's frames and packet faults make of it, as with the default pool.
enum class judged { by_log, by_replay, by_model };

struct pool_case {
  const char *name;
  std::vector<std::string> args;
  int transfers;
  int transfer_bytes;
  const char *faults = "";
  judged lost = judged::by_log;
};

void PrintTo(const pool_case &s, std::ostream *os) { *os << s.name; }

const pool_case pool_cases[] = {
    {"deep_pool", {"-p", "64", "-s", "16384"}, 64, 16384},
    {"most_transfers_in_flight", {"-p", "1024"}, 1024, 512},
    // One transfer of 64 KiB, 4 ms of stream, resubmitted only once its
    // completion is signalled: the FIFO overflows between two on a host that
    // is slow to resubmit, and holds on one that is quick. Either way the
    // lines are the runs the receiver lost, from the log.
    {"one_transfer_of_64_KiB", {"-p", "1", "-s", "65536"}, 1, 65536},
    {"deep_pool_dropped_packets",
     {"-s", "16384", "-p", "32"},
     32,
     16384,
     "drop@2000,drop@3217,drop@5000,drop@7000,drop@7001,drop@9000",
     judged::by_replay},
    {"deep_pool_dropped_and_short_packets_in_real_time",
     {"-p", "64", "-s", "16384"},
     64,
     16384,
     "drop@3000,drop@4300,short@6000,short=0@7500,short=511@9000,drop@12000,drop@12001",
     judged::by_model},
};

class ChosenPool : public Fault, public ::testing::WithParamInterface<pool_case> {};

TEST_P(ChosenPool, Scenario) {
  const pool_case &s = GetParam();
  const bool unpaced = s.lost == judged::by_replay;
  launch(s.faults, image::demo, screen::depth24, unpaced, s.args);
  ASSERT_FALSE(HasFatalFailure());
  run_then_quit(s.name, 1500);
  ASSERT_FALSE(HasFatalFailure());
  expect_console(s.name, {"Filling USB transfer structures...", "Submitting transfers..."});
  check_pool(s.transfers, s.transfer_bytes);
  expect_frames_sent(true, unpaced);
  switch (s.lost) {
    case judged::by_log:
      check_lost_from_log();
      break;
    case judged::by_replay:
      check_lost_from_replay(s.faults, 1500, false);
      break;
    case judged::by_model:
      check_lost_from_model();
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(, ChosenPool, ::testing::ValuesIn(pool_cases), name_of<pool_case>);

// --- recovery ------------------------------------------------------------------------

using Recovery = Fault;

// No data for 3 s: every transfer times out, the receiver loses frames
// whole, and when the data return the panels are drawn again.
TEST_F(Recovery, burst_of_time_outs) {
  launch("timeouts=3:3");
  ASSERT_FALSE(HasFatalFailure());
  run_then_quit("burst_of_time_outs", 0, [this] { watch_recovery(); });
  ASSERT_FALSE(HasFatalFailure());
  expect_console("burst_of_time_outs",
                 {"Submitting transfers...", "", "Async transfer error:  Timeout occured"});
  expect_frames_sent(true);
  check_recovery_log();
  check_lost_from_log();
}

// The same with a deep pool: each of its 64 transfers times out, with the
// packets it had, and the stream comes back into the same pool.
TEST_F(Recovery, burst_of_time_outs_with_a_deep_pool) {
  launch("timeouts=3:3", image::demo, screen::depth24, false, {"-p", "64", "-s", "16384"});
  ASSERT_FALSE(HasFatalFailure());
  run_then_quit("burst_of_time_outs_with_a_deep_pool", 0, [this] { watch_recovery(); });
  ASSERT_FALSE(HasFatalFailure());
  expect_console("burst_of_time_outs_with_a_deep_pool",
                 {"Submitting transfers...", "", "Async transfer error:  Timeout occured"});
  check_pool(64, 16384);
  expect_frames_sent(true);
  check_recovery_log(64);
  check_lost_from_log();
}

// Unplugged mid-stream: one line that the receiver is gone, status 1, within
// a second of the unplug.
TEST_F(Recovery, unplugged) {
  constexpr double unplug_at = 2.5;
  launch("unplug=2.5");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(proc->wait_exit(startup_ms), 1) << describe();
  double ended = monotonic_now();
  double base = model_start();
  ASSERT_GE(base, 0);
  EXPECT_LT(ended - (base + unplug_at), 1.0) << "ended this long after the unplug";

  expect_console("unplugged", {"Submitting transfers..."});
  const std::string out = proc->out();
  const std::string last = "\nReceiver gone: no streaming transfer is left: the program stops\n";
  EXPECT_TRUE(out.size() >= last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0)
      << "the last line is \"" << last.substr(1, last.size() - 2) << "\"" << describe();
  // One report for each transfer that was in flight, at most the whole pool.
  // (A transfer that had completed with data just before fails only at its
  // resubmission, which is not reported: on a busy host that can be all.)
  EXPECT_LE(occurrences(out, "\nAsync transfer error:  No device\n"), 256u);
  expect_frames_sent(true);
  check_lost_from_log();
}

}  // namespace
