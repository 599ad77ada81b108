// SPDX-License-Identifier: MIT
// virazodi-link against the emulated receiver, as an unprivileged child:
// its lines, its summary and exit status, the frames it counts lost against
// what the emulator did to the stream, its capture file, and -l.
#include "support/capture_file.h"
#include "support/console.h"
#include "support/link_folder.h"
#include "support/proc.h"
#include "support/stream_oracle.h"

#include "emu/helpers.h"
#include "emu/rxemu.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vz_test;  // the console's and the log's readers

constexpr int run_ms = 60000;  // start-up on a busy machine

// The summary's digest as the manual defines it: 64-bit FNV-1a in four
// lanes, all from the offset basis; for each frame, lane 0 takes the number
// of its words, then its words four at a time as one 64-bit value (the
// first word lowest, a short last group filled with zero words), group j to
// lane j mod 4; the digest folds the four lanes into the basis, lane 0 first.
struct link_digest {
  static constexpr uint64_t basis = 0xcbf29ce484222325ULL, prime = 0x100000001b3ULL;
  uint64_t lane[4] = {basis, basis, basis, basis};
  void frame(const std::vector<uint16_t> &w) {
    lane[0] = (lane[0] ^ w.size()) * prime;
    for (size_t j = 0; 4 * j < w.size(); j++) {
      uint64_t g = 0;
      for (size_t k = 0; k < 4; k++)
        if (4 * j + k < w.size()) g |= uint64_t(w[4 * j + k]) << (16 * k);
      lane[j % 4] = (lane[j % 4] ^ g) * prime;
    }
  }
  std::string hex() const {
    uint64_t d = basis;
    for (uint64_t h : lane) d = (d ^ h) * prime;
    char text[17];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(d));
    return text;
  }
};

// The capture's records that are not led by the bridge's status bytes or are
// longer than a packet.
size_t unled_records(const vz_test::capture_file &c) {
  size_t bad = 0;
  for (const auto &r : c.records)
    bad += r.size() < 2 || r.size() > 512 || r[0] != 0x31 || r[1] != 0x60 ? 1 : 0;
  return bad;
}

class Link : public vz_test::LinkFolderTest {
 protected:
  std::string capture_path() const { return dir.path() + "/run.vzc"; }

  // `env`: more RXEMU_ settings. The rate is a quarter of the default unless
  // set: a test machine busy with other tests must not starve the stream.
  void start(const std::vector<std::string> &args, const std::string &faults,
             const std::vector<std::string> &env = {}, bool line_buffered = true) {
    vz_test::ProcOptions o;
    o.program = binary();
    o.args = args;
    o.cwd = dir.path();
    o.line_buffered = line_buffered;
    o.env = env;
    for (std::string d : {"RXEMU_LOG=" + log_path(), "RXEMU_FAULTS=" + faults,
                          std::string("RXEMU_SAMPLE_RATE=250000"), std::string("DISPLAY=")}) {
      bool given = false;
      for (const std::string &e : env) given = given || e.compare(0, e.find('='), d, 0, d.find('=')) == 0;
      if (!given) o.env.push_back(d);
    }
    proc = std::make_unique<vz_test::Process>(o);
    ASSERT_TRUE(proc->started()) << proc->error();
  }

  // What a capture of every byte the link received holds: the header, and
  // for each packet its 2-byte length and its bytes. Exact once the run has
  // ended by an unplug: every packet the emulator sent has then reached the
  // link (its final stats line).
  long long whole_capture_bytes() const {
    std::vector<std::string> stats = log_events("stats");
    if (stats.empty() || field(stats.back(), "final") != "true") return -1;
    return 24 + std::stoll(field(stats.back(), "bytes")) + 2 * std::stoll(field(stats.back(), "packets"));
  }
  // A FIFO in the test's directory, with its read end open (not blocking)
  // before the child opens it for writing.
  int fifo(const std::string &name) {
    const std::string path = dir.path() + "/" + name;
    EXPECT_EQ(mkfifo(path.c_str(), 0666), 0);
    EXPECT_EQ(chmod(path.c_str(), 0666), 0);  // past the umask, for the unprivileged child
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  // Everything still in a pipe whose writer has gone.
  static std::string drain(int fd) {
    std::string data;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
      if (n > 0) data.append(buf, size_t(n));
      if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return data;
  }

  std::vector<std::string> log_events(const std::string &ev) const {
    return vz_test::events_of(vz_test::read_file(log_path()), ev);
  }
  std::string describe() const { return describe_tail(4000); }

  // The summary is the last line, and agrees with the lines before it: its
  // lost total is the sum of the "lost packets" lines, and the status
  // follows from it.
  std::map<std::string, std::string> check_summary(int status) {
    const int exited = proc->wait_exit(run_ms);
    std::map<std::string, std::string> kv = vz_test::pairs_of(last_line());
    EXPECT_TRUE(std::regex_match(
        last_line(),
        std::regex("seconds=[0-9]+\\.[0-9] frames=[0-9]+ lost=[0-9]+ "
                   "mbps=[0-9]+\\.[0-9]{2} errors=[0-9]+ "
                   "digest=[0-9a-f]{16}( unwritten=[0-9]+ capture=(whole|behind|failed|stalled))?")))
        << describe();
    std::vector<long> lost = lost_lines(proc->out());
    EXPECT_EQ(kv["lost"], std::to_string(std::accumulate(lost.begin(), lost.end(), 0L))) << describe();
    const bool any_lost = kv["lost"] != "0";
    if (status < 0) status = kv.count("capture") > 0 && kv["capture"] != "whole" ? 4 : any_lost ? 3 : 0;
    EXPECT_EQ(exited, status) << describe();
    return kv;
  }
};

// Configured as virazodi configures it, or not at all with -n: the lines, one
// a second, the summary, and the status by what arrived.
TEST_F(Link, StreamsAndSummarises) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;  // -1: 0 or 3 by what was lost
    std::vector<std::string> lines;
    bool frames;
  } cases[] = {
      {"configures, then streams",
       {"-t", "2.5"},
       {},
       -1,
       {"Loading firmware", "Found a FT2232", "Reading file tebo_4c.bin", "Read 131072 bytes (1048576 bits)",
        "Loaded 2097152 bytes", "Sent 2097152 bytes", "Found a FT2232", "Filling USB transfer structures...",
        "Submitting transfers..."},
       true},
      {"already configured",
       {"-n", "--time=2.5"},
       {"RXEMU_CONFIGURED=1"},
       -1,
       {"Found a FT2232", "Filling USB transfer structures...", "Submitting transfers..."},
       true},
      {"-n on a receiver never configured: no frame",
       {"-n", "-t", "2.5"},
       {},
       1,
       {"Submitting transfers...", "No frame arrived: the receiver is not configured or does not stream"},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start(c.args, "", c.env);
    std::map<std::string, std::string> kv = check_summary(c.status);
    EXPECT_TRUE(lines_in_order(proc->out(), c.lines)) << describe();
    const bool configured = proc->out().find("Loading firmware") != std::string::npos;
    EXPECT_EQ(configured, c.args[0] != "-n");
    // One line a second, counting up.
    std::vector<std::string> seconds;
    static const std::regex second(
        "^([0-9]+) s: ([0-9]+) frames, ([0-9]+) lost, [0-9.]+ MB/s, errors: (.*)$");
    for (const std::string &line : lines_of(proc->out()))
      if (std::regex_match(line, second)) seconds.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(seconds, (std::vector<std::string>{"1", "2"})) << describe();
    EXPECT_EQ(std::stod(kv["seconds"]), 2.5) << describe();
    if (c.frames) {
      // 250 kS/s: 488 frames a second, 4 MB/s.
      EXPECT_GT(std::stoll(kv["frames"]), 900) << describe();
      EXPECT_NEAR(std::stod(kv["mbps"]), 4.0, 0.4) << describe();
      EXPECT_EQ(kv["errors"], "0") << describe();
      EXPECT_NE(proc->out().find("errors: none"), std::string::npos) << describe();
    } else {
      // The latency timer answers one transfer every 16 ms with the status
      // bytes alone; the rest of the 256 time out, counted by their kind.
      EXPECT_EQ(kv["frames"], "0") << describe();
      EXPECT_GE(std::stoll(kv["errors"]), 256) << describe();
      EXPECT_TRUE(
          std::regex_search(proc->out(), std::regex("\n2 s: 0 frames, 0 lost, 0.00 MB/s, errors: timeout "
                                                    "[0-9]+\n")))
          << describe();
    }
    // No window, no display code: nothing but the console.
    EXPECT_EQ(proc->err().find("X display"), std::string::npos) << describe();
    EXPECT_TRUE(log_events("tune").empty()) << "virazodi-link tunes nothing";
  }
}

// Each line is out when it is printed, also into a pipe (no stdbuf): a kill
// while streaming finds every line so far already read.
TEST_F(Link, EveryLineIsOutBeforeAKill) {
  start({"-n"}, "", {"RXEMU_CONFIGURED=1"}, false);
  ASSERT_TRUE(proc->wait_output("\n2 s: [^\n]*\n", run_ms)) << describe();
  proc->signal(SIGKILL);
  EXPECT_EQ(proc->wait_exit(run_ms), 128 + SIGKILL) << describe();
  EXPECT_TRUE(lines_in_order(
      proc->out(), {"Found a FT2232", "Filling USB transfer structures...", "Submitting transfers..."}))
      << describe();
}

// The status and the lines where one number makes the difference: one frame
// lost is status 3; each second's MB/s is that second's, not the run's
// average (a burst in which nothing arrives shows 0.00 however much came
// before, and the stream after it its own rate again).
TEST_F(Link, TheStatusAndTheLinesCountExactly) {
  {
    SCOPED_TRACE("one packet lost");
    // Unpaced, the one packet dropped splices the frame it falls in with
    // the start of the next: that frame is left out, and the rest of the
    // next is skipped. Two frames, and nothing else.
    start({"-n", "-t", "0.5"}, "drop@40", {"RXEMU_CONFIGURED=1", "RXEMU_UNPACED=1"});
    std::map<std::string, std::string> kv = check_summary(3);
    EXPECT_EQ(kv["lost"], "2") << describe();
    EXPECT_EQ(lost_lines(proc->out()), std::vector<long>{2}) << describe();
  }
  {
    SCOPED_TRACE("a second without data between seconds with data");
    // Nothing leaves the bridge from 0.5 s to 3.5 s.
    start({"-n", "-t", "5.5"}, "timeouts=0.5:3", {"RXEMU_CONFIGURED=1"});
    check_summary(-1);
    std::map<std::string, double> rate;
    static const std::regex second("^([0-9]+) s: [0-9]+ frames, [0-9]+ lost, ([0-9.]+) MB/s, errors: .*$");
    std::smatch m;
    for (const std::string &line : lines_of(proc->out()))
      if (std::regex_match(line, m, second)) rate[m[1]] = std::stod(m[2]);
    ASSERT_EQ(rate.size(), 5u) << describe();
    EXPECT_GT(rate["1"], 0.5) << describe();
    EXPECT_EQ(rate["2"], 0.0) << describe();
    EXPECT_EQ(rate["3"], 0.0) << describe();
    // 4 MB/s again; the run's average by then would be under 2.
    EXPECT_GT(rate["5"], 2.5) << describe();
  }
}

// Frames the receiver lost whole during a burst of time-outs: the runs in the
// emulator's log, line for line. Dropped and short packets unpaced: the lines
// a plain parser finds in the same stream.
TEST_F(Link, CountsWhatTheEmulatorLost) {
  {
    SCOPED_TRACE("time-out burst");
    start({"-n", "-t", "3.5"}, "timeouts=1:1.5", {"RXEMU_CONFIGURED=1"});
    std::map<std::string, std::string> kv = check_summary(3);
    ASSERT_FALSE(vz_test::lost_from_log(log_events("drop")).empty()) << "the burst lost no frame";
    EXPECT_TRUE(vz_test::lost_as_logged(lost_lines(proc->out()), log_events("drop"))) << describe();
    EXPECT_GE(std::stoll(kv["errors"]), 256) << "every transfer timed out in the burst";
  }
  {
    SCOPED_TRACE("dropped and short packets");
    const std::string faults = "drop/1000,short/1777,short=2@3000,short=300@5000";
    start({"-n", "-t", "1.5"}, faults, {"RXEMU_CONFIGURED=1", "RXEMU_UNPACED=1"});
    check_summary(3);
    std::vector<uint8_t> stream;
    emutest::record_stream(faults, 3000 * rxemu::frame_bytes, &stream, false);
    ASSERT_FALSE(HasFatalFailure());
    vz_test::stream_oracle ref;
    ref.stream(stream);
    std::vector<long> got = lost_lines(proc->out());
    ASSERT_GE(got.size(), ref.whole_lost.size()) << "expected " << show(ref.whole_lost) << describe();
    got.resize(ref.whole_lost.size());
    EXPECT_EQ(got, ref.whole_lost) << describe();
  }
}

// Unplugged while streaming: its stop line, then the summary, status 1; the
// capture written so far is complete.
TEST_F(Link, EndsWhenTheReceiverIsUnplugged) {
  start({"-n", "-w", capture_path()}, "unplug=2", {"RXEMU_CONFIGURED=1"});
  std::map<std::string, std::string> kv = check_summary(1);
  std::vector<std::string> lines = lines_of(proc->out());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Receiver gone: no streaming transfer is left: the program stops")
      << describe();
  EXPECT_GT(std::stoll(kv["errors"]), 0) << describe();
  EXPECT_EQ(kv["unwritten"], "0");
  vz_test::capture_file c = vz_test::parse_capture(vz_test::read_file(capture_path()));
  EXPECT_TRUE(c.ok);
  EXPECT_FALSE(c.truncated);
  EXPECT_GT(c.records.size(), 1000u);
}

// The capture: its header, one record per transfer that brought bytes, each
// led by the bridge's status bytes, and the frames in it are those the link
// counted. To a file, and to standard output with the lines on stderr.
// Frames shorter than 4099 words, after whole ones, end in a last group of
// four words, of none, or of fewer: the digest takes the frame's words only.
TEST_F(Link, WritesTheRawStream) {
  for (bool to_stdout : {false, true}) {
    SCOPED_TRACE(to_stdout ? "-w -" : "-w FILE");
    const std::string faults =
        "drop/1500,shortframes=4084@300,shortframes=4088@400,shortframes=4092@500,shortframes=4096@600,"
        "shortframes=4097@700";
    start({"-n", "-t", "2", "-w", to_stdout ? "-" : capture_path()}, faults, {"RXEMU_CONFIGURED=1"},
          !to_stdout);
    EXPECT_EQ(proc->wait_exit(run_ms), 3) << describe();
    const std::string data = to_stdout ? proc->out() : vz_test::read_file(capture_path());
    const std::string text = to_stdout ? proc->err() : proc->out();
    std::vector<std::string> lines = lines_of(text);
    ASSERT_FALSE(lines.empty());
    std::map<std::string, std::string> kv = vz_test::pairs_of(lines.back());
    EXPECT_EQ(kv["unwritten"], "0") << text;
    EXPECT_TRUE(lines_in_order(text, {"Found a FT2232", "Submitting transfers..."})) << text;

    vz_test::capture_file c = vz_test::parse_capture(data);
    ASSERT_TRUE(c.ok) << data.size() << " bytes";
    EXPECT_EQ(c.version, 2u);
    EXPECT_EQ(c.header_size, 24u);
    EXPECT_EQ(c.sample_rate, 0u) << "the receiver does not tell its rate";
    // The stream's start: when the capture was opened, just before the
    // transfers went out.
    EXPECT_NEAR(double(c.start_ns) * 1e-9, double(time(nullptr)), 120.0);
    EXPECT_FALSE(c.truncated);
    ASSERT_GT(c.records.size(), 1000u);
    const size_t bad = unled_records(c);
    EXPECT_EQ(bad, 0u) << "records not led by the status bytes or longer than a transfer";
    EXPECT_NEAR(double(c.bytes()) / 2.0 / 1e6, std::stod(kv["mbps"]), 0.2);

    vz_test::stream_oracle ref;
    link_digest digest;
    ref.on_frame = [&](const std::vector<uint16_t> &w) { digest.frame(w); };
    ref.stream(c.stream());
    ref.finish();
    EXPECT_EQ(std::to_string(ref.counters.size()), kv["frames"]);
    // Lines for the gaps between whole frames: a frame shorter than 4099
    // words, or one a lost packet spliced, is part of its gap.
    EXPECT_EQ(ref.whole_lost, lost_lines(text)) << show(ref.whole_lost) << "\n" << text;
    EXPECT_EQ(digest.hex(), kv["digest"]) << "the digest of the captured frames";
  }
}

// With a deep pool (-p 64 -s 16384) the link counts the frames and losses of
// the stream as with the default, and writes a record for each packet of a
// transfer: records of at most 512 bytes, each led by the status bytes, that
// replay into any pool.
TEST_F(Link, ADeepPoolCountsAndCapturesAsTheDefaultDoes) {
  start({"-n", "-t", "2", "-p", "64", "-s", "16384", "-w", capture_path()}, "drop/1500",
        {"RXEMU_CONFIGURED=1"});
  EXPECT_EQ(proc->wait_exit(run_ms), 3) << describe();
  std::vector<std::string> lines = lines_of(proc->out());
  ASSERT_FALSE(lines.empty());
  std::map<std::string, std::string> kv = vz_test::pairs_of(lines.back());
  EXPECT_EQ(kv["unwritten"], "0") << describe();
  EXPECT_EQ(kv["errors"], "0") << describe();

  std::vector<std::string> submits = log_events("submit");
  ASSERT_EQ(submits.size(), 64u);
  for (const std::string &line : submits) EXPECT_EQ(field(line, "length"), "16384") << line;

  vz_test::capture_file c = vz_test::parse_capture(vz_test::read_file(capture_path()));
  ASSERT_TRUE(c.ok);
  EXPECT_FALSE(c.truncated);
  ASSERT_GT(c.records.size(), 1000u);
  const size_t bad = unled_records(c);
  EXPECT_EQ(bad, 0u) << "records not led by the status bytes or longer than a packet";
  vz_test::stream_oracle ref;
  ref.stream(c.stream());
  ref.finish();
  EXPECT_EQ(std::to_string(ref.counters.size()), kv["frames"]);
  EXPECT_FALSE(ref.whole_lost.empty()) << "drop/1500 costs frames";
  EXPECT_EQ(ref.whole_lost, lost_lines(proc->out())) << show(ref.whole_lost) << describe();
}

// A reader that stops taking the capture (a pipe left unread for longer than
// the ring lasts) and one that takes nothing more at the end: the stream
// goes on as before, the frames lost are only those the receiver lost (the
// emulator's log), records are left out whole, the file ends after a whole
// record, and what did not reach the reader is counted to the byte. The runs
// end by an unplug, after which the emulator's totals are the link's.
TEST_F(Link, ADiskThatFallsBehindCostsTheStreamNothing) {
  {
    SCOPED_TRACE("a pipe nobody reads for 5 s");
    const int fd = fifo("pipe");
    ASSERT_GE(fd, 0);
    // 16 MB/s for 5 s is more than the 64 MiB ring holds.
    start({"-n", "-w", dir.path() + "/pipe"}, "unplug=6",
          {"RXEMU_CONFIGURED=1", "RXEMU_SAMPLE_RATE=1000000"});
    ASSERT_TRUE(proc->wait_output("\n5 s: ", run_ms)) << describe();
    const std::string data = drain(fd);
    close(fd);
    std::map<std::string, std::string> kv = check_summary(1);
    EXPECT_TRUE(vz_test::lost_as_logged(lost_lines(proc->out()), log_events("drop"))) << describe();
    ASSERT_FALSE(kv["unwritten"].empty());
    const long long unwritten = std::stoll(kv["unwritten"]);
    EXPECT_GT(unwritten, 0);
    EXPECT_EQ(kv["capture"], "behind");
    EXPECT_TRUE(std::regex_search(proc->err(), std::regex("(^|\n)Capture [^\n]*pipe: " + kv["unwritten"] +
                                                          " bytes not written: the disk did not keep up\n")))
        << describe();
    vz_test::capture_file c = vz_test::parse_capture(data);
    ASSERT_TRUE(c.ok);
    EXPECT_FALSE(c.truncated) << "records are left out whole";
    EXPECT_EQ((long long)data.size() + unwritten, whole_capture_bytes()) << describe();
  }
  {
    // The end of the run waits for the ring to empty only while bytes
    // leave it; what the pipe took is read after the run.
    SCOPED_TRACE("a reader that takes nothing at the end");
    const int fd = fifo("stuck");
    ASSERT_GE(fd, 0);
    start({"-n", "-w", dir.path() + "/stuck"}, "unplug=1", {"RXEMU_CONFIGURED=1"});
    std::map<std::string, std::string> kv = check_summary(1);
    const std::string data = drain(fd);
    close(fd);
    EXPECT_TRUE(
        std::regex_search(proc->err(), std::regex("(^|\n)Capture [^\n]*stuck: the writing stopped for 2 s; "
                                                  "the rest is given up\nCapture [^\n]*stuck: [0-9]+ bytes "
                                                  "not written\n")))
        << describe();
    EXPECT_EQ(kv["capture"], "stalled");
    vz_test::capture_file c = vz_test::parse_capture(data);
    ASSERT_TRUE(c.ok);
    EXPECT_FALSE(c.truncated) << "the file ends after a whole record";
    EXPECT_GT(c.records.size(), 0u);
    EXPECT_EQ((long long)data.size() + std::stoll(kv["unwritten"]), whole_capture_bytes()) << describe();
  }
}

// A reader slower than the stream that keeps reading gets every byte, long
// after the stream has ended: the writing is not given up while bytes leave.
TEST_F(Link, AReaderSlowerThanTheStreamGetsEveryByte) {
  const int fd = fifo("slow");
  ASSERT_GE(fd, 0);
  // About 32 MB at 16 MB/s, read at about 4 MB/s: 64 KiB every 16 ms.
  start({"-n", "-w", dir.path() + "/slow"}, "unplug=2", {"RXEMU_CONFIGURED=1", "RXEMU_SAMPLE_RATE=1000000"});
  // The file is open for writing by then: an end of file is the writer's.
  ASSERT_TRUE(proc->wait_output("Submitting transfers\\.\\.\\.\n", run_ms)) << describe();
  std::string data;
  std::vector<char> buf(65536);
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) != 0;) {
    if (n > 0) data.append(buf.data(), size_t(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  close(fd);
  std::map<std::string, std::string> kv = check_summary(1);
  EXPECT_EQ(kv["unwritten"], "0") << describe();
  EXPECT_EQ(kv["capture"], "whole") << describe();
  EXPECT_EQ(proc->err().find("given up"), std::string::npos) << describe();
  vz_test::capture_file c = vz_test::parse_capture(data);
  ASSERT_TRUE(c.ok);
  EXPECT_FALSE(c.truncated);
  EXPECT_GT(data.size(), size_t(20000000)) << "the reader was slower than the stream for long enough";
  EXPECT_EQ((long long)data.size(), whole_capture_bytes()) << describe();
}

// A capture that cannot go on ends the run, with or without -t, and the
// status says the file is not whole even when no frame was lost: a reader
// that goes away, a file that cannot grow (the file size limit stands in for
// a full disk; the file is cut back to its last whole record).
TEST_F(Link, ACaptureThatCannotGoOnEndsTheRun) {
  {
    SCOPED_TRACE("a reader that goes away");
    const int fd = fifo("gone");
    ASSERT_GE(fd, 0);
    start({"-n", "-w", dir.path() + "/gone"}, "", {"RXEMU_CONFIGURED=1"});
    ASSERT_TRUE(proc->wait_output("\n1 s: ", run_ms)) << describe();
    close(fd);
    std::map<std::string, std::string> kv = check_summary(4);
    EXPECT_EQ(kv["capture"], "failed");
    std::vector<std::string> lines = lines_of(proc->out());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Capture failed: the run ends") << describe();
    EXPECT_TRUE(std::regex_search(proc->err(), std::regex("(^|\n)Capture [^\n]*gone: Broken pipe\n"
                                                          "Capture [^\n]*gone: [0-9]+ bytes not written\n")))
        << describe();
    EXPECT_TRUE(vz_test::lost_as_logged(lost_lines(proc->out()), log_events("drop"))) << describe();
  }
  {
    SCOPED_TRACE("a file that cannot grow");
    vz_test::ProcOptions o;
    o.program = "/bin/sh";
    o.args = {"-c",          "ulimit -f 400 && trap '' XFSZ && exec \"$0\" \"$@\"", binary(), "-n", "-w",
              capture_path()};
    o.cwd = dir.path();
    o.env = {"RXEMU_LOG=" + log_path(), "RXEMU_CONFIGURED=1", "RXEMU_SAMPLE_RATE=250000", "DISPLAY="};
    proc = std::make_unique<vz_test::Process>(o);
    ASSERT_TRUE(proc->started()) << proc->error();
    std::map<std::string, std::string> kv = check_summary(4);
    EXPECT_EQ(kv["capture"], "failed");
    EXPECT_TRUE(std::regex_search(proc->err(), std::regex("(^|\n)Capture [^\n]*run.vzc: File too large\n")))
        << describe();
    const std::string data = vz_test::read_file(capture_path());
    vz_test::capture_file c = vz_test::parse_capture(data);
    ASSERT_TRUE(c.ok);
    EXPECT_FALSE(c.truncated) << "the file ends after a whole record";
    EXPECT_GT(c.records.size(), 100u);
    // POSIX counts ulimit -f in blocks of 512 bytes: the file stops at the
    // limit, and is cut back by less than one record (its length field and
    // at most one transfer).
    const size_t limit = 400 * 512;
    size_t longest = 0;
    for (const auto &r : c.records) longest = std::max(longest, r.size());
    EXPECT_LE(data.size(), limit);
    EXPECT_GT(data.size() + 2 + longest, limit) << "cut back further than the record that did not fit";
  }
}

// A capture file that cannot be written stops the run before anything is
// opened.
TEST_F(Link, RefusesACaptureFileItCannotWrite) {
  struct Case {
    std::string path;
    const char *err;
  } cases[] = {
      {dir.path() + "/no/such/dir/run.vzc", "^Capture file [^\n]*run.vzc: No such file or directory\n"},
      {dir.path(), "^Capture file [^\n]*: Is a directory\n"},
      // Not even the header fits.
      {"/dev/full", "^Capture /dev/full: No space left on device\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    unlink(log_path().c_str());
    start({"-w", c.path}, "");
    EXPECT_EQ(proc->wait_exit(run_ms), 1) << describe();
    EXPECT_TRUE(std::regex_search(proc->err(), std::regex(c.err))) << describe();
    EXPECT_EQ(last_line(), "No capture: the file cannot be written: the program stops") << describe();
    EXPECT_TRUE(log_events("open").empty());
  }
}

// A tuning command of -f that the receiver does not take ends the run
// before the stream: its line, the stop line, status 1, no transfer
// submitted, and the files of -w and --sigmf, made beforehand, removed.
TEST_F(Link, ATuningCommandNotTakenEndsTheRun) {
  const std::string base = dir.path() + "/rec";
  start({"-n", "-t", "1", "-f", "14200000", "-w", capture_path(), "--sigmf", base}, "commandstall",
        {"RXEMU_CONFIGURED=1"});
  EXPECT_EQ(proc->wait_exit(run_ms), 1) << describe();
  std::vector<std::string> err = lines_of(proc->err());
  EXPECT_EQ(
      std::count(err.begin(), err.end(),
                 "Tuning command for 14.200000 MHz not taken: LIBUSB_ERROR_PIPE, 0 of 4 bytes sent; the "
                 "receiver keeps the tuning it had"),
      1)
      << describe();
  EXPECT_EQ(last_line(), "The receiver did not take the tuning command of -f: the program stops")
      << describe();
  EXPECT_TRUE(log_events("tune").empty());
  for (const std::string &line : log_events("submit")) ADD_FAILURE() << line;
  std::vector<std::string> left;
  for (const auto &e : std::filesystem::directory_iterator(dir.path()))
    for (const char *made : {"run", ".run", "rec", ".rec"})
      if (e.path().filename().string().rfind(made, 0) == 0) left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << left.front();
}

// -l: every bridge, what can be read of it without claiming, status 0.
// A receiver that sends nothing: the bridge's latency timer answers a
// transfer every 16 ms with its two status bytes, and each of those
// transfers is a record of 2 bytes in the capture.
TEST_F(Link, CapturesTheStatusBytesOfASilentReceiver) {
  start({"-n", "-t", "1.5", "-w", capture_path()}, "");
  std::map<std::string, std::string> kv = check_summary(1);
  vz_test::capture_file c = vz_test::parse_capture(vz_test::read_file(capture_path()));
  ASSERT_TRUE(c.ok);
  EXPECT_FALSE(c.truncated);
  ASSERT_GE(c.records.size(), 10u) << describe();
  for (const auto &r : c.records) ASSERT_EQ(r, (std::vector<uint8_t>{0x31, 0x60}));
  std::vector<std::string> stats = log_events("stats");
  ASSERT_FALSE(stats.empty());
  // Every one the emulator sent, but those still on their way at the end.
  EXPECT_GE(number(stats.back(), "status_only"), (long long)c.records.size()) << stats.back();
  // One a latency time-out (16 ms) of the emulator's clock, from the first
  // submission to the end: however long a busy host took to stop.
  std::vector<std::string> submits = log_events("submit");
  ASSERT_FALSE(submits.empty());
  const double span = std::stod(field(stats.back(), "t")) - std::stod(field(submits.front(), "t"));
  EXPECT_LE(double(c.records.size()), span / 0.016 + 2) << stats.back();
  EXPECT_EQ(kv["unwritten"], "0");
}

// A pool beyond the kernel's usbfs memory limit: the emulator's kernel takes
// what fits, one line on stderr names how many of how many and the limit,
// and the stream goes on with those.
TEST_F(Link, APoolBeyondTheUsbfsLimitRunsWithWhatTheKernelTook) {
  const std::string limit = vz_test::usbfs_limit_text();
  struct Case {
    std::vector<std::string> args;
    const char *usbfs_mb;  // the emulator's limit
    int submitted, asked;
  } cases[] = {// 65 952 bytes each: the buffers and the kernel's records of every URB
               {{"-p", "1024", "-s", "65536"}, "16", 254, 1024},
               {{"-p", "64", "-s", "32768"}, "1", 31, 64},
               // One transfer refused is said as well: 1 MiB of buffers alone
               // leaves no room for the records of the 16th.
               {{"-p", "16", "-s", "65536"}, "1", 15, 16}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.usbfs_mb);
    std::vector<std::string> args = {"-n", "-t", "1.5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    start(args, "", {"RXEMU_CONFIGURED=1", std::string("RXEMU_USBFS_MB=") + c.usbfs_mb});
    std::map<std::string, std::string> kv = check_summary(-1);
    const std::string line = std::to_string(c.submitted) + " of " + std::to_string(c.asked) +
                             " transfers submitted: the kernel's usbfs memory limit "
                             "(/sys/module/usbcore/parameters/usbfs_memory_mb: " +
                             limit + ") takes no more; the stream goes on with " +
                             std::to_string(c.submitted);
    std::vector<std::string> err = lines_of(proc->err());
    EXPECT_EQ(std::count(err.begin(), err.end(), line), 1) << describe();
    EXPECT_EQ(proc->err().find("transfers submitted"), proc->err().rfind("transfers submitted"))
        << describe();
    EXPECT_GT(std::stoll(kv["frames"]), 100) << describe();
    std::vector<std::string> stats = log_events("stats");
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(number(stats.back(), "refused_memory"), c.asked - c.submitted) << stats.back();
  }
}

TEST_F(Link, ListsTheBridges) {
  const std::string rx = "serial RX000001, manufacturer \"FTDI\", product \"Dual RS232-HS\"";
  const std::string ft = "serial FT000002, manufacturer \"FTDI\", product \"Dual RS232-HS\"";
  const std::string none = "serial (none), manufacturer \"FTDI\", product \"Dual RS232-HS\"";
  struct Case {
    const char *faults;
    std::vector<std::string> lines;  // the whole stdout
  } cases[] = {
      {"nobridge", {"No FT2232 found"}},
      {"", {"bus 001 address 005: " + rx + ", interface 0 free, interface 1 free"}},
      {"otherfirst", {"bus 001 address 005: " + rx + ", interface 0 free, interface 1 free"}},
      {"twobridges",
       {"bus 001 address 005: " + rx + ", interface 0 free, interface 1 free",
        "bus 001 address 006: " + ft + ", interface 0 free, interface 1 free"}},
      {"jtagfirst",
       {"bus 001 address 004: " + ft + ", interface 0 free, interface 1 free",
        "bus 001 address 005: " + rx + ", interface 0 free, interface 1 free"}},
      {"jtagfirst,noserial",
       {"bus 001 address 004: " + none + ", interface 0 free, interface 1 free",
        "bus 001 address 005: " + none + ", interface 0 free, interface 1 free"}},
      {"kdriver=1",
       {"bus 001 address 005: " + rx + ", interface 0 free, interface 1 held by a kernel driver"}},
      {"kdriver=both",
       {"bus 001 address 005: " + rx +
        ", interface 0 held by a kernel driver, interface 1 held by a kernel driver"}},
      {"openrefused",
       {"bus 001 address 005: cannot be opened (Permission denied): serial, strings and drivers unknown"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.faults);
    unlink(log_path().c_str());
    start({"-l"}, c.faults);
    EXPECT_EQ(proc->wait_exit(run_ms), 0) << describe();
    EXPECT_EQ(lines_of(proc->out()), c.lines) << describe();
    EXPECT_EQ(proc->err(), "") << describe();
    // Read, never claimed, configured or detached.
    EXPECT_TRUE(log_events("claim").empty());
    EXPECT_TRUE(log_events("detach").empty());
    EXPECT_TRUE(log_events("control").empty());
  }
}

}  // namespace
