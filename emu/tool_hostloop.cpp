// SPDX-License-Identifier: MIT
// rxemu_hostloop: the emulator's own cost. A trivial host (256 transfers of
// 512 bytes that resubmit themselves, nothing parsed) streams from the
// emulated receiver for a while and prints the CPU time the process used and
// the bytes it received. The settings come from the environment as for the
// program (RXEMU_UNPACED=1 for the unpaced rate).
//
//   rxemu_hostloop [seconds]
#include "receiver.h"
#include "rxemu.h"

#include <libusb.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int pool_size = 256;
constexpr int packet = 512;
uint64_t received = 0;

void LIBUSB_CALL done(libusb_transfer *t) {
  received += uint64_t(t->actual_length);
  libusb_submit_transfer(t);
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 5.0;
  rxemu::settings s = rxemu::settings_from_env();
  s.configured = true;
  rxemu::reset(s);

  libusb_context *ctx = nullptr;
  libusb_init(&ctx);
  libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, rxemu::bridge_vendor, rxemu::bridge_product);
  if (h == nullptr || libusb_claim_interface(h, 0) != 0) {
    fprintf(stderr, "rxemu_hostloop: no bridge\n");
    return 1;
  }
  for (uint8_t mode : {rxemu::mode_reset, rxemu::mode_sync_fifo})
    libusb_control_transfer(h, rxemu::vendor_out, rxemu::request_set_bitmode, uint16_t(mode << 8), 1, nullptr,
                            0, 5000);
  static std::vector<unsigned char> data(pool_size * packet);
  for (int i = 0; i < pool_size; i++) {
    libusb_transfer *t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, rxemu::ep_stream, data.data() + packet * i, packet, done, nullptr, 1000);
    libusb_submit_transfer(t);
  }

  double cpu0 = cpu_seconds();
  double t0 = rxemu::clock();
  while (rxemu::clock() - t0 < seconds) {
    timeval tv{0, 100000};
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
  }
  double wall = rxemu::clock() - t0;
  double cpu = cpu_seconds() - cpu0;
  rxemu::stats st = rxemu::current_stats();
  printf(
      "%s: %.1f s, %.3f MB/s received, CPU %.2f %% of a core (%.1f ms per s), %.2f ns per byte, "
      "frames %llu sent, %llu dropped\n",
      s.unpaced ? "unpaced" : "paced", wall, double(received) / wall / 1e6, 100 * cpu / wall,
      1e3 * cpu / wall, 1e9 * cpu / double(received ? received : 1), (unsigned long long)st.frames_sent,
      (unsigned long long)st.frames_dropped);
  return 0;
}
