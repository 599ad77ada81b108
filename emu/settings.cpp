// SPDX-License-Identifier: MIT
// The environment's settings for the emulator, read at the first libusb_init
// of the process (RXEMU_SAMPLE_RATE, RXEMU_UNPACED, RXEMU_CONFIGURED,
// RXEMU_FAULTS, RXEMU_LOG, RXEMU_REPLAY, RXEMU_REPLAY_LOOP, RXEMU_LATENCY_MS,
// RXEMU_USBFS_MB, RXEMU_SCENE).
#include "rxemu.h"

#include "usb/shown.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rxemu {

namespace {

// A whole number from lo to hi, or the default with a warning.
int whole_number(const char *name, int lo, int hi, int fallback) {
  const char *v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char *end = nullptr;
  errno = 0;
  long n = strtol(v, &end, 10);
  if (end != v && *end == '\0' && errno == 0 && n >= lo && n <= hi) return int(n);
  fprintf(stderr, "rxemu: %s=%s is not a whole number from %d to %d; using %d\n", name, shown(v).c_str(), lo,
          hi, fallback);
  return fallback;
}

// A switch: 1, yes, true, on (in any case) turn it on; 0, no, false, off,
// or nothing turn it off; anything else is off, with a warning.
bool switch_value(const char *name) {
  const char *v = getenv(name);
  if (v == nullptr || *v == '\0') return false;
  for (const char *on : {"1", "yes", "true", "on"})
    if (strcasecmp(v, on) == 0) return true;
  for (const char *off : {"0", "no", "false", "off"})
    if (strcasecmp(v, off) == 0) return false;
  fprintf(stderr, "rxemu: %s=%s is not 1 or 0 (yes or no, true or false, on or off); taken as 0\n", name,
          shown(v).c_str());
  return false;
}

// The most the model makes: three times what the bus carries (3.3 MS/s).
// Beyond it, the frames the model makes and drops would take it longer than
// they last, and the process would stop answering.
constexpr double sample_rate_max = 1e7;

}  // namespace

settings settings_from_env() {
  settings s;
  if (const char *v = getenv("RXEMU_SAMPLE_RATE"); v != nullptr && *v != '\0') {
    char *end = nullptr;
    double r = strtod(v, &end);
    if (end != v && *end == '\0' && std::isfinite(r) && r > 0 && r <= sample_rate_max)
      s.sample_rate = r;
    else if (end != v && *end == '\0' && std::isfinite(r) && r > 0)
      fprintf(stderr, "rxemu: RXEMU_SAMPLE_RATE=%s is above the model's limit of 1e7; using 1e6\n",
              shown(v).c_str());
    else
      fprintf(stderr, "rxemu: RXEMU_SAMPLE_RATE=%s is not a rate; using 1e6\n", shown(v).c_str());
  }
  s.unpaced = switch_value("RXEMU_UNPACED");
  s.configured = switch_value("RXEMU_CONFIGURED");
  if (const char *v = getenv("RXEMU_FAULTS")) s.faults = v;
  if (const char *v = getenv("RXEMU_LOG")) s.log_path = v;
  if (const char *v = getenv("RXEMU_REPLAY")) s.replay_path = v;
  s.replay_loop = switch_value("RXEMU_REPLAY_LOOP");
  if (const char *v = getenv("RXEMU_SCENE")) s.scene = v;
  s.latency_ms = whole_number("RXEMU_LATENCY_MS", 0, 255, s.latency_ms);
  s.usbfs_memory_mb = whole_number("RXEMU_USBFS_MB", 0, 1 << 20, s.usbfs_memory_mb);
  return s;
}

}  // namespace rxemu
