// SPDX-License-Identifier: MIT
// The model's lifecycle and clock: starting (again) with new settings, the
// model time, moving the bus and the stream forward to a time, the next
// event, the faults that hit at a time (unplug, time-out bursts), the stats
// lines, and the test interface (rxemu.h).
//
// The rooms: the bus and the bridge in emu/bus.cpp, the requests in flight in
// emu/transfers.cpp, channel A's stream in emu/stream.cpp, hostile frames in
// emu/hostile.cpp; their shared state in emu/model_state.h.
#include "fpga.h"
#include "fpga_scene.h"
#include "model_state.h"
#include "replay.h"
#include "xlog.h"

#include "usb/shown.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace rxemu {

model_state the_model;

bool log_fault(fault_kind kind) { return the_model.fault_logged[kind]++ < fault_log_limit; }

bool status_packets_on() { return the_model.set.latency_ms > 0; }

namespace {

void (*restart_hook)() = nullptr;
bool exit_registered = false;

void log_stats(bool final) {
  model_state &m = the_model;
  const stats &x = m.totals;
  log_line(
      "\"ev\":\"stats\",\"final\":%s,\"packets\":%llu,\"bytes\":%llu,\"frames_produced\":%llu,"
      "\"frames_sent\":%llu,\"frames_dropped\":%llu,\"submissions\":%llu,\"resubmissions\":%llu,"
      "\"timeouts\":%llu,\"pending\":%d,\"counter\":%llu,\"status_only\":%llu,\"refused_memory\":%llu",
      final ? "true" : "false", (unsigned long long)x.packets, (unsigned long long)x.bytes,
      (unsigned long long)x.frames_produced, (unsigned long long)x.frames_sent,
      (unsigned long long)x.frames_dropped, (unsigned long long)x.submissions,
      (unsigned long long)x.resubmissions, (unsigned long long)x.timeouts, m.st.pending.count,
      (unsigned long long)m.st.counter, (unsigned long long)x.status_only,
      (unsigned long long)x.refused_memory);
}

void at_exit() {
  if (!the_model.started) return;
  end_drop_run();
  log_stats(true);
  log_flush();
}

// Configures the FPGA as a host would: a valid image through port B.
void configure_directly() {
  std::string image = fpga_make_image(256);
  std::vector<uint8_t> stream = {0x00, 0x80, 0x00};
  for (unsigned char b : image)
    for (int j = 7; j >= 0; j--) {
      uint8_t d = uint8_t(((b >> j) & 1) * 0x08);
      stream.push_back(d);
      stream.push_back(uint8_t(d | 0x04));
    }
  fpga_portb_write(stream.data(), stream.size(), 0xAC);
  fpga_config_end();
}

void unplug(double t) {
  model_state &m = the_model;
  m.st.t = std::max(m.st.t, t);
  m.unplugged = true;
  if (m.receiver >= 0) m.dev[size_t(m.receiver)].present = false;
  log_line("\"ev\":\"fault\",\"kind\":\"unplug\",\"at\":%.6f", t);
  stream_unplugged();
  others_unplugged(m.receiver);
  update_running(t);
}

}  // namespace

// --- lifecycle -------------------------------------------------------------

bool model_start(const settings &s, std::string *error) {
  model_state &m = the_model;
  if (!exit_registered) {
    atexit(at_exit);
    exit_registered = true;
  }
  if (m.started) {
    end_drop_run();
    log_stats(true);
  }
  fault_set faults;
  std::string why;
  bool ok = parse_faults(s.faults.c_str(), &faults, &why);
  if (!ok) {
    if (error != nullptr) *error = "RXEMU_FAULTS: " + why;
    faults = fault_set{};
  }
  // A capture in place of the scene; a file that is no capture is refused
  // like an unreadable fault list, and the model runs without it.
  std::string replay_error, replay_warning;
  if (s.replay_path.empty()) {
    replay_unload();
  } else if (!replay_load(s.replay_path, s.replay_loop, &replay_error, &replay_warning)) {
    if (ok) {
      why = "RXEMU_REPLAY: " + s.replay_path + ": " + replay_error;
      if (error != nullptr) *error = why;
    }
    ok = false;
  }
  // The scene: the transmitters alone, or with the burst; the splitter's
  // carrier; the two transmitters in one bin.
  const bool burst = s.scene == "burst";
  scene_kind scene = burst ? scene_kind::burst : scene_kind::tones;
  if (s.scene == "calibration") scene = scene_kind::calibration;
  if (s.scene == "pair") scene = scene_kind::pair;
  if (!s.scene.empty() && s.scene != "tones" && !burst && s.scene != "calibration" && s.scene != "pair") {
    if (ok) {
      why = "RXEMU_SCENE: unknown scene '" + s.scene + "' (tones, burst, calibration, pair)";
      if (error != nullptr) *error = why;
    }
    ok = false;
  }
  if (!replay_warning.empty())
    fprintf(stderr, "rxemu: RXEMU_REPLAY: %s: %s\n", shown(s.replay_path).c_str(), replay_warning.c_str());
  // Whatever was in flight belongs to the previous run: let it go.
  for (urb *p = m.st.pending.head; p != nullptr; p = p->next) p->in_flight = false;
  for (urb *p = m.others.head; p != nullptr; p = p->next) p->in_flight = false;
  m = model_state{};
  m.started = true;
  m.set = s;
  m.faults = faults;
  clock_gettime(CLOCK_MONOTONIC, &m.origin);
  log_open(s.log_path);
  log_clear();
  build_bus();

  double rate = s.sample_rate > 0 ? s.sample_rate : 1e6;
  scene_select(scene);
  fpga_reset();
  fpga_set_sample_rate(rate);
  fpga_set_burst(burst);
  m.st.period = samples_per_frame / rate;
  if (s.configured) configure_directly();

  if (restart_hook != nullptr) restart_hook();
  log_line(
      "\"ev\":\"start\",\"sample_rate\":%.17g,\"unpaced\":%s,\"configured\":%s,\"faults\":%s,"
      "\"monotonic\":%.6f",
      rate, s.unpaced ? "true" : "false", fpga_configured() ? "true" : "false", json_string(s.faults).c_str(),
      double(m.origin.tv_sec) + m.origin.tv_nsec * 1e-9);
  if (!ok) log_line("\"ev\":\"fault\",\"kind\":\"unreadable\",\"error\":%s", json_string(why).c_str());
  return ok;
}

bool model_started() { return the_model.started; }

void model_on_restart(void (*hook)()) { restart_hook = hook; }

bool model_unpaced() { return the_model.set.unpaced; }

double model_now() {
  model_state &m = the_model;
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec - m.origin.tv_sec) + double(t.tv_nsec - m.origin.tv_nsec) * 1e-9;
}

bool model_alloc_allowed() {
  model_state &m = the_model;
  if (m.faults.alloc_fail_after >= 0 && m.allocations >= m.faults.alloc_fail_after) {
    log_line("\"ev\":\"fault\",\"kind\":\"allocfail\",\"after\":%lld", (long long)m.allocations);
    return false;
  }
  m.allocations++;
  return true;
}

// --- time ------------------------------------------------------------------

void model_advance(double t) {
  model_state &m = the_model;
  if (!m.started) return;
  if (!m.unplugged && m.faults.unplug_at >= 0 && t >= m.faults.unplug_at) {
    stream_to(m.faults.unplug_at);
    others_to(m.faults.unplug_at);
    unplug(m.faults.unplug_at);
  }
  stream_to(t);
  others_to(t);
  while (m.bursts_logged < m.faults.burst_count && t >= m.faults.bursts[size_t(m.bursts_logged)].start) {
    const burst &b = m.faults.bursts[size_t(m.bursts_logged++)];
    log_line("\"ev\":\"fault\",\"kind\":\"timeouts\",\"from\":%.6f,\"to\":%.6f", b.start, b.start + b.length);
  }
  if (t >= m.next_stats) {
    end_drop_run();
    log_stats(false);
    log_flush();
    m.next_stats = std::floor(t) + 1.0;
  }
}

double model_next_event() {
  model_state &m = the_model;
  if (!m.started) return inf;
  double t = std::min(stream_next_event(), others_next_event());
  if (!m.unplugged && m.faults.unplug_at >= 0) t = std::min(t, m.faults.unplug_at);
  return t;
}

// --- the test interface ----------------------------------------------------

bool reset(const settings &s, std::string *error) { return model_start(s, error); }

bool reset(const char *faults) {
  settings s;
  if (faults != nullptr) s.faults = faults;
  return model_start(s, nullptr);
}

double clock() { return model_now(); }

stats current_stats() { return the_model.totals; }

const std::vector<control_record> &controls() { return the_model.controls; }

int port_mode(int port) {
  model_state &m = the_model;
  if (m.receiver < 0 || port < 1 || port > 2) return -1;
  return m.bridges[size_t(m.receiver)].mode[size_t(port - 1)];
}

}  // namespace rxemu
