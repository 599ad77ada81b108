// SPDX-License-Identifier: MIT
// Capture and replay: a run of virazodi-link-emu with faults on the wire
// writes the raw stream; replayed by the emulator, virazodi-link-emu prints
// the very "lost packets" lines of the live run, in order, and its frames
// are the same (its digest); virazodi-emu prints the lines its own counter
// check finds in the same stream (every frame's counter, whole or not). Also for a capture
// ended by Ctrl-C, and a file that is no capture is refused before anything.
#include "support/capture_file.h"
#include "support/console.h"
#include "support/proc.h"
#include "support/stream_oracle.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vz_test::lines_of;
using vz_test::lost_lines;
using vz_test::show;

constexpr int run_ms = 60000;  // start-up on a busy machine
// Bytes cut out (dropped and short packets), noise with false sync pairs,
// frames of odd counts and sync pairs inside a payload: the parser loses and
// finds its place again many times.
const std::string faults =
    "drop/1000,short/1333,short=2@2500,garbage=700@150,garbage=64/400,shortframes@300,count0@500,"
    "sync-in-payload@600";

// The pairs of the link tool's summary, its last line.
std::map<std::string, std::string> summary_of(const std::string &out) {
  std::vector<std::string> lines = lines_of(out);
  return lines.empty() ? std::map<std::string, std::string>{} : vz_test::pairs_of(lines.back());
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_FALSE(dir.path().empty());
    for (const char *p : {"virazodi-emu", "virazodi-link-emu"}) {
      ASSERT_TRUE(vz_test::copy_file(std::string(VZ_BUILD_DIR "/") + p, dir.path() + "/" + p)) << p;
      ASSERT_EQ(chmod((dir.path() + "/" + p).c_str(), 0755), 0);
    }
    ASSERT_TRUE(vz_test::copy_file(VZ_BUILD_DIR "/demo/tebo_4c.bin", dir.path() + "/tebo_4c.bin"));
  }

  std::unique_ptr<vz_test::Process> start(const std::string &program, const std::vector<std::string> &args,
                                          const std::vector<std::string> &env) {
    vz_test::ProcOptions o;
    o.program = dir.path() + "/" + program;
    o.args = args;
    o.cwd = dir.path();
    o.env = env;
    o.env.push_back(std::string("DISPLAY=") + server.name());
    auto p = std::make_unique<vz_test::Process>(o);
    EXPECT_TRUE(p->started()) << p->error();
    return p;
  }
  static std::string describe(const vz_test::Process &p) {
    auto tail = [](const std::string &s) { return s.size() > 3000 ? "..." + s.substr(s.size() - 3000) : s; };
    return "\n--- stdout (end):\n" + tail(p.out()) + "\n--- stderr (end):\n" + tail(p.err());
  }

  // What the emulator says at the end of a replay of this file.
  static std::string end_line(const std::string &capture) {
    const vz_test::capture_file c = vz_test::parse_capture(vz_test::read_file(capture));
    return "rxemu: replay: end of " + capture + " after " + std::to_string(c.records.size()) + " records\n";
  }

  // The replay through both programs: the live run's lines and frames for
  // the link, the lines of the display's check (`display`) for virazodi.
  void replay(const std::string &capture, const std::string &live_out, const std::vector<long> &display) {
    const std::vector<long> live = lost_lines(live_out);
    const std::map<std::string, std::string> live_kv = summary_of(live_out);
    {
      SCOPED_TRACE("virazodi-link-emu");
      auto p = start("virazodi-link-emu", {"-n", "-t", "2.5"},
                     {"RXEMU_REPLAY=" + capture, "RXEMU_CONFIGURED=1", "RXEMU_UNPACED=1", "RXEMU_FAULTS="});
      EXPECT_EQ(p->wait_exit(run_ms), live.empty() ? 0 : 3) << describe(*p);
      std::map<std::string, std::string> kv = summary_of(p->out());
      EXPECT_EQ(lost_lines(p->out()), live) << show(live) << describe(*p);
      EXPECT_EQ(kv["frames"], live_kv.at("frames")) << describe(*p);
      EXPECT_EQ(kv["lost"], live_kv.at("lost")) << describe(*p);
      EXPECT_EQ(kv["digest"], live_kv.at("digest")) << "the frames differ" << describe(*p);
      // The file's end is one line, and the silence after it (the bridge's
      // latency timer alone) no error of the receiver.
      const std::string err = p->err();
      EXPECT_NE(err.find(end_line(capture)), std::string::npos) << describe(*p);
      EXPECT_EQ(err.find("rxemu: "), err.rfind("rxemu: ")) << describe(*p);
      EXPECT_EQ(kv["errors"], "0") << describe(*p);
    }
    {
      SCOPED_TRACE("virazodi-emu");
      const std::string log = dir.path() + "/replay.log";
      unlink(log.c_str());
      auto p = start("virazodi-emu", {},
                     {"RXEMU_REPLAY=" + capture, "RXEMU_UNPACED=1", "RXEMU_LOG=" + log, "RXEMU_FAULTS="});
      // The emulator logs the end of the file (its log is written about once
      // a second); the last records are parsed soon after.
      bool through = false;
      for (int i = 0; i < 300 && !through && p->running(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        through = vz_test::read_file(log).find("\"ev\":\"replay\",\"state\":\"end\"") != std::string::npos;
      }
      ASSERT_TRUE(through) << describe(*p);
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      EXPECT_TRUE(p->running()) << describe(*p);
      p->signal(SIGKILL);
      p->wait_exit(10000);
      EXPECT_NE(p->err().find(end_line(capture)), std::string::npos) << describe(*p);
      EXPECT_EQ(p->out().find("Timeout occured"), std::string::npos) << describe(*p);
      EXPECT_EQ(lost_lines(p->out()), display) << show(display) << describe(*p);
      EXPECT_TRUE(vz_test::lines_in_order(
          p->out(), {"tebo_fft_4x16c starting", "Loading firmware", "Submitting transfers..."}))
          << describe(*p);
    }
  }

  vz_test::Xvfb server;
  vz_test::TempDir dir;
};

// Stopped by -t, and by Ctrl-C: both files are complete and replay alike.
TEST_F(RoundTrip, CaptureReplaysWithTheSameLinesAndFrames) {
  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "ended by SIGINT" : "ended by -t");
    const std::string capture = dir.path() + (interrupted ? "/sigint.vzc" : "/timed.vzc");
    std::vector<std::string> args = {"-n", "-w", capture};
    if (!interrupted) args.insert(args.end(), {"-t", "3"});
    auto live = start("virazodi-link-emu", args,
                      {"RXEMU_FAULTS=" + faults, "RXEMU_CONFIGURED=1", "RXEMU_SAMPLE_RATE=250000"});
    if (interrupted) {
      ASSERT_TRUE(live->wait_output("\n2 s: ", run_ms)) << describe(*live);
      live->signal(SIGINT);
    }
    const int status = live->wait_exit(run_ms);
    std::map<std::string, std::string> kv = summary_of(live->out());
    ASSERT_FALSE(kv["frames"].empty()) << "no summary" << describe(*live);
    EXPECT_EQ(status, kv["lost"] == "0" ? 0 : 3) << describe(*live);
    EXPECT_EQ(kv["unwritten"], "0");
    const std::vector<long> lines = lost_lines(live->out());
    printf("[   info   ] live run: %zu lost-frame lines %s, %s frames, digest %s\n", lines.size(),
           show(lines, 12).c_str(), kv["frames"].c_str(), kv["digest"].c_str());
    ASSERT_GE(lines.size(), 5u) << "the faults cost too few frames to show anything" << describe(*live);

    vz_test::capture_file c = vz_test::parse_capture(vz_test::read_file(capture));
    ASSERT_TRUE(c.ok);
    EXPECT_FALSE(c.truncated);
    // The file holds the stream the live run parsed: a plain parser finds
    // the same gaps between whole frames in it.
    vz_test::stream_oracle ref;
    ref.stream(c.stream());
    ref.finish();
    EXPECT_EQ(ref.whole_lost, lines);
    EXPECT_EQ(std::to_string(ref.counters.size()), kv["frames"]);

    replay(capture, live->out(), ref.lost);
  }
}

// A file that is no capture stops either program before its first line; a
// capture cut inside its last record replays without it, with one warning.
TEST_F(RoundTrip, RefusesWhatIsNoCaptureAndWarnsOfACutOne) {
  const std::string text = dir.path() + "/notes.txt";
  {
    FILE *f = fopen(text.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("seconds=3.0 frames=5856\n", f);
    fclose(f);
  }
  for (const char *program : {"virazodi-emu", "virazodi-link-emu"}) {
    SCOPED_TRACE(program);
    auto p = start(program, {}, {"RXEMU_REPLAY=" + text});
    EXPECT_EQ(p->wait_exit(run_ms), 2) << describe(*p);
    EXPECT_EQ(p->out(), "") << describe(*p);
    EXPECT_EQ(p->err(),
              "rxemu: RXEMU_REPLAY: " + text + ": not a capture file (it does not begin with VZCAPTUR)\n");
  }

  // A capture, then cut 100 bytes into a record.
  const std::string capture = dir.path() + "/cut.vzc";
  auto live = start("virazodi-link-emu", {"-n", "-t", "1", "-w", capture},
                    {"RXEMU_CONFIGURED=1", "RXEMU_SAMPLE_RATE=250000"});
  // A slow host (an emulated processor, say) may lose frames: 0 or 3, either
  // leaves a capture.
  const int status = live->wait_exit(run_ms);
  ASSERT_TRUE(status == 0 || status == 3) << status << describe(*live);
  std::string data = vz_test::read_file(capture);
  vz_test::capture_file whole = vz_test::parse_capture(data);
  ASSERT_GT(whole.records.size(), 100u);
  const size_t last = whole.records.back().size();
  ASSERT_EQ(truncate(capture.c_str(), off_t(data.size() - last - 2 + 100)), 0);
  auto p = start("virazodi-link-emu", {"-n", "-t", "1.5"},
                 {"RXEMU_REPLAY=" + capture, "RXEMU_CONFIGURED=1", "RXEMU_UNPACED=1"});
  p->wait_exit(run_ms);
  const std::regex warning(
      "rxemu: RXEMU_REPLAY: [^\n]*cut.vzc: the last record is cut short \\(100 bytes at the "
      "end of the file\\); it is left out\n");
  std::string err = p->err();
  size_t warnings = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), warning); it != std::sregex_iterator(); ++it)
    warnings++;
  EXPECT_EQ(warnings, 1u) << describe(*p);
  // Every whole record came through: the frames of all but the cut one.
  vz_test::capture_file cut = vz_test::parse_capture(vz_test::read_file(capture));
  EXPECT_TRUE(cut.truncated);
  vz_test::stream_oracle ref;
  ref.stream(cut.stream());
  EXPECT_EQ(summary_of(p->out())["frames"], std::to_string(ref.counters.size())) << describe(*p);
}

}  // namespace
