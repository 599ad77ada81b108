// SPDX-License-Identifier: MIT
// The SigMF recording of an emulator run opened by the tools people use:
// inspectrum (Debian's) under Xvfb opens BASE-ch1.sigmf-meta and shows the
// scene's tones where they are, on the side of the centre where they are;
// GNU Radio's file source reads a data file and finds the tones at their
// bins (tests/app/sigmf_gnuradio.py, Debian's python3).
#include "support/console.h"
#include "support/proc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string demo_image = VZ_BUILD_DIR "/demo/tebo_4c.bin";

bool exists(const std::string &p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

// One recording for the suite: 1.5 s at the emulator's default 1 MS/s,
// tuned to 10 MHz, so that its band holds four of the scene's carriers.
class SigmfTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new vz_test::TempDir;
    const std::string link = dir->path() + "/virazodi-link-emu";
    ASSERT_TRUE(vz_test::copy_file(VZ_BUILD_DIR "/virazodi-link-emu", link));
    ASSERT_EQ(chmod(link.c_str(), 0755), 0);
    vz_test::ProcOptions o;
    o.program = link;
    o.args = {"-n", "-t", "1.5", "-f", "10000000", "--sigmf", dir->path() + "/rec"};
    o.env = {"RXEMU_CONFIGURED=1", "DISPLAY="};
    o.cwd = dir->path();
    vz_test::Process p(o);
    ASSERT_TRUE(p.started()) << p.error();
    const int status = p.wait_exit(30000);
    // Frames a busy host lost are gaps in the recording, which is still whole.
    ASSERT_TRUE(status == 0 || status == 3) << p.out() << p.err();
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string meta() { return dir->path() + "/rec-ch1.sigmf-meta"; }
  static vz_test::TempDir *dir;
};
vz_test::TempDir *SigmfTools::dir = nullptr;

TEST_F(SigmfTools, GnuRadioFindsTheTonesAtTheirBins) {
  if (!exists("/usr/bin/python3")) GTEST_SKIP() << "Debian's /usr/bin/python3 is not installed";
  vz_test::ProcOptions o;
  o.program = "/usr/bin/python3";
  o.args = {VZ_SOURCE_DIR "/tests/app/sigmf_gnuradio.py", meta()};
  // GNU Radio reads its configuration from a home of its own.
  o.env = {"HOME=" + dir->path()};
  o.line_buffered = false;
  vz_test::Process p(o);
  ASSERT_TRUE(p.started()) << p.error();
  const int status = p.wait_exit(120000);
  if (status == 77) GTEST_SKIP() << p.out();
  EXPECT_EQ(status, 0) << p.out() << p.err();
  std::cout << p.out();
}

// The mean brightness of each row of the spectrogram (inspectrum draws time
// across and frequency down, the highest at the top).
std::vector<double> row_brightness(const vz_test::RgbImage &img, int x0, int x1) {
  std::vector<double> rows(size_t(img.height), 0.0);
  for (int y = 0; y < img.height; y++) {
    double sum = 0;
    for (int x = x0; x < x1; x++) {
      const uint8_t *p = &img.rgb[(size_t(y) * size_t(img.width) + size_t(x)) * 3];
      sum += p[0] + p[1] + p[2];
    }
    rows[size_t(y)] = sum / (x1 - x0);
  }
  return rows;
}

TEST_F(SigmfTools, InspectrumShowsTheScenesTones) {
  if (!exists("/usr/bin/inspectrum")) GTEST_SKIP() << "inspectrum is not installed";
  vz_test::Xvfb x({.width = 1280, .height = 800});
  ASSERT_TRUE(x.ok()) << x.error();
  Display *d = XOpenDisplay(x.name());
  ASSERT_NE(d, nullptr);
  vz_test::Process p(
      {.program = "/usr/bin/inspectrum",
       .args = {meta()},
       .env = {std::string("DISPLAY=") + x.name(), "HOME=" + dir->path(), "QT_QPA_PLATFORM=xcb"},
       .cwd = dir->path(),
       .line_buffered = false});
  ASSERT_TRUE(p.started()) << p.error();
  const Window w = vz_test::wait_window(d, "inspectrum: rec-ch1.sigmf-meta", 60000);
  ASSERT_NE(w, 0u) << "no inspectrum window\n" << p.out() << p.err();
  // A size that shows the whole band and a good stretch of time.
  XResizeWindow(d, w, 1000, 540);
  XSync(d, False);

  // inspectrum's default FFT of 512 points: one row is rate / 512.
  constexpr double row_hz = 1e6 / 512;
  auto rows_from = [&](double from_hz, double to_hz) { return int(std::lround((from_hz - to_hz) / row_hz)); };
  vz_test::RgbImage img;
  std::vector<double> rows;
  int strongest = -1;
  double noise = 0;
  // Drawn some time after it maps: look until the strongest carrier shows,
  // as long as a busy machine needs (the window may take its own size again
  // before it has taken ours: asked again then).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    img = vz_test::capture_rgb(d, w);
    if (img.width < 900 || img.height < 500) {
      XResizeWindow(d, w, 1000, 540);
      XSync(d, False);
      continue;
    }
    rows = row_brightness(img, 340, img.width - 20);
    std::vector<double> sorted(rows.begin() + 30, rows.begin() + 500);
    std::sort(sorted.begin(), sorted.end());
    noise = sorted[sorted.size() / 2];
    strongest = int(std::max_element(rows.begin() + 30, rows.begin() + 500) - rows.begin());
    if (rows[size_t(strongest)] > 8 * std::max(noise, 1.0)) break;
  }
  ASSERT_GE(strongest, 0) << "no capture of the window";
  vz_test::write_png(std::string(VZ_BUILD_DIR) + "/inspectrum.png", img);
  auto peak_near = [&](int row) {
    double m = 0;
    for (int y = std::max(0, row - 3); y <= std::min(img.height - 1, row + 3); y++)
      m = std::max(m, rows[size_t(y)]);
    return m;
  };
  const double floor = std::max(noise, 1.0);
  ASSERT_GT(rows[size_t(strongest)], 8 * floor)
      << "no carrier shows; the window is at " << VZ_BUILD_DIR << "/inspectrum.png";
  // The strongest is 9.905 MHz, 95 kHz below the centre; the others lie
  // where the scene puts them against it: above it 10.120 MHz (AM) and
  // 10.312 MHz, below it 9.700 MHz (FM). Its mirror, 95 kHz above the
  // centre, is dark: I and Q are in their order.
  const struct {
    const char *name;
    double hz;
    bool bright;
  } expect[] = {
      {"10.120 MHz", 10.120e6, true},
      {"10.312 MHz", 10.312e6, true},
      {"9.700 MHz", 9.700e6, true},
      {"the mirror of 9.905 MHz", 10.095e6, false},
  };
  for (const auto &e : expect) {
    const int row = strongest + rows_from(9.905e6, e.hz);
    const double level = peak_near(row) / floor;
    if (e.bright)
      EXPECT_GT(level, 3.0) << e.name << " at row " << row << "; see " << VZ_BUILD_DIR << "/inspectrum.png";
    else
      EXPECT_LT(level, 2.0) << e.name << " at row " << row << "; see " << VZ_BUILD_DIR << "/inspectrum.png";
  }
  XCloseDisplay(d);
}

}  // namespace
