// SPDX-License-Identifier: MIT
// virazodi-link's SigMF recording against the emulated receiver, as an
// unprivileged child: the files pass the v1.2.5 schemas and their hashes,
// the data files hold the samples of the frames the capture of the same run
// replays, the counter's gaps are the capture segments and annotations, the
// converter makes the same recording of the capture, and what it refuses.
#include "support/capture_file.h"
#include "support/console.h"
#include "support/link_folder.h"
#include "support/proc.h"
#include "support/stream_oracle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using vz_test::lines_of;

const std::string schemas = VZ_SOURCE_DIR "/../shared/sigmf";
constexpr int run_ms = 30000;

std::map<std::string, std::string> summary_of(const std::string &line) {
  std::map<std::string, std::string> kv;
  static const std::regex pair("([a-z_]+)=([^ ]+)");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), pair); it != std::sregex_iterator(); ++it)
    kv[(*it)[1]] = (*it)[2];
  return kv;
}

long matches(const std::string &text, const char *pattern) {
  const std::regex re(pattern);
  return long(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

bool have_schemas() {
  struct stat st {};
  return stat((schemas + "/sigmf-schema-v1.2.5.json").c_str(), &st) == 0 &&
         stat((schemas + "/collection-schema-v1.2.5.json").c_str(), &st) == 0;
}

// A capture segment or an annotation as the meta file gives it.
struct segment {
  long long sample_start = -1, global_index = -1, lost = -1;
  bool operator==(const segment &o) const {
    return sample_start == o.sample_start && global_index == o.global_index && lost == o.lost;
  }
};
std::ostream &operator<<(std::ostream &os, const segment &s) {
  return os << "{" << s.sample_start << ", " << s.global_index << ", lost " << s.lost << "}";
}

std::vector<segment> captures_of(const std::string &meta) {
  std::vector<segment> out;
  static const std::regex capture(R"(\{"core:sample_start": ([0-9]+), "core:global_index": ([0-9]+))");
  for (const std::string &line : lines_of(meta)) {
    std::smatch m;
    if (std::regex_search(line, m, capture)) out.push_back({std::stoll(m[1]), std::stoll(m[2]), -1});
  }
  return out;
}
std::vector<segment> annotations_of(const std::string &meta) {
  std::vector<segment> out;
  static const std::regex note(
      R"(\{"core:sample_start": ([0-9]+), "core:sample_count": 1, .*"core:comment": "(?:count not known: at least [0-9]+ frames missing \([^)]*\), )?([0-9]+) frames? lost on the link \(a jump of the receiver's frame counter\))");
  for (const std::string &line : lines_of(meta)) {
    std::smatch m;
    if (std::regex_search(line, m, note)) out.push_back({std::stoll(m[1]), -1, std::stoll(m[2])});
  }
  return out;
}

// What the frames of a capture make of a recording: each channel's samples
// as ci16_le, real then imaginary, and the segments, worked out from the
// frames the oracle finds and their counters.
struct expected_recording {
  std::string data[4];
  std::vector<segment> captures, annotations;
  long long frames = 0;
};
expected_recording expect_from(const vz_test::capture_file &c) {
  expected_recording e;
  vz_test::stream_oracle o;
  long long number = -1;
  uint32_t last = 0;
  o.on_frame = [&](const std::vector<uint16_t> &w) {
    const uint32_t counter = w[0] & 0xFFF;
    const long long d = number < 0 ? 1 : (counter - last) & 0xFFF;
    const long long lost = d > 1 ? d - 1 : 0;
    number = number < 0 ? 0 : number + 1 + lost;
    last = counter;
    if (e.frames == 0 || lost > 0) {
      e.captures.push_back({e.frames * 512, number * 512, -1});
      if (e.frames > 0) e.annotations.push_back({e.frames * 512, -1, lost});
    }
    ASSERT_GE(w.size(), 4099u);
    for (int ch = 0; ch < 4; ch++)
      for (int k = 0; k < 512; k++) {
        const uint16_t im = w[size_t(3 + 8 * k + 2 * ch)], re = w[size_t(4 + 8 * k + 2 * ch)];
        const char s[4] = {char(re & 0xFF), char(re >> 8), char(im & 0xFF), char(im >> 8)};
        e.data[ch].append(s, 4);
      }
    e.frames++;
  };
  for (const auto &r : c.records) o.transfer(r.data(), int(r.size()));
  return e;
}

class Sigmf : public vz_test::LinkFolderTest {
 protected:
  std::string path(const std::string &name) const { return dir.path() + "/" + name; }

  // The emulator at a quarter of its default rate, configured: a busy test
  // machine must not starve the stream.
  int run(const std::vector<std::string> &args, const std::string &faults = "",
          const std::vector<std::string> &more_env = {}) {
    vz_test::ProcOptions o;
    o.program = binary();
    o.args = args;
    o.cwd = dir.path();
    o.env = {"RXEMU_LOG=" + log_path(), "RXEMU_FAULTS=" + faults, "RXEMU_SAMPLE_RATE=250000",
             "RXEMU_CONFIGURED=1", "DISPLAY="};
    o.env.insert(o.env.end(), more_env.begin(), more_env.end());
    proc = std::make_unique<vz_test::Process>(o);
    EXPECT_TRUE(proc->started()) << proc->error();
    return proc->wait_exit(run_ms);
  }
  std::string describe() const { return describe_tail(3000); }
  std::vector<std::string> files(const std::string &base) const {
    std::vector<std::string> f = {base + ".sigmf-collection"};
    for (int k = 1; k <= 4; k++) f.push_back(base + "-ch" + std::to_string(k) + ".sigmf-meta");
    return f;
  }
  // Schemas and hashes, through Debian's python3-jsonschema.
  void validate(const std::string &base) {
    if (!have_schemas()) {
      std::cout << "[ SKIPPED  ] the SigMF schemas are not at " << schemas
                << ": the files are not validated\n";
      return;
    }
    vz_test::ProcOptions o;
    o.program = "/usr/bin/python3";
    o.args = {VZ_SOURCE_DIR "/tests/app/sigmf_check.py", schemas};
    for (const std::string &f : files(base)) o.args.push_back(f);
    o.line_buffered = false;
    vz_test::Process p(o);
    ASSERT_TRUE(p.started()) << p.error();
    EXPECT_EQ(p.wait_exit(60000), 0) << p.out() << p.err();
  }
};

// At the end of a test whose files could not be validated.
#define SKIP_WITHOUT_SCHEMAS()                                       \
  do {                                                               \
    if (!have_schemas())                                             \
      GTEST_SKIP() << "the SigMF schemas are not at " << schemas     \
                   << ": the files were not validated against them"; \
  } while (0)

// One run with -w, --sigmf and -f through a burst of time-outs in which the
// receiver loses frames whole: the recording holds the samples of the frames
// the capture replays, every gap is a segment with its annotation, and the
// converter makes the same recording of the capture.
TEST_F(Sigmf, RecordsTheCapturedFramesWithTheirGaps) {
  if (!have_schemas())
    std::cout << "[ SKIPPED  ] no SigMF schemas at " << schemas << "; validation is left out\n";
  const std::string base = path("rec");
  const int status =
      run({"-n", "-t", "3", "-f", "10000003", "-w", path("run.vzc"), "--sigmf", base}, "timeouts=1:0.4");
  std::map<std::string, std::string> kv = summary_of(last_line());
  ASSERT_EQ(status, 3) << describe();
  EXPECT_EQ(kv["unwritten"], "0") << describe();
  validate(base);

  // The tuning command went out once, for 10 000 003 Hz: word 2621440, which
  // is 10 MHz (the word's step is 64 MHz / 2^24, 3.81 Hz).
  const std::vector<std::string> tunes = vz_test::events_of(vz_test::read_file(log_path()), "tune");
  ASSERT_EQ(tunes.size(), 1u);
  EXPECT_EQ(vz_test::number(tunes[0], "word"), 2621440);

  const vz_test::capture_file c = vz_test::parse_capture(vz_test::read_file(path("run.vzc")));
  ASSERT_TRUE(c.ok);
  const expected_recording e = expect_from(c);
  ASSERT_GT(e.frames, 1000);
  EXPECT_EQ(std::to_string(e.frames), kv["frames"]);
  for (int k = 1; k <= 4; k++) {
    SCOPED_TRACE("channel " + std::to_string(k));
    const std::string data = vz_test::read_file(base + "-ch" + std::to_string(k) + ".sigmf-data");
    ASSERT_EQ(data.size(), e.data[k - 1].size());
    EXPECT_TRUE(data == e.data[k - 1]) << "the samples differ";
    const std::string meta = vz_test::read_file(base + "-ch" + std::to_string(k) + ".sigmf-meta");
    EXPECT_EQ(captures_of(meta), e.captures);
    EXPECT_EQ(annotations_of(meta), e.annotations);
    EXPECT_NE(meta.find("\"core:datatype\": \"ci16_le\""), std::string::npos);
    EXPECT_NE(meta.find("\"core:sample_rate\": 1000000"), std::string::npos) << "the default --rate";
    // Every segment at the frequency the word gives, not the one asked; the
    // time on the first.
    EXPECT_EQ(matches(meta, "\"core:frequency\": 10000000[,}]"), long(e.captures.size()));
    EXPECT_EQ(
        matches(meta,
                "\"core:datetime\": \"20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z\""),
        1);
  }
  // The gaps are the runs the receiver lost, as the emulator logged them
  // (a busy host may add runs of its own; the last may end after the last
  // frame the link took, and no counter reveals it).
  const std::vector<std::string> drops = vz_test::events_of(vz_test::read_file(log_path()), "drop");
  ASSERT_FALSE(vz_test::lost_from_log(drops).empty()) << "the burst lost no frame";
  std::vector<long> noted;
  for (const segment &a : e.annotations) noted.push_back(long(a.lost));
  EXPECT_TRUE(vz_test::lost_as_logged(noted, drops));

  // The converter, into a folder of its own under the same name.
  ASSERT_EQ(mkdir(path("conv").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("conv").c_str(), 0777), 0);
  const std::string again = path("conv/rec");
  EXPECT_EQ(run({"--convert", path("run.vzc"), "--sigmf", again, "-f", "10000003"}), 3) << describe();
  EXPECT_EQ(summary_of(last_line())["frames"], kv["frames"]) << describe();
  EXPECT_EQ(summary_of(last_line())["unwritten"], "0") << describe();
  validate(again);
  auto without_time = [](const std::string &s) {
    return std::regex_replace(s, std::regex(", \"core:datetime\": \"[^\"]*\""), "");
  };
  // A capture holds no clock: each gap is what the counter shows, and its
  // annotation says that its count is not known; the rest is the same.
  auto as_counted = [](const std::string &s) {
    std::string t = std::regex_replace(s, std::regex("count not known, ([0-9]+)\\+ lost"), "$1 lost");
    t = std::regex_replace(t, std::regex("count not known: at least [0-9]+ frames missing \\([^)]*\\), "),
                           "");
    return std::regex_replace(t, std::regex("\\(at least "), "(");
  };
  for (int k = 1; k <= 4; k++) {
    SCOPED_TRACE("channel " + std::to_string(k));
    const std::string name = "-ch" + std::to_string(k);
    EXPECT_TRUE(vz_test::read_file(base + name + ".sigmf-data") ==
                vz_test::read_file(again + name + ".sigmf-data"));
    const std::string converted = without_time(vz_test::read_file(again + name + ".sigmf-meta"));
    EXPECT_EQ(matches(converted, "count not known"), 2 * long(e.annotations.size())) << converted;
    EXPECT_EQ(without_time(vz_test::read_file(base + name + ".sigmf-meta")), as_counted(converted));
  }
  auto without_hashes = [](const std::string &s) {
    return std::regex_replace(s, std::regex("[0-9a-f]{128}"), "H");
  };
  EXPECT_EQ(without_hashes(vz_test::read_file(base + ".sigmf-collection")),
            without_hashes(vz_test::read_file(again + ".sigmf-collection")));
  SKIP_WITHOUT_SCHEMAS();
}

// The disk fills under one channel's data file: the run ends, as an
// incomplete recording, every meta file is whole and states what reached its
// data file (the other channels get what was in the ring), and the summary
// counts the rest.
TEST_F(Sigmf, AFullDiskLeavesWholeMetaFiles) {
  const std::string base = path("full");
  ASSERT_EQ(symlink("/dev/full", (base + "-ch2.sigmf-data").c_str()), 0);
  const int status = run({"-n", "-t", "1.5", "--sigmf", base, "--rate", "250000"});
  std::map<std::string, std::string> kv = summary_of(last_line());
  EXPECT_EQ(status, 4) << describe();
  ASSERT_FALSE(kv["frames"].empty()) << describe();
  const long long frames = std::stoll(kv["frames"]);
  EXPECT_GT(frames, 0);
  EXPECT_NE(proc->out().find("SigMF recording failed: the run ends"), std::string::npos) << describe();
  EXPECT_LT(std::stod(kv["seconds"]), 1.5) << "the run went on";
  EXPECT_EQ(kv["unwritten"], std::to_string(frames * 2048)) << "channel 2's samples" << describe();
  EXPECT_NE(proc->err().find("No space left on device"), std::string::npos) << describe();
  validate(base);
  for (int k = 1; k <= 4; k++) {
    SCOPED_TRACE("channel " + std::to_string(k));
    const std::string meta = vz_test::read_file(base + "-ch" + std::to_string(k) + ".sigmf-meta");
    EXPECT_NE(meta.find("\"core:sample_rate\": 250000,"), std::string::npos) << meta;
    if (k == 2) {
      // Nothing reached it: the hash of nothing.
      EXPECT_NE(
          meta.find("cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2"
                    "877eec2f63b931bd47417a81a538327af927da3e"),
          std::string::npos);
    } else {
      struct stat st {};
      ASSERT_EQ(stat((base + "-ch" + std::to_string(k) + ".sigmf-data").c_str(), &st), 0);
      EXPECT_EQ(st.st_size, frames * 2048);
    }
  }
  SKIP_WITHOUT_SCHEMAS();
}

// A file that cannot grow (the file size limit, 8193 blocks of 512 bytes,
// above the room the meta files set aside, stands in for a full disk that
// fills inside a frame): each data file is
// cut back to its last whole frame, and its meta file's hash is that of
// what it holds.
// Live, one writer thread writes the four files; converting, four threads
// write one each: either way every file ends on its last whole frame.
TEST_F(Sigmf, AFileThatCannotGrowEndsOnAWholeFrame) {
  // A capture that holds more of every channel than a file may take (lost
  // frames on a busy machine do not matter here).
  run({"-n", "-t", "6", "-w", path("whole.vzc")});
  struct stat capture {};
  ASSERT_EQ(stat(path("whole.vzc").c_str(), &capture), 0) << describe();
  ASSERT_GT(capture.st_size, 4 * 8193LL * 512 * 4100 / 4096) << describe();
  const struct {
    const char *name;
    std::vector<std::string> args;
  } ways[] = {
      {"live", {"-n", "-t", "20", "--sigmf", path("capped")}},
      {"converting", {"--convert", path("whole.vzc"), "--sigmf", path("capped-converted")}},
  };
  for (const auto &way : ways) {
    SCOPED_TRACE(way.name);
    const std::string base = way.args.back();
    vz_test::ProcOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "ulimit -f 8193 && trap '' XFSZ && exec \"$0\" \"$@\"", binary()};
    o.args.insert(o.args.end(), way.args.begin(), way.args.end());
    o.cwd = dir.path();
    o.env = {"RXEMU_CONFIGURED=1", "DISPLAY="};
    proc = std::make_unique<vz_test::Process>(o);
    ASSERT_TRUE(proc->started()) << proc->error();
    EXPECT_EQ(proc->wait_exit(run_ms), 4) << describe();
    if (way.args[0] == "-n") {
      EXPECT_LT(std::stod(summary_of(last_line())["seconds"]), 20)
          << "the run ends when the files cannot grow";
    }
    EXPECT_NE(proc->err().find("File too large"), std::string::npos) << describe();
    const long long whole = 8193 * 512 / 2048 * 2048;
    for (int k = 1; k <= 4; k++) {
      SCOPED_TRACE("channel " + std::to_string(k));
      struct stat st {};
      ASSERT_EQ(stat((base + "-ch" + std::to_string(k) + ".sigmf-data").c_str(), &st), 0);
      EXPECT_EQ(st.st_size, whole) << "cut back to the last whole frame under the limit";
    }
    validate(base);
  }
  SKIP_WITHOUT_SCHEMAS();
}

// A converted recording is dated by its first sample: a capture of version 1
// holds no time, and the converter counts back from the file's modification
// time, the end of the stream, by the frames the capture's counter spans at
// --rate; one of version 2 holds its start time.
TEST_F(Sigmf, AConvertedRecordingIsDatedByItsFirstSample) {
  const int live = run({"-n", "-t", "1", "-w", path("live.vzc")});
  ASSERT_TRUE(live == 0 || live == 3) << describe();
  const std::string data = vz_test::read_file(path("live.vzc"));
  const vz_test::capture_file live_capture = vz_test::parse_capture(data);
  ASSERT_TRUE(live_capture.ok);
  // The records up to the one that completes a frame near the end, and one
  // more: the stream then ends inside the next frame, right after that
  // frame's sync pair at the latest, so that every reader takes the same
  // last frame (one that the stream's end cut off exactly would be a
  // matter of convention).
  vz_test::capture_file c = live_capture;
  {
    vz_test::stream_oracle all;
    for (const auto &r : live_capture.records) all.transfer(r.data(), int(r.size()));
    ASSERT_GT(all.counters.size(), 100u);
    const size_t wanted = all.counters.size() - 10;
    vz_test::stream_oracle upto;
    size_t n = 0;
    while (n < live_capture.records.size() && upto.counters.size() < wanted) {
      upto.transfer(live_capture.records[n].data(), int(live_capture.records[n].size()));
      n++;
    }
    ASSERT_LT(n, live_capture.records.size());
    c.records.resize(n + 1);
  }
  const expected_recording e = expect_from(c);
  ASSERT_FALSE(e.captures.empty());
  // Frames from the first to the last, those lost between them too.
  const long long spanned =
      e.captures.back().global_index / 512 + e.frames - e.captures.back().sample_start / 512;
  const time_t end = 1767225600;                     // 2026-01-01T00:00:00Z, the file's modification time
  const long long start_ns = 1767225600123456000LL;  // 2026-01-01T00:00:00.123456Z
  auto datetime = [](long long us) {
    const time_t whole = time_t(us / 1000000);
    tm utc{};
    gmtime_r(&whole, &utc);
    char text[64];
    snprintf(text, sizeof text, "\"core:datetime\": \"%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ\"",
             utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
             us % 1000000);
    return std::string(text);
  };
  // Version 1: counted back from the end by the frames the counter spans
  // (512 us each at --rate 1000000). Version 2: the start time it holds, the
  // first frame written being the stream's first.
  std::string v2_head("\x02\x00\x18\x00", 4);
  v2_head += std::string(4, '\0');
  for (int i = 0; i < 8; i++) v2_head += char((start_ns >> (8 * i)) & 0xFF);
  const struct {
    const char *name;
    std::string head;  // after the magic
    std::string expected;
  } versions[] = {
      {"v1", std::string("\x01\x00\x10\x00", 4) + std::string(4, '\0'),
       datetime(end * 1000000LL - spanned * 512)},
      {"v2", v2_head, datetime(start_ns / 1000)},
  };
  for (const auto &v : versions) {
    SCOPED_TRACE(v.name);
    std::string bytes = "VZCAPTUR" + v.head;
    for (const auto &r : c.records) {
      bytes += char(r.size() & 0xFF), bytes += char(r.size() >> 8);
      bytes.append(r.begin(), r.end());
    }
    const std::string file = path(std::string(v.name) + ".vzc");
    {
      std::ofstream f(file, std::ios::binary);
      f << bytes;
    }
    const timespec times[2] = {{end, 0}, {end, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const std::string base = path(std::string("dated-") + v.name);
    const int status = run({"--convert", file, "--sigmf", base, "--rate", "1000000"});
    ASSERT_TRUE(status == 0 || status == 3) << describe();
    for (int k = 1; k <= 4; k++) {
      const std::string meta = vz_test::read_file(base + "-ch" + std::to_string(k) + ".sigmf-meta");
      EXPECT_NE(meta.find(v.expected), std::string::npos) << v.expected << "\n" << meta;
    }
  }
}

// A disk far slower than the stream: channel 1's data file is a pipe that the
// test reads slowly while the emulator streams unpaced. The USB path never
// waits: frames the ring cannot take are left out, each run of them is a
// segment whose global index jumps by exactly what its annotation says, the
// other channels hold the same frames, and the summary counts the rest.
TEST_F(Sigmf, FramesTheDiskCannotTakeAreGapsOfTheirOwn) {
  const std::string base = path("slow");
  const std::string pipe = base + "-ch1.sigmf-data";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
  ASSERT_EQ(chmod(pipe.c_str(), 0666), 0);
  const int fd = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::string taken;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // About 6 MB/s, a hundredth of what the unpaced stream brings.
    char chunk[65536];
    bool opened = false;
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n > 0) {
        taken.append(chunk, size_t(n));
        opened = true;
      }
      if (n == 0 && (opened || done)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const int status = run({"-n", "-t", "1", "--sigmf", base}, "", {"RXEMU_UNPACED=1"});
  done = true;
  reader.join();
  close(fd);
  std::map<std::string, std::string> kv = summary_of(last_line());
  EXPECT_EQ(status, 4) << describe();
  ASSERT_FALSE(kv["frames"].empty()) << describe();
  const long long frames = std::stoll(kv["frames"]);
  EXPECT_EQ(kv["lost"], "0") << describe();

  // Every channel holds the same frames; what the pipe took is channel 1's.
  struct stat st {};
  ASSERT_EQ(stat((base + "-ch2.sigmf-data").c_str(), &st), 0);
  const long long kept = st.st_size / 2048;
  EXPECT_EQ(st.st_size % 2048, 0);
  EXPECT_EQ(static_cast<long long>(taken.size()), kept * 2048);
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, frames) << "the pipe took every frame: no gap to look at";
  EXPECT_EQ(kv["unwritten"], std::to_string((frames - kept) * 8192)) << describe();

  // The segments: each jumps by the frames its annotation says were not
  // written, and they add up to what the files hold.
  const std::string meta = vz_test::read_file(base + "-ch1.sigmf-meta");
  const std::vector<segment> captures = captures_of(meta);
  EXPECT_EQ(captures, captures_of(vz_test::read_file(base + "-ch4.sigmf-meta")));
  std::vector<long long> skipped;
  static const std::regex note(
      R"("core:comment": "([0-9]+) frames? not written \(the disk did not keep up\))");
  for (const std::string &line : lines_of(meta)) {
    std::smatch m;
    if (std::regex_search(line, m, note)) skipped.push_back(std::stoll(m[1]));
  }
  ASSERT_GE(captures.size(), 2u) << meta.substr(0, 3000);
  ASSERT_EQ(skipped.size(), captures.size() - 1);
  long long missing = 0;
  for (size_t i = 1; i < captures.size(); i++) {
    missing += skipped[i - 1];
    EXPECT_EQ(captures[i].global_index - captures[i].sample_start, missing * 512) << "segment " << i;
  }
  EXPECT_LE(kept + missing, frames);

  // The pipe's bytes in a plain file, so that the checks see channel 1's hash.
  ASSERT_EQ(unlink(pipe.c_str()), 0);
  FILE *f = fopen(pipe.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(taken.data(), 1, taken.size(), f);
  fclose(f);
  validate(base);
  SKIP_WITHOUT_SCHEMAS();
}

// A disk that is slow to make the files (channel 1's data file is a pipe
// whose reader comes half a second late, so opening it waits that long) and
// a pool deep enough for a busy machine: the files are ready before the
// receiver streams, so the stream loses nothing to them.
TEST_F(Sigmf, MakingTheFilesCostsTheStreamNothing) {
  const std::string base = path("late");
  const std::string pipe = base + "-ch1.sigmf-data";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
  ASSERT_EQ(chmod(pipe.c_str(), 0666), 0);
  std::string taken;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int fd = open(pipe.c_str(), O_RDONLY);
    if (fd < 0) return;
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) taken.append(chunk, size_t(n));
    close(fd);
  });
  const int status =
      run({"-n", "-t", "1", "-p", "64", "-s", "65536", "--sigmf", base, "-w", path("late.vzc")});
  reader.join();
  std::map<std::string, std::string> kv = summary_of(last_line());
  // A busy host may lose frames of its own (status 3), a few at a time; what
  // making the files must not cost is the one long run of them that the half
  // second of the late reader would be (244 frames at 250 kS/s; the pool
  // holds a second of them once it is in flight).
  EXPECT_TRUE(status == 0 || status == 3) << describe();
  const std::vector<long> runs =
      vz_test::lost_from_log(vz_test::events_of(vz_test::read_file(log_path()), "drop"));
  const long longest = runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end());
  const long half_second = 250000 / 512 / 2;
  EXPECT_LT(longest, half_second / 2) << "a run of frames lost while the files were made" << describe();
  ASSERT_FALSE(kv["frames"].empty()) << describe();
  struct stat st {};
  ASSERT_EQ(stat((base + "-ch2.sigmf-data").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(static_cast<long long>(taken.size()), st.st_size);
}

// With --array the recording says it is one array: every meta file carries
// the spatial extension with the number of elements and its channel's
// index, the collection the antennas' places (x towards 90 degrees, y
// towards 0, metres); and the files still validate.
TEST_F(Sigmf, AnArrayCarriesTheSpatialExtension) {
  const std::string base = path("array");
  const int status = run({"-n", "-t", "1", "-f", "10000000", "--sigmf", base, "--array", "circle:2:90"});
  ASSERT_TRUE(status == 0 || status == 3) << describe();
  const std::string extension =
      "\"core:extensions\": [{\"name\": \"spatial\", \"version\": \"1.0.0\", \"optional\": true}]";
  const std::string collection = vz_test::read_file(base + ".sigmf-collection");
  EXPECT_NE(collection.find(extension), std::string::npos) << collection;
  EXPECT_NE(collection.find("\"spatial:num_elements\": 4,"), std::string::npos) << collection;
  // Antenna 1 at 90 degrees: (2, 0); then 180, 270 and 0 degrees.
  EXPECT_NE(collection.find("\"spatial:element_geometry\": [{\"point\": [2, 0, 0]}, {\"point\": [0, -2, 0]}, "
                            "{\"point\": [-2, 0, 0]}, {\"point\": [0, 2, 0]}]"),
            std::string::npos)
      << collection;
  for (int k = 1; k <= 4; k++) {
    const std::string meta = vz_test::read_file(base + "-ch" + std::to_string(k) + ".sigmf-meta");
    EXPECT_NE(meta.find(extension), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"spatial:num_elements\": 4,\n    \"spatial:channel_index\": " +
                        std::to_string(k - 1) + ",\n"),
              std::string::npos)
        << meta;
  }
  validate(base);
  // Without --array, none of it.
  const std::string plain = path("plain");
  ASSERT_TRUE(run({"-n", "-t", "0.5", "--sigmf", plain}) <= 3) << describe();
  EXPECT_EQ(vz_test::read_file(plain + ".sigmf-collection").find("spatial"), std::string::npos);
  EXPECT_EQ(vz_test::read_file(plain + "-ch1.sigmf-meta").find("spatial"), std::string::npos);
  SKIP_WITHOUT_SCHEMAS();
}

// A run that stops before its stream (no receiver on the bus) makes no file,
// and leaves the files of an earlier recording and capture as they were,
// also when it was told to replace them.
TEST_F(Sigmf, ARunWithoutAStreamLeavesEveryFileAsItWas) {
  const std::string base = path("none");
  std::vector<std::string> earlier = files(base);
  for (int k = 1; k <= 4; k++) earlier.push_back(base + "-ch" + std::to_string(k) + ".sigmf-data");
  earlier.push_back(path("none.vzc"));
  EXPECT_EQ(run({"-n", "--sigmf", base, "-w", path("none.vzc")}, "nobridge"), 1) << describe();
  for (const std::string &f : earlier) EXPECT_NE(access(f.c_str(), F_OK), 0) << f << " was made";
  for (const std::string &f : earlier) {
    std::ofstream out(f, std::ios::binary);
    out << "earlier " << f;
  }
  EXPECT_EQ(run({"--replace", "--sigmf", base, "-w", path("none.vzc")}, "nobridge"), 1) << describe();
  for (const std::string &f : earlier) EXPECT_EQ(vz_test::read_file(f), "earlier " + f);
  for (int k = 1; k <= 4; k++) {
    const std::string spare = path(".none-ch" + std::to_string(k) + ".sigmf-meta.next");
    EXPECT_NE(access(spare.c_str(), F_OK), 0) << spare;
  }
  // Nor the files made for the stream under hidden names.
  for (const std::string &f : earlier) {
    const size_t slash = f.rfind('/');
    const std::string staged = f.substr(0, slash + 1) + "." + f.substr(slash + 1) + ".new";
    EXPECT_NE(access(staged.c_str(), F_OK), 0) << staged;
  }
}

// What it refuses, with one line on standard error and status 2, before the
// bus is touched and before any file is made.
TEST_F(Sigmf, RefusesWithOneLine) {
  ASSERT_EQ(mkdir(path("closed").c_str(), 0555), 0);
  ASSERT_EQ(chmod(path("closed").c_str(), 0555), 0);
  {
    FILE *f = fopen(path("not.vzc").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not a capture at all\n", f);
    fclose(f);
    FILE *g = fopen(path("empty.vzc").c_str(), "w");
    ASSERT_NE(g, nullptr);
    fclose(g);
    FILE *h = fopen(path("old-ch3.sigmf-meta").c_str(), "w");
    ASSERT_NE(h, nullptr);
    fputs("an earlier recording\n", h);
    fclose(h);
    FILE *x = fopen(path("X-ch1.sigmf-data").c_str(), "w");
    ASSERT_NE(x, nullptr);
    fclose(x);
  }
  const struct {
    const char *name;
    std::vector<std::string> args;
    const char *line;  // a regex for the one line
    const char *base;  // files that must not appear
  } cases[] = {
      {"a folder that is not there",
       {"--sigmf", path("nowhere/rec")},
       "nowhere/rec-ch1.sigmf-data: No such file",
       ""},
      {"a folder that cannot be written",
       {"--sigmf", path("closed/rec")},
       "closed/rec-ch1.sigmf-data: Permission denied",
       ""},
      {"-f above 32 MHz",
       {"-f", "32000001", "--sigmf", path("r1")},
       "^virazodi-link: -f needs a frequency from 0 to 32000000 Hz, not '32000001'",
       "r1"},
      {"-f below 0", {"-f", "-5"}, "-f needs a frequency", ""},
      {"--rate of 0", {"--rate", "0", "--sigmf", path("r2")}, "--rate needs a sample rate", "r2"},
      {"--convert of a file that is not a capture",
       {"--convert", path("not.vzc"), "--sigmf", path("r3")},
       "^virazodi-link: .*not.vzc: not a capture file \\(it does not begin with VZCAPTUR\\)$",
       "r3"},
      {"--convert of an empty file",
       {"--convert", path("empty.vzc"), "--sigmf", path("r4")},
       "empty.vzc: an empty file$",
       "r4"},
      {"--convert of a file that is not there",
       {"--convert", path("none.vzc"), "--sigmf", path("r5")},
       "none.vzc: No such file",
       "r5"},
      {"--convert without --sigmf", {"--convert", path("not.vzc")}, "--convert needs --sigmf BASE", ""},
      {"a name that is not UTF-8",
       {"-n", "--sigmf",
        path("r\xE9"
             "c")},
       "^virazodi-link: --sigmf: the name is not valid UTF-8",
       ""},
      {"an earlier recording",
       {"-n", "--sigmf", path("old")},
       "^virazodi-link: .*old-ch3.sigmf-meta exists: an earlier recording is replaced only with --replace$",
       ""},
      {"the capture onto the bitstream",
       {"-w", path("tebo_4c.bin")},
       "^virazodi-link: .*tebo_4c.bin is tebo_4c.bin, which the run reads",
       ""},
      {"the recording onto the capture it converts",
       {"--replace", "--convert", path("X-ch1.sigmf-data"), "--sigmf", path("X")},
       "X-ch1.sigmf-data is .*X-ch1.sigmf-data, which the run reads",
       ""},
      {"the capture onto a file of the recording",
       {"-n", "--replace", "-w", path("Y-ch2.sigmf-data"), "--sigmf", path("Y")},
       "Y-ch2.sigmf-data and .*Y-ch2.sigmf-data are the same file",
       "Y"},
      // A folder is no base name: no hidden .-ch1... files, none beside it.
      {"the folder it runs in",
       {"--sigmf", "."},
       "^virazodi-link: --sigmf needs a base name for the files, not the folder '\\.'; see",
       "."},
      {"a folder that is there", {"--sigmf", path("closed")}, "not the folder '.*closed'", "closed"},
      {"a folder's parent", {"--sigmf", path("closed/..")}, "not the folder '.*closed/\\.\\.'", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(log_path().c_str());
    EXPECT_EQ(run(c.args), 2) << describe();
    const std::vector<std::string> err = lines_of(proc->err());
    ASSERT_EQ(err.size(), 1u) << describe();
    EXPECT_TRUE(std::regex_search(err[0], std::regex(c.line))) << err[0];
    EXPECT_EQ(proc->out(), "");
    // Nothing opened on the bus: the emulator was never started.
    EXPECT_TRUE(vz_test::events_of(vz_test::read_file(log_path()), "open").empty());
    if (*c.base != '\0') {
      struct stat st {};
      EXPECT_NE(stat((path(c.base) + "-ch1.sigmf-data").c_str(), &st), 0) << "a file was made";
      EXPECT_NE(stat((path(c.base) + ".sigmf-collection").c_str(), &st), 0) << "a file was made";
    }
  }
}

}  // namespace
