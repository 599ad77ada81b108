// The receiver's FPGA model: configuration decoder and sample-frame source.
// First cut: any configuration counts, frames carry the counter and zero
// samples. The full model follows.
#include "fpga.h"

#include <array>
#include <cstring>

namespace rxemu {

namespace {

struct fpga_state {
  bool configured = false;
  config_report report;
  uint32_t tuning_word = 0;
  double rate = 1e6;
  uint64_t bytes = 0;
};

fpga_state &state() {
  static fpga_state s;
  return s;
}

}  // namespace

void fpga_reset() {
  state() = fpga_state{};
}

void fpga_portb_write(const uint8_t *, size_t count, uint8_t) {
  state().bytes += count / 16;
}

void fpga_config_end() {
  fpga_state &s = state();
  s.configured = true;
  s.report.attempted = true;
  s.report.accepted = true;
  s.report.reason = "accepted";
  s.report.bytes = s.bytes;
  s.bytes = 0;
}

bool fpga_configured() { return state().configured; }

const config_report &fpga_last_config() { return state().report; }

std::string fpga_make_image(size_t payload_bytes) {
  return std::string(payload_bytes, '\0');
}

void fpga_command(const uint8_t *bytes, size_t count) {
  if (count >= 4 && bytes[0] == 0x01)
    state().tuning_word = (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

const uint8_t *fpga_frame(uint32_t counter, bool) {
  static std::array<uint8_t, frame_bytes> frame{};
  frame[0] = 0xAA;
  frame[1] = 0x55;
  frame[2] = uint8_t(frame_words >> 8);
  frame[3] = uint8_t(frame_words & 0xFF);
  uint16_t w0 = uint16_t(counter & 0x0FFF);
  frame[4] = uint8_t(w0 >> 8);
  frame[5] = uint8_t(w0 & 0xFF);
  return frame.data();
}

void fpga_set_sample_rate(double rate) { state().rate = rate; }

}  // namespace rxemu
