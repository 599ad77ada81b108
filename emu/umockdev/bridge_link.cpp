// The bridge behind the usbfs front end, built on the FPGA model (fpga.h):
// the two ports' bit modes, port B's bit-bang writes going to the FPGA's
// configuration decoder, tuning commands, and the frame stream of port A cut
// into 512-byte bulk packets, each led by the bridge's two status bytes.
//
// Packets are paced by the receiver's byte rate: packet k of the stream is
// complete (k + 1) x 510 bytes after synchronous FIFO mode was entered. A host
// that falls behind gets the late packets at once, back to back.
#include "bridge_link.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "fpga.h"

namespace rxemu::usbfs {

namespace {

constexpr uint8_t req_set_bitmode = 0x0B;
constexpr int mode_reset = 0x00;
constexpr int mode_bitbang_async = 0x01;
constexpr int mode_bitbang_sync = 0x04;
constexpr int mode_syncfifo = 0x40;
constexpr int packet_bytes = 512;
constexpr int status_bytes = 2;
constexpr int data_per_packet = packet_bytes - status_bytes;
// What an FT2232H reports in its two status bytes while idle.
constexpr uint8_t modem_status = 0x31;
constexpr uint8_t line_status = 0x60;

struct port {
  int mode = mode_reset;
  uint8_t mask = 0;
};

struct link {
  link_settings settings;
  port ports[2];           // A, B
  int64_t stream_t0 = -1;  // when port A entered synchronous FIFO mode
  uint64_t packets = 0;    // packets taken since then
  uint32_t counter = 0;    // number of the frame on the wire
  int frame_offset = 0;    // bytes of that frame already sent
  const uint8_t *frame = nullptr;
  uint32_t frames_sent = 0;
};

link &state() {
  static link l;
  return l;
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool bitbang(int mode) { return mode == mode_bitbang_async || mode == mode_bitbang_sync; }

void set_mode(int index, int mode, uint8_t mask) {
  link &l = state();
  if (index < 1 || index > 2) return;
  port &p = l.ports[index - 1];
  bool was_bitbang = bitbang(p.mode);
  p.mode = mode;
  p.mask = mask;
  if (index == 2 && was_bitbang && !bitbang(mode)) fpga_config_end();
  if (index == 1) {
    if (mode == mode_syncfifo) {
      l.stream_t0 = now_us();
      l.packets = 0;
    } else {
      l.stream_t0 = -1;
    }
  }
}

double stream_bytes_per_us() {
  const link &l = state();
  double frames_per_s = l.settings.sample_rate / 512.0;
  return frames_per_s * frame_bytes / 1e6;
}

}  // namespace

void link_reset(const link_settings &settings) {
  state() = link{};
  state().settings = settings;
  fpga_reset();
  fpga_set_sample_rate(settings.sample_rate);
  if (settings.configured) {
    // An image the FPGA model accepts, sent the way the loader sends it.
    std::string image = fpga_make_image(1024);
    const uint8_t preamble[3] = {0x00, 0x80, 0x00};
    fpga_portb_write(preamble, 3, 0xAC);
    uint8_t pair[16];
    for (unsigned char b : image) {
      for (int j = 0; j < 8; ++j) {
        uint8_t d = uint8_t(((b >> (7 - j)) & 1) * 0x08);
        pair[2 * j] = d;
        pair[2 * j + 1] = uint8_t(d | 0x04);
      }
      fpga_portb_write(pair, sizeof pair, 0xAC);
    }
    fpga_config_end();
  }
}

int link_control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t *data,
                 uint16_t length) {
  if (type == 0x40 && request == req_set_bitmode) {
    set_mode(index & 0xFF, value >> 8, uint8_t(value & 0xFF));
    return 0;
  }
  if ((type & 0x60) == 0x40) {
    // The bridge's other vendor requests (reset, latency timer, ...) are
    // taken; an IN request reads the two status bytes.
    if ((type & 0x80) && length > 0) {
      data[0] = modem_status;
      if (length > 1) data[1] = line_status;
      return length < 2 ? length : 2;
    }
    return 0;
  }
  return -EPIPE;
}

int link_bulk_out(uint8_t endpoint, const uint8_t *data, int length) {
  link &l = state();
  if (endpoint == 0x02) {
    fpga_command(data, size_t(length));
  } else if (endpoint == 0x04) {
    if (bitbang(l.ports[1].mode)) fpga_portb_write(data, size_t(length), l.ports[1].mask);
  }
  return length;
}

int64_t link_in_due(uint8_t endpoint) {
  const link &l = state();
  if (endpoint != 0x81 || l.stream_t0 < 0 || !fpga_configured()) return -1;
  double at = double(l.packets + 1) * data_per_packet / stream_bytes_per_us();
  return l.stream_t0 + int64_t(at);
}

int link_in_take(uint8_t endpoint, uint8_t *buffer, int capacity) {
  link &l = state();
  if (endpoint != 0x81 || capacity < status_bytes) return 0;
  buffer[0] = modem_status;
  buffer[1] = line_status;
  int n = status_bytes;
  int limit = capacity < packet_bytes ? capacity : packet_bytes;
  while (n < limit) {
    if (!l.frame) l.frame = fpga_frame(l.counter, false);
    int chunk = frame_bytes - l.frame_offset;
    if (chunk > limit - n) chunk = limit - n;
    std::memcpy(buffer + n, l.frame + l.frame_offset, size_t(chunk));
    n += chunk;
    l.frame_offset += chunk;
    if (l.frame_offset == frame_bytes) {
      l.frame = nullptr;
      l.frame_offset = 0;
      l.counter = (l.counter + 1) & 0x0FFF;
      ++l.frames_sent;
    }
  }
  ++l.packets;
  return n;
}

void link_channel_closed(int interface) {
  link &l = state();
  if (interface == 1 && bitbang(l.ports[1].mode)) {
    fpga_config_end();
    l.ports[1] = port{};
  }
}

link_report link_state() {
  const config_report &c = fpga_last_config();
  link_report r;
  r.configured = fpga_configured();
  r.config_attempted = c.attempted;
  r.config_accepted = c.accepted;
  r.config_reason = c.reason;
  r.config_bytes = c.bytes;
  r.frames_sent = state().frames_sent;
  return r;
}

}  // namespace rxemu::usbfs
