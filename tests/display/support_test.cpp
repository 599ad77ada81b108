// SPDX-License-Identifier: MIT
// The shared Xvfb fixture, read-back and PNG writer.
#include <X11/Xutil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support/xvfb.h"

namespace {

// Each thread writes only its own slot of a vector that never grows, so no lock is needed. The
// checks wait until every thread is joined, because a slot is filled only when its constructor
// returns.
TEST(Xvfb, ManyServersStartTogetherOnDistinctDisplays) {
  std::vector<std::unique_ptr<vz_test::Xvfb>> servers(6);
  std::vector<std::thread> threads;
  for (auto &s : servers) threads.emplace_back([&s] { s = std::make_unique<vz_test::Xvfb>(); });
  for (auto &t : threads) t.join();
  std::vector<int> numbers;
  for (auto &s : servers) {
    ASSERT_TRUE(s->ok()) << s->error();
    Display *d = XOpenDisplay(s->name());
    ASSERT_NE(d, nullptr) << s->name();
    EXPECT_EQ(DefaultDepth(d, DefaultScreen(d)), 24);
    XCloseDisplay(d);
    numbers.push_back(s->number());
  }
  // Sorting puts equal numbers side by side, which is where adjacent_find looks for a duplicate.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
}
}  // namespace

namespace {

// A forked child starts the server, passes its name back through a pipe and leaves without running
// a destructor. The parent then watches the server's lock file.
TEST(Xvfb, ServerGoesAwayWhenItsTestProcessDiesWithoutCleanUp) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Pending stdio output would otherwise be copied into the child along with its buffers.
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    vz_test::Xvfb *server = new vz_test::Xvfb();  // never destroyed
    std::string name = server->ok() ? server->name() : "";
    name += "\n";
    // A failed start sends the newline alone, one byte, which the check for n > 1 turns down.
    ssize_t ignored = write(fds[1], name.data(), name.size());
    (void)ignored;
    _exit(0);
  }
  // With this copy of the write end open, read would wait for ever if the child died before
  // writing.
  close(fds[1]);
  char buf[32] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  ASSERT_GT(n, 1);
  std::string name(buf, strchr(buf, '\n'));
  ASSERT_FALSE(name.empty());
  // A server that exits cleanly removes its lock file.
  const std::string lock = "/tmp/.X" + name.substr(1) + "-lock";
  // Polls up to 200 times, 50 ms apart, so the server has about 10 seconds to go. For display ":7"
  // the file is /tmp/.X7-lock.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = access(lock.c_str(), F_OK) != 0;
    if (!gone) usleep(50000);
  }
  EXPECT_TRUE(gone) << "Xvfb " << name << " still runs";
}

TEST(Xvfb, ReportsAServerThatCannotStart) {
  vz_test::Xvfb server({.depth = 32});  // a depth Xvfb refuses
  EXPECT_FALSE(server.ok());
  EXPECT_NE(server.error().find("did not come up"), std::string::npos) << server.error();
  EXPECT_STREQ(server.name(), "");
}

// These fixed values matter because decode_stored_png checks with the same two functions: an error
// in them would cancel out in a round trip.
TEST(Png, Checksums) {
  const char *s = "123456789";
  EXPECT_EQ(vz_test::crc32(reinterpret_cast<const uint8_t *>(s), 9), 0xCBF43926u);
  const char *w = "Wikipedia";
  EXPECT_EQ(vz_test::adler32(reinterpret_cast<const uint8_t *>(w), 9), 0x11E60398u);
}

// Big-endian, as PNG and zlib store their numbers: 00 00 00 C8 gives 200. The casts keep a top
// byte of 0x80 or more from being shifted into the sign of an int.
uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Reads back what write_png writes: chunks with their CRCs, one zlib stream
// of stored blocks. Returns the image, or an empty one if anything is off.
vz_test::RgbImage decode_stored_png(const std::vector<uint8_t> &png) {
  vz_test::RgbImage img;
  const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || memcmp(png.data(), sig, 8) != 0) return img;
  std::vector<uint8_t> z;
  size_t pos = 8;
  int w = 0, h = 0;
  bool end = false;
  // Besides its body a chunk takes 12 bytes: length, type and CRC, four each.
  while (pos + 12 <= png.size() && !end) {
    uint32_t len = be32(&png[pos]);
    if (pos + 12 + len > png.size()) return img;
    const uint8_t *type = &png[pos + 4];
    const uint8_t *body = type + 4;
    // The CRC covers the type and the body but not the length, hence len + 4 bytes from type.
    if (vz_test::crc32(type, len + 4) != be32(body + len)) return img;
    if (!memcmp(type, "IHDR", 4)) {
      w = int(be32(body));
      h = int(be32(body + 4));
      // Only 8 bits per sample and colour type 2 (RGB) pass; the row size below counts on three
      // bytes per pixel.
      if (body[8] != 8 || body[9] != 2) return img;
    } else if (!memcmp(type, "IDAT", 4)) {
      z.insert(z.end(), body, body + len);
    } else if (!memcmp(type, "IEND", 4)) {
      end = true;
    }
    pos += 12 + len;
  }
  // Two header bytes and the four of the checksum are the least a zlib stream has. The header read
  // as one big-endian number must divide by 31: 0x7801 is 30721 = 31 x 991.
  if (!end || z.size() < 6 || z[0] != 0x78 || (z[0] * 256 + z[1]) % 31 != 0) return img;
  std::vector<uint8_t> raw;
  size_t p = 2;
  for (bool last = false; !last;) {
    if (p + 5 > z.size()) return img;
    last = z[p] & 1;
    if ((z[p] >> 1) != 0) return img;  // stored blocks only
    // The length is little-endian and followed by its complement: 5 comes with 0xFFFA, and the two
    // XOR to 0xFFFF.
    unsigned n = z[p + 1] | z[p + 2] << 8, nn = z[p + 3] | z[p + 4] << 8;
    if ((n ^ nn) != 0xFFFF || p + 5 + n > z.size()) return img;
    raw.insert(raw.end(), &z[p + 5], &z[p + 5] + n);
    p += 5 + n;
  }
  // Exactly the Adler-32 of the unpacked bytes must remain, so trailing data is refused too.
  if (p + 4 != z.size() || be32(&z[p]) != vz_test::adler32(raw.data(), raw.size())) return img;
  // Each row is led by a filter byte: a width of 200 gives 601 bytes.
  size_t row = size_t(w) * 3 + 1;
  if (raw.size() != row * h) return img;
  img.width = w;
  img.height = h;
  for (int y = 0; y < h; ++y) {
    // Only filter 0, plain bytes, is read. A fresh image is returned because img already holds its
    // size and the earlier rows.
    if (raw[y * row] != 0) return {};
    img.rgb.insert(img.rgb.end(), &raw[y * row + 1], &raw[y * row + row]);
  }
  return img;
}

TEST(Png, RoundTripOverSeveralStoredBlocks) {
  vz_test::RgbImage img{200, 150, {}};  // 90 150 bytes of scanlines: two blocks
  // Row y starts with 105 * y modulo 256, which differs for all 150 rows, so a lost or swapped row
  // shows.
  for (int i = 0; i < 200 * 150 * 3; ++i) img.rgb.push_back(uint8_t(i * 7 + i / 600));
  vz_test::RgbImage back = decode_stored_png(vz_test::encode_png(img));
  EXPECT_EQ(back.width, 200);
  EXPECT_EQ(back.height, 150);
  EXPECT_TRUE(back.rgb == img.rgb);
  vz_test::RgbImage one{1, 1, {1, 2, 3}};
  EXPECT_EQ(decode_stored_png(vz_test::encode_png(one)).rgb, one.rgb);
}

// A file that can't be opened gives an empty vector, which decode_stored_png turns into an empty
// image.
std::vector<uint8_t> slurp(const std::string &path) {
  std::vector<uint8_t> out;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    // An int, so that the byte 0xFF stays distinct from EOF.
    int c;
    while ((c = fgetc(f)) != EOF) out.push_back(uint8_t(c));
    fclose(f);
  }
  return out;
}

// xshot against a window drawn in known colours, at both depths.
class Xshot : public ::testing::TestWithParam<int> {};

TEST_P(Xshot, SavesTheNamedWindowAndTheRoot) {
  vz_test::Xvfb server({.width = 320, .height = 240, .depth = GetParam()});
  ASSERT_TRUE(server.ok()) << server.error();
  Display *d = XOpenDisplay(server.name());
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 20, 64, 48, 0, 0, 0);
  XStoreName(d, w, "shot target");
  XMapWindow(d, w);
  XSync(d, False);
  GC g = XCreateGC(d, w, 0, nullptr);
  XColor green{}, exact{};
  // The server picks the pixel value, since green is a different number at each depth.
  XAllocNamedColor(d, DefaultColormap(d, DefaultScreen(d)), "#00FF00", &green, &exact);
  XSetForeground(d, g, green.pixel);
  XFillRectangle(d, w, g, 0, 0, 32, 48);
  // xshot connects as a client of its own, so the drawing must have reached the server before it
  // runs.
  XSync(d, False);

  char dir_template[] = "/tmp/vz-xshot-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, win_png = dir + "/win.png", root_png = dir + "/root.png";
  const std::string xshot = VZ_BUILD_DIR "/xshot";
  ASSERT_EQ(system((xshot + " " + server.name() + " " + win_png + " 'shot target' >/dev/null").c_str()), 0);
  ASSERT_EQ(system((xshot + " " + server.name() + " " + root_png + " >/dev/null").c_str()), 0);
  EXPECT_NE(system((xshot + " " + server.name() + " " + dir + "/x.png nosuchwindow 2>/dev/null").c_str()), 0);

  vz_test::RgbImage win_img = decode_stored_png(slurp(win_png));
  ASSERT_EQ(win_img.width, 64);
  ASSERT_EQ(win_img.height, 48);
  auto rgb = [](const vz_test::RgbImage &im, int x, int y) {
    const uint8_t *p = &im.rgb[(size_t(y) * im.width + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  };
  EXPECT_EQ(rgb(win_img, 5, 5), 0x00FF00u);
  EXPECT_EQ(rgb(win_img, 40, 5), 0x000000u);
  vz_test::RgbImage root_img = decode_stored_png(slurp(root_png));
  ASSERT_EQ(root_img.width, 320);
  ASSERT_EQ(root_img.height, 240);
  // The window has no border and lies at (10, 20), so this is the pixel checked at (5, 5) above.
  EXPECT_EQ(rgb(root_img, 10 + 5, 20 + 5), 0x00FF00u);

  // rmdir removes only an empty directory, so the images go first.
  unlink(win_png.c_str());
  unlink(root_png.c_str());
  rmdir(dir.c_str());
  XFreeGC(d, g);
  XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(Depths, Xshot, ::testing::Values(24, 16, 8),
                         [](const auto &info) { return "Depth" + std::to_string(info.param); });

}  // namespace

namespace {

using XvfbFixture16 = vz_test::XvfbTestDepth<16>;

TEST_F(XvfbFixture16, ServerOfThatDepthAndAnOpenConnection) {
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(DefaultDepth(display, DefaultScreen(display)), 16);
  EXPECT_EQ(server().depth(), 16);
  Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 8, 8, 0, 0, 0xF800);
  XMapWindow(display, w);
  XClearWindow(display, w);
  XSync(display, False);
  // The raw 16-bit pixel comes back, not a colour widened to 24 bits.
  EXPECT_EQ(vz_test::read_pixel(display, w, 3, 3), 0xF800u);
  EXPECT_EQ(vz_test::read_pixel(display, w, 100, 100), 0xFFFFFFFFu);  // outside: a soft failure
  // From 4 the region runs to 12 in a window 8 wide: nothing is returned, not even the part
  // inside.
  EXPECT_TRUE(vz_test::read_region(display, w, 4, 4, 8, 8).pixels.empty());
  EXPECT_EQ(vz_test::find_window(display, "nothing by that name"), 0u);
}

}  // namespace
