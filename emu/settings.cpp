// SPDX-License-Identifier: MIT
// The environment's settings for the emulator, read at the first libusb_init
// of the process (RXEMU_SAMPLE_RATE, RXEMU_UNPACED, RXEMU_CONFIGURED,
// RXEMU_FAULTS, RXEMU_LOG, RXEMU_REPLAY, RXEMU_REPLAY_LOOP, RXEMU_SCENE).
#include "rxemu.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rxemu {

settings settings_from_env() {
  settings s;
  if (const char *v = getenv("RXEMU_SAMPLE_RATE"); v != nullptr && *v != '\0') {
    char *end = nullptr;
    double r = strtod(v, &end);
    if (end != v && *end == '\0' && std::isfinite(r) && r > 0)
      s.sample_rate = r;
    else
      fprintf(stderr, "rxemu: RXEMU_SAMPLE_RATE=%s is not a rate; using 1e6\n", v);
  }
  auto flag = [](const char *name) {
    const char *v = getenv(name);
    return v != nullptr && strcmp(v, "1") == 0;
  };
  s.unpaced = flag("RXEMU_UNPACED");
  s.configured = flag("RXEMU_CONFIGURED");
  if (const char *v = getenv("RXEMU_FAULTS")) s.faults = v;
  if (const char *v = getenv("RXEMU_LOG")) s.log_path = v;
  if (const char *v = getenv("RXEMU_REPLAY")) s.replay_path = v;
  s.replay_loop = flag("RXEMU_REPLAY_LOOP");
  if (const char *v = getenv("RXEMU_SCENE")) s.scene = v;
  return s;
}

}  // namespace rxemu
