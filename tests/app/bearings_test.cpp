// SPDX-License-Identifier: MIT
// The four channels together through virazodi-link against the emulated
// receiver, as an unprivileged child: --calibrate on the splitter scene,
// the channels 0 degrees and 0 dB apart with --calibration, the bearings of
// the array scene's transmitters with --bearings --array, no bearing where
// two transmitters share a bin, and the one-line refusals. What the program
// must find is read from the emulator's own tables, never from the program.
#include "support/console.h"
#include "support/link_folder.h"
#include "support/proc.h"

#include "emu/fpga_scene.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace vz_test;

constexpr int run_ms = 60000;  // start-up on a busy machine
constexpr double centre_hz = 10e6;
// The band the program shows: +-500 kHz; the receiver's filter passes 45 %.
constexpr double band_hz = 450e3;

std::vector<rxemu::scene_source> table(rxemu::scene_kind kind) {
  rxemu::scene_source s[16];
  const int n = rxemu::scene_sources(kind, s, 16);
  return std::vector<rxemu::scene_source>(s, s + n);
}

double angle_error(double a, double b) { return std::fabs(std::fmod(a - b + 540.0, 360.0) - 180.0); }

// The lines of --bearings: time=... frequency_hz=... as key=value pairs.
std::vector<std::map<std::string, std::string>> signal_lines(const std::string &out) {
  std::vector<std::map<std::string, std::string>> lines;
  for (const std::string &line : lines_of(out))
    if (line.rfind("time=", 0) == 0) lines.push_back(pairs_of(line));
  return lines;
}

int count_lines(const std::string &out, const std::string &line) {
  int n = 0;
  for (const std::string &l : lines_of(out)) n += l == line;
  return n;
}

double value(const std::map<std::string, std::string> &kv, const std::string &key) {
  auto it = kv.find(key);
  return it == kv.end() || it->second == "-" ? NAN : std::stod(it->second);
}

class Bearings : public LinkFolderTest {
 protected:
  std::string cal_path() const { return dir.path() + "/receivers.cal"; }

  int run(const std::vector<std::string> &args, const std::string &scene) {
    ProcOptions o;
    o.program = binary();
    o.args = args;
    o.cwd = dir.path();
    // The rate the program's axis is drawn for: 1953.125 Hz per bin.
    o.env = {"RXEMU_CONFIGURED=1", "RXEMU_SAMPLE_RATE=1000000", "RXEMU_SCENE=" + scene,
             "RXEMU_LOG=" + log_path(), "DISPLAY="};
    proc = std::make_unique<Process>(o);
    EXPECT_TRUE(proc->started()) << proc->error();
    return proc->wait_exit(run_ms);
  }
  // A run that streamed: frames lost on a busy machine (status 3) change
  // nothing of what these tests look at.
  static bool streamed(int status) { return status == 0 || status == 3; }

  // Calibrates on the splitter scene into cal_path().
  void calibrate() {
    ASSERT_TRUE(streamed(run({"-n", "-f", "10000000", "-t", "2", "--calibrate", cal_path()}, "calibration")))
        << describe_tail(3000);
  }

  std::string array_arg() const {
    char text[64];
    snprintf(text, sizeof text, "circle:%g", rxemu::scene_array_radius_m());
    return text;
  }

  void write(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
};

// The calibration file holds what the receivers' offsets are, and applied
// on the same scene the four channels read 0.0 +- 0.5 degrees and
// 0.0 +- 0.1 dB apart.
TEST_F(Bearings, CalibrationOnTheSplitterScene) {
  ASSERT_NO_FATAL_FAILURE(calibrate());
  EXPECT_TRUE(proc->wait_output("Calibration written to ", 0)) << describe_tail(2000);
  const std::string text = read_file(cal_path());
  ASSERT_EQ(text.rfind("virazodi-calibration 1\n", 0), 0u) << text;
  double gain_db[4], phase_deg[4];
  rxemu::scene_receiver_offsets(gain_db, phase_deg);
  const rxemu::scene_source carrier = table(rxemu::scene_kind::calibration).at(0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nfrequency_hz ([0-9.]+)\n"))) << text;
  EXPECT_NEAR(std::stod(m[1]), carrier.hz, 1.0);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\ncoherence ([0-9.]+)\n"))) << text;
  EXPECT_GT(std::stod(m[1]), 0.99);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\ndate [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\n")))
      << text;
  for (int c = 1; c < 4; c++) {
    ASSERT_TRUE(std::regex_search(
        text, m,
        std::regex("\nchannel " + std::to_string(c + 1) + " phase_deg (-?[0-9.]+) gain_db (-?[0-9.]+)\n")))
        << text;
    EXPECT_NEAR(std::stod(m[1]), phase_deg[c] - phase_deg[0], 0.5) << c + 1;
    EXPECT_NEAR(std::stod(m[2]), gain_db[c] - gain_db[0], 0.1) << c + 1;
  }

  ASSERT_TRUE(streamed(
      run({"-n", "-f", "10000000", "-t", "2", "--bearings", "--calibration", cal_path()}, "calibration")))
      << describe_tail(3000);
  const auto lines = signal_lines(proc->out());
  ASSERT_FALSE(lines.empty()) << describe_tail(3000);
  for (const auto &kv : lines) {
    EXPECT_NEAR(value(kv, "frequency_hz"), carrier.hz, 1953.125 / 2) << describe_tail(2000);
    EXPECT_NEAR(value(kv, "level_db"), carrier.level_db, 1.0);
    EXPECT_GT(value(kv, "coherence"), 0.99);
    for (int c = 2; c <= 4; c++) {
      EXPECT_NEAR(value(kv, "phase" + std::to_string(c) + "_deg"), 0.0, 0.5) << c;
      EXPECT_NEAR(value(kv, "ratio" + std::to_string(c) + "_db"), 0.0, 0.1) << c;
    }
    // No array given: no bearing.
    EXPECT_EQ(kv.at("bearing_deg"), "-");
  }
}

// After calibration the bearings of the scene's transmitters near 10 MHz:
// the three strong ones within 2 degrees of the scene's table, the -70 dB
// one within 5 or not reported as clear of the floor, and nothing reported
// where the scene has no transmitter.
TEST_F(Bearings, ArraySceneAfterCalibration) {
  ASSERT_NO_FATAL_FAILURE(calibrate());
  ASSERT_TRUE(streamed(run(
      {"-n", "-f", "10000000", "-t", "3", "--bearings", "--array", array_arg(), "--calibration", cal_path()},
      "tones")))
      << describe_tail(3000);
  EXPECT_EQ(proc->out().find("uncorrected"), std::string::npos);
  const auto lines = signal_lines(proc->out());
  std::vector<rxemu::scene_source> near;
  for (const auto &s : table(rxemu::scene_kind::tones))
    if (std::fabs(s.hz - centre_hz) < band_hz) near.push_back(s);
  ASSERT_EQ(near.size(), 4u);
  // The FM transmitter's bins spread over its deviation.
  constexpr double spread_hz = 12e3;
  for (const auto &s : near) {
    SCOPED_TRACE(std::to_string(s.hz) + " Hz at " + std::to_string(s.bearing_deg) + " degrees");
    int found = 0;
    for (const auto &kv : lines) {
      if (std::fabs(value(kv, "frequency_hz") - s.hz) > spread_hz) continue;
      found++;
      const double bearing = value(kv, "bearing_deg");
      ASSERT_FALSE(std::isnan(bearing)) << describe_tail(3000);
      EXPECT_LE(angle_error(bearing, s.bearing_deg), s.level_db > -60 ? 2.0 : 5.0) << describe_tail(3000);
      EXPECT_GT(value(kv, "beam_deg"), 0.0);
    }
    if (s.level_db > -60) {
      EXPECT_GE(found, 1) << describe_tail(3000);
    }
  }
  for (const auto &kv : lines) {
    bool listed = false;
    for (const auto &s : near) listed = listed || std::fabs(value(kv, "frequency_hz") - s.hz) <= spread_hz;
    EXPECT_TRUE(listed) << kv.at("frequency_hz");
  }
}

// The burst scene's carrier, keyed for one frame some 3 s in: every frame
// is summed, so the second that holds it shows it clear of the floor, with
// its bearing; the seconds before do not.
TEST_F(Bearings, OneFrameBurstGetsItsBearing) {
  ASSERT_NO_FATAL_FAILURE(calibrate());
  ASSERT_TRUE(streamed(run({"-n", "-f", "10000000", "-t", "4.5", "--bearings", "--array", array_arg(),
                            "--calibration", cal_path()},
                           "burst")))
      << describe_tail(3000);
  const rxemu::scene_source burst = table(rxemu::scene_kind::burst).back();
  int seen = 0;
  for (const auto &kv : signal_lines(proc->out())) {
    if (std::fabs(value(kv, "frequency_hz") - burst.hz) > 1953.125) continue;
    seen++;
    // Frame 6000 at 1 MS/s: 3.07 s after the first frame.
    EXPECT_GE(value(kv, "seconds"), 4.0) << describe_tail(3000);
    EXPECT_LE(angle_error(value(kv, "bearing_deg"), burst.bearing_deg), 2.0) << describe_tail(3000);
  }
  EXPECT_EQ(seen, 1) << describe_tail(3000);
}

// Two transmitters in one bin: the bin stands clear of the floor but the
// channels are not coherent there, and no bearing is given.
TEST_F(Bearings, TwoTransmittersInOneBinGiveNoBearing) {
  ASSERT_NO_FATAL_FAILURE(calibrate());
  ASSERT_TRUE(streamed(run(
      {"-n", "-f", "10000000", "-t", "2", "--bearings", "--array", array_arg(), "--calibration", cal_path()},
      "pair")))
      << describe_tail(3000);
  const auto pair = table(rxemu::scene_kind::pair);
  ASSERT_EQ(pair.size(), 2u);
  ASSERT_LT(std::fabs(pair[0].hz - pair[1].hz), 1953.125 / 2);
  const auto lines = signal_lines(proc->out());
  ASSERT_FALSE(lines.empty()) << describe_tail(3000);
  for (const auto &kv : lines) {
    EXPECT_NEAR(value(kv, "frequency_hz"), pair[0].hz, 1953.125);
    EXPECT_LT(value(kv, "coherence"), 0.9) << describe_tail(2000);
    EXPECT_EQ(kv.at("bearing_deg"), "-");
    EXPECT_EQ(kv.at("beam_deg"), "-");
  }
  // Nor is that bin a calibration: refused in one line, status 5, and the
  // calibration already there stays as it was, even with --replace.
  const std::string before = read_file(cal_path());
  EXPECT_EQ(run({"-n", "-f", "10000000", "-t", "1", "--calibrate", cal_path(), "--replace"}, "pair"), 5)
      << describe_tail(2000);
  EXPECT_TRUE(
      proc->wait_output("--calibrate .*: the coherence on the strongest carrier \\(10\\.0625.. MHz\\) is "
                        "0\\.[0-9]+, below 0\\.99: no calibration written",
                        0))
      << describe_tail(2000);
  EXPECT_EQ(read_file(cal_path()), before);
}

// Without a calibration the array's bearings are said once to be
// uncorrected; a calibration far from the centre frequency is said once.
TEST_F(Bearings, NotesSaidOnce) {
  ASSERT_TRUE(
      streamed(run({"-n", "-f", "10000000", "-t", "1", "--bearings", "--array", array_arg()}, "tones")))
      << describe_tail(2000);
  const std::string uncorrected =
      "virazodi-link: --array without --calibration: the bearings are uncorrected for the receivers' own "
      "phases";
  EXPECT_EQ(count_lines(proc->out(), uncorrected), 1) << describe_tail(2000);
  ASSERT_NO_FATAL_FAILURE(calibrate());
  EXPECT_EQ(count_lines(proc->out(), uncorrected), 0);
  ASSERT_TRUE(
      streamed(run({"-n", "-f", "12000000", "-t", "1", "--bearings", "--calibration", cal_path()}, "tones")))
      << describe_tail(2000);
  int far = 0;
  for (const std::string &line : lines_of(proc->out()))
    far += line.rfind(
               "virazodi-link: the calibration was measured at 10.031250 MHz, 1.969 MHz from the centre "
               "frequency 12.000000 MHz",
               0) == 0;
  EXPECT_EQ(far, 1) << describe_tail(2000);
}

// What the link refuses before it opens anything: one line on standard
// error, status 2, and the emulator never started (no exchange log).
TEST_F(Bearings, RefusalsBeforeAnythingIsOpened) {
  write(dir.path() + "/two.cal",
        "virazodi-calibration 1\nchannels 2\nfrequency_hz 10000000\ncoherence 1\n"
        "channel 1 phase_deg 0 gain_db 0\nchannel 2 phase_deg 10 gain_db 1\n");
  write(dir.path() + "/notes.txt", "shopping list\n");
  // The file's own words in a message are escaped as a name is: DEL, a C1
  // control (U+009B, CSI), a byte that is no UTF-8; a line with a control
  // character below the space is refused without quoting it.
  write(dir.path() + "/del.cal", "virazodi-calibration 1\nchannels 4\nfrequency_hz 1\x7f\xff\n");
  write(dir.path() + "/csi.cal",
        "virazodi-calibration 1\nchannels 4\nb\xc2\x9b"
        "31m 1\n");
  write(dir.path() + "/esc.cal", "virazodi-calibration 1\nchannels 4\x1b[2J\n");
  struct row {
    std::vector<std::string> args;
    std::string line;  // a regex for the one line on standard error
  };
  const row rows[] = {
      {{"--array", "square:3"}, "virazodi-link: --array needs .* not 'square:3'; see 'virazodi-link --help'"},
      {{"--array", "circle:0"}, "virazodi-link: --array needs .* not 'circle:0'; see 'virazodi-link --help'"},
      {{"--array", "circle:3:abc"}, "virazodi-link: --array needs .* not 'circle:3:abc'; .*"},
      {{"--bearings"}, "virazodi-link: -f HZ is needed beside '--bearings'; see 'virazodi-link --help'"},
      {{"--calibrate", "x.cal"}, "virazodi-link: -f HZ is needed beside '--calibrate'; .*"},
      {{"-f", "1e7", "--calibrate", "x.cal", "--calibration", "y.cal"},
       "virazodi-link: --calibrate measures the receivers as they are, without '--calibration'; .*"},
      {{"-f", "1e7", "--calibration", dir.path() + "/notes.txt"},
       "virazodi-link: --calibration .*/notes.txt: not a calibration file \\(its first line is not "
       "\"virazodi-calibration 1\"\\)"},
      {{"-f", "1e7", "--calibration", dir.path() + "/two.cal"},
       "virazodi-link: --calibration .*/two.cal: a calibration for 2 channels; the receiver has 4"},
      {{"-f", "1e7", "--calibration", dir.path() + "/none.cal"},
       "virazodi-link: --calibration .*/none.cal: No such file or directory"},
      // A calibration already there is replaced only with --replace; the
      // file must be writable before the run is spent on it.
      {{"-f", "1e7", "--calibrate", dir.path() + "/notes.txt"},
       "virazodi-link: --calibrate .*/notes.txt: the file exists: --replace replaces it"},
      {{"-f", "1e7", "--calibrate", dir.path() + "/none/x.cal"},
       "virazodi-link: --calibrate .*/none/x.cal: No such file or directory"},
      {{"-f", "1e7", "--calibrate", dir.path(), "--replace"},
       "virazodi-link: --calibrate .*: not a regular file: no calibration is written over it"},
      // A name is shown with its control characters escaped: the line stays one.
      {{"-f", "1e7", "--calibration", dir.path() + "/no\nsuch.cal"},
       "virazodi-link: --calibration .*/no\\\\nsuch.cal: No such file or directory"},
      {{"-f", "1e7", "--calibration", dir.path()},
       "virazodi-link: --calibration .*: not a calibration file \\(not a regular file\\)"},
      {{"-f", "1e7", "--calibration", dir.path() + "/del.cal"},
       "virazodi-link: --calibration .*/del.cal: line 3: frequency_hz is a frequency in Hz, not "
       "1\\\\x7f\\\\xff"},
      {{"-f", "1e7", "--calibration", dir.path() + "/csi.cal"},
       "virazodi-link: --calibration .*/csi.cal: line 3: unknown key \"b\\\\xc2\\\\x9b31m\""},
      {{"-f", "1e7", "--calibration", dir.path() + "/esc.cal"},
       "virazodi-link: --calibration .*/esc.cal: not a calibration file \\(a control character on line 2\\)"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    std::vector<std::string> args = {"-n"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    EXPECT_EQ(run(args, "tones"), 2) << describe_tail(2000);
    const std::vector<std::string> err = lines_of(proc->err());
    ASSERT_EQ(err.size(), 1u) << describe_tail(2000);
    EXPECT_TRUE(std::regex_match(err[0], std::regex(r.line))) << err[0];
    for (char raw : {'\x1b', '\x7f', '\x9b', '\xff'})
      EXPECT_EQ(err[0].find(raw), std::string::npos) << err[0];
    EXPECT_EQ(proc->out(), "");
    struct stat st {};
    EXPECT_NE(stat(log_path().c_str(), &st), 0) << "the emulator was started";
  }
}

}  // namespace
