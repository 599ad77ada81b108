// SPDX-License-Identifier: MIT
// What virazodi-link hands to its files when the link or the run goes wrong:
// a stall longer than a turn of the 12-bit counter, counted in full in the
// summary, the lines and the SigMF segments; packets lost inside frames,
// whose spliced frames never reach a data file; a run killed with SIGKILL,
// whose files still say what they hold; SIGHUP and a console reader that
// goes away, which end the run as SIGTERM does; a disk that fills with a gap
// after every frame; and a damaged capture, which --convert reports.
#include "support/capture_file.h"
#include "support/console.h"
#include "support/link_folder.h"
#include "support/proc.h"
#include "support/stream_oracle.h"

#include "emu/fpga.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using vz_test::lines_of;
using vz_test::lost_lines;

constexpr int run_ms = 60000;
const std::string schemas = VZ_SOURCE_DIR "/../shared/sigmf";

bool have_schemas() {
  struct stat st {};
  return stat((schemas + "/collection-schema-v1.2.5.json").c_str(), &st) == 0;
}

struct segment {
  long long sample_start, global_index;
};

std::vector<segment> captures_of(const std::string &meta) {
  std::vector<segment> out;
  static const std::regex capture(R"(\{"core:sample_start": ([0-9]+), "core:global_index": ([0-9]+))");
  for (const std::string &line : lines_of(meta)) {
    std::smatch m;
    if (std::regex_search(line, m, capture)) out.push_back({std::stoll(m[1]), std::stoll(m[2])});
  }
  return out;
}

// The frames missing before each frame of the recording, as its segments
// say: the sum of the jumps of global_index over sample_start.
long long missing_of(const std::vector<segment> &s) {
  return s.empty() ? 0 : (s.back().global_index - s.back().sample_start) / 512;
}

class LinkFaults : public vz_test::LinkFolderTest {
 protected:
  std::string path(const std::string &name) const { return dir.path() + "/" + name; }

  void launch(const std::vector<std::string> &args, const std::string &faults, const std::string &rate,
              const std::string &program = "", const std::vector<std::string> &more_env = {}) {
    vz_test::ProcOptions o;
    o.program = program.empty() ? binary() : program;
    o.args = args;
    o.cwd = dir.path();
    o.env = {"RXEMU_LOG=" + log_path(), "RXEMU_FAULTS=" + faults, "RXEMU_SAMPLE_RATE=" + rate,
             "RXEMU_CONFIGURED=1", "DISPLAY="};
    o.env.insert(o.env.end(), more_env.begin(), more_env.end());
    proc = std::make_unique<vz_test::Process>(o);
    ASSERT_TRUE(proc->started()) << proc->error();
  }
  std::string describe() const { return describe_tail(3000); }
  std::map<std::string, std::string> summary() const { return vz_test::pairs_of(last_line()); }

  // The meta files and the collection against the schemas and their hashes
  // (`running`: of a run that did not end).
  void validate(const std::string &base, bool running = false) {
    if (!have_schemas()) return;
    vz_test::ProcOptions o;
    o.program = "/usr/bin/python3";
    o.args = {VZ_SOURCE_DIR "/tests/app/sigmf_check.py"};
    if (running) o.args.push_back("--running");
    o.args.push_back(schemas);
    o.args.push_back(base + ".sigmf-collection");
    for (int k = 1; k <= 4; k++) o.args.push_back(base + "-ch" + std::to_string(k) + ".sigmf-meta");
    o.line_buffered = false;
    vz_test::Process p(o);
    ASSERT_TRUE(p.started()) << p.error();
    EXPECT_EQ(p.wait_exit(60000), 0) << p.out() << p.err();
  }

  // The frames the emulator lost whole after the link's first frame
  // (counter `first`), one count for each run of them.
  std::vector<long long> dropped_after(uint32_t first) const {
    std::vector<long long> runs;
    long long last = -2;
    for (const std::string &line : vz_test::events_of(vz_test::read_file(log_path()), "drop")) {
      const long long a = vz_test::number(line, "first"), b = vz_test::number(line, "last");
      if (a <= first) continue;
      if (a == last + 1)
        runs.back() += b - a + 1;
      else
        runs.push_back(b - a + 1);
      last = b;
    }
    return runs;
  }
};

// A stall of 3 s at 1 MS/s: 5 859 frames, more than a turn of the counter.
// The link's lines and lost=, and the SigMF segments, count exactly the
// frames the emulator's log says it dropped.
TEST_F(LinkFaults, AStallOfThreeSecondsIsCountedInFull) {
  launch({"-n", "-t", "6", "-w", path("stall.vzc"), "--sigmf", path("stall")}, "timeouts=1:3", "1000000");
  const int status = proc->wait_exit(run_ms);
  EXPECT_EQ(status, 3) << describe();
  vz_test::capture_file c = vz_test::parse_capture(vz_test::read_file(path("stall.vzc")));
  ASSERT_TRUE(c.ok);
  vz_test::stream_oracle ref;
  ref.stream(c.stream());
  ref.finish();
  ASSERT_FALSE(ref.whole_counters.empty());
  const std::vector<long long> dropped = dropped_after(ref.whole_counters[0]);
  long long total = 0;
  for (long long d : dropped) total += d;
  EXPECT_GT(total, 4096) << "the stall lost less than a turn";
  std::vector<long> lines = lost_lines(proc->out());
  EXPECT_EQ(std::vector<long long>(lines.begin(), lines.end()), dropped) << describe();
  EXPECT_EQ(summary()["lost"], std::to_string(total)) << describe();
  for (int k = 1; k <= 4; k++) {
    const std::string meta = vz_test::read_file(path("stall-ch" + std::to_string(k) + ".sigmf-meta"));
    EXPECT_EQ(missing_of(captures_of(meta)), total) << meta.substr(0, 2000);
  }
  validate(path("stall"));
  // The capture holds no clock: its stall may hide turns of the counter, and
  // the conversion says so; its lines are the counter's.
  launch({"--convert", path("stall.vzc"), "--sigmf", path("stall-again")}, "", "1000000");
  EXPECT_EQ(proc->wait_exit(run_ms), 3) << describe();
  const std::string again = vz_test::read_file(path("stall-again-ch1.sigmf-meta"));
  // The stall's run is the longest; a busy host may add short ones.
  const long long stall = *std::max_element(dropped.begin(), dropped.end());
  EXPECT_NE(again.find("count not known, " + std::to_string(stall - 4096) + "+ lost"), std::string::npos)
      << again.substr(again.find("\"annotations\""));
}

// The same stall with transfers that hold more than a turn of the stream
// (-p 1024 -s 65536 at 1 MS/s): the clock cannot tell its turns, so the lines,
// lost= and the segments count the least it can be, whole turns short, and
// say that the count is not known.
TEST_F(LinkFaults, AStallPastADeepPoolIsCountedAsNotKnown) {
  launch({"-n", "-t", "6", "-p", "1024", "-s", "65536", "--sigmf", path("deep")}, "timeouts=1:3", "1000000");
  EXPECT_EQ(proc->wait_exit(run_ms), 3) << describe();
  const std::vector<long long> dropped = dropped_after(0);
  ASSERT_FALSE(dropped.empty());
  const long long stall = *std::max_element(dropped.begin(), dropped.end());
  EXPECT_GT(stall, 4096) << "the stall lost less than a turn";
  long long total = 0;
  for (long long d : dropped) total += d;
  const long long lost = std::stoll(summary()["lost"]);
  EXPECT_LT(lost, total) << describe();
  EXPECT_EQ((total - lost) % 4096, 0) << describe();
  // (A busy host's short gaps may be among them: with such a pool no gap's
  // turns can be told.)
  EXPECT_NE(proc->err().find(" gaps may be longer by whole turns"), std::string::npos) << describe();
  const std::string meta = vz_test::read_file(path("deep-ch1.sigmf-meta"));
  EXPECT_NE(meta.find("count not known: at least " + std::to_string(stall - 4096) + " frames missing"),
            std::string::npos)
      << meta.substr(0, 3000);
  validate(path("deep"));
}

// A capture whose start and end leave no room for a hidden turn (a gap of
// 0.4 s at 250 kS/s, --rate right): the conversion knows every count, and its
// meta files are the live run's but for the time.
TEST_F(LinkFaults, ACaptureWhoseLengthLeavesNoHiddenTurnConvertsWithKnownCounts) {
  launch({"-n", "-t", "3", "--rate", "250000", "-w", path("short.vzc"), "--sigmf", path("live")},
         "timeouts=1:0.4", "250000");
  EXPECT_EQ(proc->wait_exit(run_ms), 3) << describe();
  launch({"--convert", path("short.vzc"), "--rate", "250000", "--sigmf", path("conv")}, "", "250000");
  EXPECT_EQ(proc->wait_exit(run_ms), 3) << describe();
  EXPECT_EQ(proc->err().find("count not known"), std::string::npos) << describe();
  const auto without_time = [](const std::string &m) {
    const std::string t = std::regex_replace(m, std::regex(", \"core:datetime\": \"[^\"]*\""), "");
    return std::regex_replace(t, std::regex("\"core:collection\": \"[^\"]*\""), "");
  };
  for (int k = 1; k <= 4; k++) {
    const std::string live = vz_test::read_file(path("live-ch" + std::to_string(k) + ".sigmf-meta"));
    const std::string conv = vz_test::read_file(path("conv-ch" + std::to_string(k) + ".sigmf-meta"));
    EXPECT_GE(captures_of(live).size(), 2u) << live;
    EXPECT_EQ(without_time(conv), without_time(live));
  }
}

// Packets lost inside frames (and short ones): every 512 samples a data file
// holds are a frame the emulator sent, at its place.
TEST_F(LinkFaults, SplicedFramesNeverReachTheFiles) {
  launch({"-n", "-t", "2", "--sigmf", path("splice")}, "drop/300,short/450", "250000");
  EXPECT_EQ(proc->wait_exit(run_ms), 3) << describe();
  // Every frame the emulator's scene can send, by its samples: its ring of
  // frames at this rate, the receiver not tuned.
  rxemu::fpga_set_sample_rate(250000);
  std::set<std::string> sent;
  for (uint32_t counter = 0; counter < 4096; counter++) {
    const uint8_t *f = rxemu::fpga_frame(counter, false);
    std::string ch1;
    for (int k = 0; k < 512; k++) {
      const uint8_t *w = f + 4 + 2 * (3 + 8 * k);  // imaginary, then real, big-endian
      ch1 += char(w[3]), ch1 += char(w[2]), ch1 += char(w[1]), ch1 += char(w[0]);
    }
    sent.insert(ch1);
  }
  const std::string data = vz_test::read_file(path("splice-ch1.sigmf-data"));
  ASSERT_GT(data.size(), 100u * 2048) << describe();
  ASSERT_EQ(data.size() % 2048, 0u);
  size_t made_up = 0;
  for (size_t at = 0; at < data.size(); at += 2048) made_up += sent.count(data.substr(at, 2048)) == 0;
  EXPECT_EQ(made_up, 0u) << "frames in the file that the emulator never sent, of " << data.size() / 2048;
  const std::string meta = vz_test::read_file(path("splice-ch1.sigmf-meta"));
  EXPECT_NE(meta.find("left out: not whole"), std::string::npos) << "no splice was seen";
  validate(path("splice"));
}

// SIGKILL in the middle of a run: the meta files have said from the start
// what the run records (its frequency, its first sample's time) and list
// the gap it had by then; the collection's hashes are those of the meta
// files; the data files hold at least what the meta files list.
TEST_F(LinkFaults, AKilledRunLeavesARecordingThatSaysWhatItHolds) {
  launch({"-n", "-f", "10000003", "--sigmf", path("killed")}, "timeouts=1:0.5", "250000");
  ASSERT_TRUE(proc->wait_output("\n3 s: ", run_ms)) << describe();
  proc->signal(SIGKILL);
  proc->wait_exit(run_ms);
  validate(path("killed"), true);
  for (int k = 1; k <= 4; k++) {
    SCOPED_TRACE("channel " + std::to_string(k));
    const std::string name = path("killed-ch" + std::to_string(k));
    const std::string meta = vz_test::read_file(name + ".sigmf-meta");
    EXPECT_NE(meta.find("\"core:frequency\": 10000000"), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"core:datetime\": \"20"), std::string::npos) << meta;
    const std::vector<segment> s = captures_of(meta);
    ASSERT_GE(s.size(), 2u) << "the gap at 1 s is not listed" << meta;
    EXPECT_GT(missing_of(s), 0);
    struct stat st {};
    ASSERT_EQ(stat((name + ".sigmf-data").c_str(), &st), 0);
    EXPECT_GE(st.st_size / 4, s.back().sample_start);
  }
}

// A closed terminal (SIGHUP) and a console reader that goes away
// (virazodi-link | head) end the run as SIGTERM does: the summary, and a
// whole recording with its hashes.
TEST_F(LinkFaults, AHangupAndABrokenPipeEndTheRunWhole) {
  {
    SCOPED_TRACE("SIGHUP");
    launch({"-n", "--sigmf", path("hup")}, "", "250000");
    ASSERT_TRUE(proc->wait_output("\n2 s: ", run_ms)) << describe();
    proc->signal(SIGHUP);
    const int status = proc->wait_exit(run_ms);
    EXPECT_TRUE(status == 0 || status == 3) << status << describe();
    EXPECT_NE(summary()["frames"], "") << describe();
    validate(path("hup"));
  }
  {
    SCOPED_TRACE("a broken pipe");
    launch({"-c", "\"$0\" \"$@\" | head -n 3", binary(), "-n", "--sigmf", path("pipe")}, "", "250000",
           "/bin/sh");
    EXPECT_EQ(proc->wait_exit(run_ms), 0) << describe();
    EXPECT_EQ(lines_of(proc->out()).size(), 3u) << describe();
    validate(path("pipe"));
    const std::string meta = vz_test::read_file(path("pipe-ch1.sigmf-meta"));
    EXPECT_NE(meta.find("\"core:sha512\""), std::string::npos) << meta;
  }
}

// A capture whose records a gap follows after every frame, converted onto a
// disk of 50 MB that it fills (a tmpfs in a mount namespace of its own): the
// recording ends early, as an incomplete one, and every meta file is whole.
TEST_F(LinkFaults, AFullDiskWithAGapAfterEveryFrameKeepsTheMetaFilesWhole) {
  // 5 000 frames, each counter two on from the one before.
  std::string stream;
  for (uint32_t n = 0; n < 5000; n++) {
    const uint8_t *f = rxemu::fpga_frame(2 * n, false);
    stream.append(reinterpret_cast<const char *>(f), size_t(rxemu::frame_bytes));
  }
  const std::string capture = vz_test::capture_of_stream(stream, 2);
  {
    std::ofstream f(path("gaps.vzc"), std::ios::binary);
    f << capture;
  }
  // Open to the unprivileged child, past the umask.
  for (const char *d : {"disk", "out"}) {
    ASSERT_EQ(mkdir(path(d).c_str(), 0777), 0);
    ASSERT_EQ(chmod(path(d).c_str(), 0777), 0);
  }
  // The files are copied out before the namespace, and its disk, go.
  const std::string script =
      "mount -t tmpfs -o size=50m none \"$1\" || exit 99; \"$2\" --convert \"$3\" --sigmf \"$1/rec\"; "
      "s=$?; cp \"$1\"/rec* \"$4\"/; exit $s";
  launch({"-rm", "/bin/sh", "-c", script, "sh", path("disk"), binary(), path("gaps.vzc"), path("out")}, "",
         "250000", "/usr/bin/unshare");
  const int status = proc->wait_exit(run_ms);
  if (status == 99 || status == 1) GTEST_SKIP() << "no tmpfs in a mount namespace here" << describe();
  EXPECT_EQ(status, 4) << describe();
  EXPECT_NE(proc->err().find("No space left on device"), std::string::npos) << describe();
  validate(path("out/rec"));
  for (int k = 1; k <= 4; k++) {
    const std::string meta = vz_test::read_file(path("out/rec-ch" + std::to_string(k) + ".sigmf-meta"));
    EXPECT_GT(meta.size(), size_t(1) << 20) << "the meta files outgrew their first room";
    EXPECT_GT(captures_of(meta).size(), 1000u);
  }
}

// A capture with a record whose length no bridge gives: --convert turns what
// comes before it into the recording, says where the damage is, and ends
// with status 4.
TEST_F(LinkFaults, ADamagedCaptureSaysWhereAndIsNotWhole) {
  launch({"-n", "-t", "1", "-w", path("good.vzc")}, "", "250000");
  const int live = proc->wait_exit(run_ms);
  ASSERT_TRUE(live == 0 || live == 3) << describe();
  std::string data = vz_test::read_file(path("good.vzc"));
  const vz_test::capture_file c = vz_test::parse_capture(data);
  ASSERT_GT(c.records.size(), 400u);
  // Record 301's length byte turned into 0x7F (a record of 32 514 bytes),
  // and 3 000 random bytes in place of records further on.
  size_t at = c.header_size;
  for (size_t i = 0; i < 300; i++) at += 2 + c.records[i].size();
  data[at + 1] = 0x7F;
  std::mt19937 rng(7);
  for (size_t i = 0; i < 3000; i++) data[at + 40000 + i] = char(rng());
  {
    std::ofstream f(path("bad.vzc"), std::ios::binary);
    f << data;
  }
  launch({"--convert", path("bad.vzc"), "--sigmf", path("bad")}, "", "250000");
  EXPECT_EQ(proc->wait_exit(run_ms), 4) << describe();
  EXPECT_NE(proc->err().find("damaged at byte " + std::to_string(at) + " (record 301)"), std::string::npos)
      << describe();
  // What comes before the damage is the good capture's.
  launch({"--convert", path("good.vzc"), "--sigmf", path("good")}, "", "250000");
  ASSERT_EQ(proc->wait_exit(run_ms), live) << describe();
  const std::string bad = vz_test::read_file(path("bad-ch1.sigmf-data"));
  const std::string good = vz_test::read_file(path("good-ch1.sigmf-data"));
  ASSERT_GT(bad.size(), 2048u * 10);
  EXPECT_LE(bad.size(), good.size());
  EXPECT_TRUE(good.compare(0, bad.size(), bad) == 0) << "the frames before the damage differ";
  validate(path("bad"));
}

// Another program holds channel A (the kernel refuses its claim): the link
// does not load the FPGA under it, and stops with one line; nothing reaches
// channel B.
TEST_F(LinkFaults, AHeldChannelALeavesTheFpgaAlone) {
  launch({"-t", "1"}, "claimbusy=0", "250000");
  EXPECT_EQ(proc->wait_exit(run_ms), 1) << describe();
  EXPECT_EQ(
      last_line(),
      "Channel A of the FT2232 is held by another program: the FPGA is not loaded under it: the program "
      "stops")
      << describe();
  EXPECT_EQ(proc->out().find("Loading firmware"), std::string::npos) << describe();
  const std::string log = vz_test::read_file(log_path());
  EXPECT_TRUE(vz_test::events_of(log, "config").empty()) << "the FPGA was configured";
  for (const std::string &c : vz_test::events_of(log, "control"))
    EXPECT_NE(vz_test::number(c, "index"), 2) << "a bit-mode request reached channel B: " << c;
}

// An open that fails part of the way (the collection's name is a link to a
// folder that is not there) removes the files it had made, and the run
// ends with status 2.
TEST_F(LinkFaults, AFailedOpenRemovesWhatItMade) {
  ASSERT_EQ(symlink("/nonexistent/folder/x", path("half.sigmf-collection").c_str()), 0);
  launch({"-n", "-t", "1", "--sigmf", path("half")}, "", "250000");
  EXPECT_EQ(proc->wait_exit(run_ms), 2) << describe();
  EXPECT_NE(proc->err().find("half.sigmf-collection"), std::string::npos) << describe();
  for (int k = 1; k <= 4; k++)
    for (const char *suffix : {".sigmf-data", ".sigmf-meta", ".sigmf-meta.next"}) {
      const std::string f = path(std::string(strcmp(suffix, ".sigmf-meta.next") == 0 ? "." : "") + "half-ch" +
                                 std::to_string(k) + suffix);
      EXPECT_NE(access(f.c_str(), F_OK), 0) << f << " was left";
    }
}

// A capture of version 2 states when its stream started: --convert dates the
// first sample by it, whatever the file's modification time says (a copy
// made later keeps its day).
TEST_F(LinkFaults, AConvertedCaptureIsDatedByItsStart) {
  std::string stream;
  for (uint32_t n = 0; n < 50; n++)
    stream.append(reinterpret_cast<const char *>(rxemu::fpga_frame(n, false)), size_t(rxemu::frame_bytes));
  const uint64_t start_ns = 1767225600500000000ull;  // 2026-01-01T00:00:00.5Z
  const std::string capture = vz_test::capture_of_stream(stream, 2, start_ns);
  {
    std::ofstream f(path("dated.vzc"), std::ios::binary);
    f << capture;
  }
  launch({"--convert", path("dated.vzc"), "--sigmf", path("dated")}, "", "250000");
  EXPECT_EQ(proc->wait_exit(run_ms), 0) << describe();
  const std::string meta = vz_test::read_file(path("dated-ch1.sigmf-meta"));
  EXPECT_NE(meta.find("\"core:datetime\": \"2026-01-01T00:00:00.500000Z\""), std::string::npos) << meta;
}

// The first frame sets the counter: a receiver that streamed before (its
// counter at 500) costs no frame, in a capture replayed with -n.
TEST_F(LinkFaults, TheFirstFrameSetsTheCounter) {
  std::string stream;
  for (uint32_t n = 500; n < 900; n++)
    stream.append(reinterpret_cast<const char *>(rxemu::fpga_frame(n, false)), size_t(rxemu::frame_bytes));
  const std::string capture = vz_test::capture_of_stream(stream, 2);
  {
    std::ofstream f(path("later.vzc"), std::ios::binary);
    f << capture;
  }
  launch({"-n", "-t", "1"}, "", "250000", "", {"RXEMU_REPLAY=" + path("later.vzc")});
  EXPECT_EQ(proc->wait_exit(run_ms), 0) << describe();
  EXPECT_TRUE(lost_lines(proc->out()).empty()) << describe();
  EXPECT_EQ(summary()["lost"], "0") << describe();
}

// The frames come at a quarter of --rate: said once on standard error (the
// files state --rate); at --rate, nothing is said.
TEST_F(LinkFaults, SaysWhenTheFramesComeAtAnotherRate) {
  launch({"-n", "-t", "3.5"}, "", "250000");
  proc->wait_exit(run_ms);
  // 488.3 frames a second, as the host's clock times them.
  EXPECT_TRUE(
      std::regex_search(proc->err(), std::regex("virazodi-link: the receiver's frames come at 4[89][0-9] a "
                                                "second, [0-9]+ samples a second, not --rate 1000000")))
      << describe();
  launch({"-n", "-t", "3.5", "--rate", "250000"}, "", "250000");
  proc->wait_exit(run_ms);
  EXPECT_EQ(proc->err().find("frames come at"), std::string::npos) << describe();
}

}  // namespace
