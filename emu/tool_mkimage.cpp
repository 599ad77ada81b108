// SPDX-License-Identifier: MIT
// Writes a valid configuration image for the emulated receiver:
//   rxemu_mkimage PATH [PAYLOAD_BYTES]
// The build runs it to make demo/tebo_4c.bin (128 KiB).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fpga.h"

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s PATH [PAYLOAD_BYTES]\n", argv[0]);
    return 2;
  }
  size_t payload = 131072 - 12;
  if (argc == 3) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0') {
      std::fprintf(stderr, "%s: not a byte count: %s\n", argv[0], argv[2]);
      return 2;
    }
    payload = size_t(v);
  }
  std::string image = rxemu::fpga_make_image(payload);
  std::FILE *f = std::fopen(argv[1], "wb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  bool ok = std::fwrite(image.data(), 1, image.size(), f) == image.size();
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
