// SPDX-License-Identifier: MIT
#include "support/xvfb.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace vz_test {

namespace {

// The tail of the server's own log, for error messages.
std::string read_log(int fd) {
  if (fd < 0) return {};
  std::string log;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    log.append(buf, static_cast<size_t>(n));
    off += n;
  }
  if (log.size() > 2000) log = "..." + log.substr(log.size() - 2000);
  return log;
}

// An anonymous file for the server's stdout and stderr: created and unlinked
// at once, so nothing is left behind in the temporary directory.
int anonymous_log() {
  const char *tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vz-xvfb-log-XXXXXX";
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd >= 0) unlink(buf.data());
  return fd;
}

bool wait_exit(pid_t pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Xvfb::Xvfb(XvfbOptions options) : options_(options) {
  int fds[2], watch[2];
  if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(watch, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + strerror(errno);
    return;
  }
  int log = anonymous_log();

  // Everything the children need is prepared before fork: only
  // async-signal-safe calls run between fork and exec.
  std::string fd_arg = std::to_string(fds[1]);
  std::string screen_arg = std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x" +
                           std::to_string(options_.depth);
  const char *argv[] = {"Xvfb",      "-displayfd", fd_arg.c_str(), "-screen", "0", screen_arg.c_str(),
                        "-nolisten", "tcp",        "-noreset",     nullptr};

  // Two processes: a watchdog, our child, and the server, its child. The
  // watchdog holds the read end of `watch`; when this process ends in any
  // way (a crash included) or calls stop(), the pipe reaches end of file and
  // the watchdog stops the server and reaps it before exiting itself.
  pid_t pid = fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + strerror(errno);
    for (int fd : {fds[0], fds[1], watch[0], watch[1], log})
      if (fd >= 0) close(fd);
    return;
  }
  if (pid == 0) {
    // Keep only our three descriptors: a copy of another server's watch pipe
    // (a fork from another thread) would keep that server alive.
    int keep[3] = {watch[0], fds[1], log};
    std::sort(keep, keep + 3);
    unsigned next = 3;
    for (int fd : keep) {
      if (fd < 0) continue;
      if (static_cast<unsigned>(fd) > next) close_range(next, static_cast<unsigned>(fd) - 1, 0);
      next = static_cast<unsigned>(fd) + 1;
    }
    close_range(next, ~0u, 0);
    pid_t server = fork();
    if (server == 0) {
      close(watch[0]);
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      fcntl(fds[1], F_SETFD, 0);  // the one descriptor the server must inherit
      execvp("Xvfb", const_cast<char *const *>(argv));
      const char msg[] = "exec Xvfb failed (is the xvfb package installed?)\n";
      ssize_t ignored = write(2, msg, sizeof msg - 1);
      (void)ignored;
      _exit(127);
    }
    close(fds[1]);  // so the parent sees end of file if the server dies early
    if (server < 0) _exit(127);
    for (;;) {
      pollfd p{watch[0], POLLIN, 0};
      int r = poll(&p, 1, 100);
      if (r > 0) {
        char c;
        if (read(watch[0], &c, 1) <= 0) break;
      }
      if (waitpid(server, nullptr, WNOHANG) == server) _exit(0);
    }
    kill(server, SIGTERM);
    for (int i = 0; i < 500; ++i) {  // 5 s for a clean exit, which removes its lock file
      if (waitpid(server, nullptr, WNOHANG) == server) _exit(0);
      usleep(10000);
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    _exit(0);
  }
  pid_ = pid;
  watch_ = watch[1];
  close(watch[0]);
  close(fds[1]);

  // The server writes its display number and a newline once it listens.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.timeout_ms);
  bool done = false;
  while (!done) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[64];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed the pipe: it has exited
    got.append(buf, static_cast<size_t>(n));
    done = got.find('\n') != std::string::npos;
  }
  close(fds[0]);

  if (done) {
    char *end = nullptr;
    long number = strtol(got.c_str(), &end, 10);
    if (end != got.c_str() && number >= 0) {
      number_ = static_cast<int>(number);
      // Formatted in place: GCC 12 at -O3 takes the string concatenation
      // for an overlapping copy (-Wrestrict) and fails the Release build.
      char text[16];
      snprintf(text, sizeof text, ":%d", number_);
      name_ = text;
    }
  }
  if (number_ < 0) {
    stop();
    error_ = "Xvfb (" + screen_arg + ") did not come up within " + std::to_string(options_.timeout_ms) +
             " ms; its log:\n" + read_log(log);
  }
  if (log >= 0) close(log);
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::export_display() const { setenv("DISPLAY", name_.c_str(), 1); }

void Xvfb::stop() {
  if (pid_ <= 0) return;
  close(watch_);
  watch_ = -1;
  // The watchdog stops the server within 5 s, with SIGKILL at the latest.
  if (!wait_exit(pid_, 8000)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  number_ = -1;
  name_.clear();
}

namespace {

// XGetImage on a rectangle outside the window is a BadMatch error, which the
// default handler turns into exit(1); a read-back must fail softly instead.
int xerror_seen = 0;
int note_xerror(Display *, XErrorEvent *) {
  xerror_seen = 1;
  return 0;
}

XImage *get_image(Display *d, Drawable w, int x, int y, int width, int height) {
  XSync(d, False);
  xerror_seen = 0;
  auto old = XSetErrorHandler(note_xerror);
  XImage *img =
      XGetImage(d, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  XSync(d, False);
  XSetErrorHandler(old);
  if (xerror_seen && img) {
    XDestroyImage(img);
    img = nullptr;
  }
  return img;
}

}  // namespace

uint32_t read_pixel(Display *d, Drawable w, int x, int y) {
  XImage *img = get_image(d, w, x, y, 1, 1);
  if (!img) return 0xFFFFFFFFu;
  uint32_t p = static_cast<uint32_t>(XGetPixel(img, 0, 0));
  XDestroyImage(img);
  return p;
}

PixelRegion read_region(Display *d, Drawable w, int x, int y, int width, int height) {
  PixelRegion r;
  XImage *img = get_image(d, w, x, y, width, height);
  if (!img) return r;
  r.width = width;
  r.height = height;
  r.pixels.resize(static_cast<size_t>(width) * height);
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) r.pixels[static_cast<size_t>(j) * width + i] = XGetPixel(img, i, j);
  XDestroyImage(img);
  return r;
}

namespace {

// One colour component of a TrueColor pixel, scaled to 8 bits.
uint8_t component(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  unsigned long max = mask >> shift;
  unsigned long v = (pixel & mask) >> shift;
  return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

}  // namespace

RgbImage capture_rgb(Display *d, Window w, int x, int y, int width, int height) {
  RgbImage out;
  XWindowAttributes attr;
  if (!XGetWindowAttributes(d, w, &attr)) return out;
  if (width <= 0) width = attr.width - x;
  if (height <= 0) height = attr.height - y;
  if (width <= 0 || height <= 0) return out;
  XImage *img = get_image(d, w, x, y, width, height);
  if (!img) return out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<size_t>(width) * height * 3);
  const Visual *v = attr.visual;
  bool direct = v->c_class == TrueColor || v->c_class == DirectColor;
  std::map<unsigned long, std::array<uint8_t, 3>> cmap;
  if (!direct) {
    // Indexed visual: look the distinct pixels up in the window's colormap.
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i) cmap[XGetPixel(img, i, j)];
    std::vector<XColor> colors;
    for (auto &e : cmap) colors.push_back(XColor{e.first, 0, 0, 0, 0, 0});
    if (!colors.empty()) XQueryColors(d, attr.colormap, colors.data(), static_cast<int>(colors.size()));
    for (auto &c : colors)
      cmap[c.pixel] = {static_cast<uint8_t>(c.red >> 8), static_cast<uint8_t>(c.green >> 8),
                       static_cast<uint8_t>(c.blue >> 8)};
  }
  for (int j = 0; j < height; ++j) {
    for (int i = 0; i < width; ++i) {
      unsigned long p = XGetPixel(img, i, j);
      uint8_t *dst = &out.rgb[(static_cast<size_t>(j) * width + i) * 3];
      if (direct) {
        dst[0] = component(p, v->red_mask);
        dst[1] = component(p, v->green_mask);
        dst[2] = component(p, v->blue_mask);
      } else {
        auto &c = cmap[p];
        dst[0] = c[0];
        dst[1] = c[1];
        dst[2] = c[2];
      }
    }
  }
  XDestroyImage(img);
  return out;
}

Window find_window(Display *d, const char *name) {
  std::vector<Window> stack{DefaultRootWindow(d)};
  while (!stack.empty()) {
    Window w = stack.back();
    stack.pop_back();
    char *title = nullptr;
    if (XFetchName(d, w, &title) && title) {
      bool match = strcmp(title, name) == 0;
      XFree(title);
      if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) stack.push_back(children[i]);
      if (children) XFree(children);
    }
  }
  return 0;
}

uint32_t crc32(const uint8_t *data, size_t length, uint32_t crc) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t adler32(const uint8_t *data, size_t length, uint32_t adler) {
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
  for (size_t i = 0; i < length; ++i) {
    a = (a + data[i]) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

namespace {

void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t> &out, const char type[4], const std::vector<uint8_t> &body) {
  put32(out, static_cast<uint32_t>(body.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  put32(out, crc32(&out[start], out.size() - start));
}

}  // namespace

std::vector<uint8_t> encode_png(const RgbImage &image) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  put32(ihdr, static_cast<uint32_t>(image.width));
  put32(ihdr, static_cast<uint32_t>(image.height));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no filter method, no interlace
  chunk(out, "IHDR", ihdr);

  // Scanlines, each with filter type 0, as a zlib stream of stored blocks.
  std::vector<uint8_t> raw;
  size_t row = static_cast<size_t>(image.width) * 3;
  raw.reserve((row + 1) * image.height);
  for (int y = 0; y < image.height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), image.rgb.begin() + y * row, image.rgb.begin() + (y + 1) * row);
  }
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t pos = 0;
  do {
    size_t n = std::min<size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
    pos += n;
  } while (pos < raw.size());
  put32(z, adler32(raw.data(), raw.size()));
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

bool write_png(const std::string &path, const RgbImage &image) {
  std::vector<uint8_t> png = encode_png(image);
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(png.data(), 1, png.size(), f) == png.size();
  ok = (fclose(f) == 0) && ok;
  return ok;
}

}  // namespace vz_test
