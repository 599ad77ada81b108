// SPDX-License-Identifier: MIT
// The module's bridge, on the stream session: finding the receivers on the
// bus without claiming anything, configuring and opening one, its pool, its
// events and its tuning, with make's sentences for what fails.
#include "session/channel_free.h"
#include "soapy/module.h"
#include "usb/shown.h"
#include "usb/usb.h"

#include <SoapySDR/Logger.hpp>

#include <sys/mman.h>

#include <array>
#include <cstring>

namespace vzsoapy {

namespace {

constexpr int find_max = 16;

std::string sentence(const char *why, const std::string &detail) {
  return std::string("virazodi: ") + why + " (" + detail + ")";
}

// A step's result: a libusb error by its name, an errno by its text.
std::string error_text(int code) {
  if (code < 0) return libusb_error_name(code);
  return code > 0 ? std::strerror(code) : "no error code";
}

// What the stages say, as SoapySDR's log lines: whole lines (a stage may
// say one in pieces), progress at INFO and what went to standard error
// (a failed call, a warning) at WARNING. Nothing reaches the host
// program's standard output, where its samples may go.
void log_console(console_stream to, const char *text, size_t length, void *) {
  thread_local std::string lines[2];
  const bool err = to == console_stream::err;
  std::string &line = lines[err ? 1 : 0];
  for (size_t i = 0; i < length; i++) {
    if (text[i] != '\n') {
      line += text[i];
      continue;
    }
    if (!line.empty()) SoapySDR::logf(err ? SOAPY_SDR_WARNING : SOAPY_SDR_INFO, "virazodi: %s", line.c_str());
    line.clear();
  }
}

// The pool's transfers freed and its block unmapped, for a pool of another
// shape; false when a transfer did not come back.
bool pool_free(stream_session &s) {
  if (s.filled > 0 && !end_transfers(&s.pool, s.context, s.transfers, s.filled, 3 * int(stream_timeout_ms)))
    return false;
  s.filled = 0;
  s.submitted = 0;
  if (s.data != nullptr) munmap(s.data, size_t(s.shape.count) * size_t(s.shape.size));
  s.data = nullptr;
  return true;
}

}  // namespace

void tell_several_bridges(const std::vector<bridge_found> &found) {
  std::string serials, taken;
  int unnamed = 0;
  for (const bridge_found &f : found) {
    // The bridges' own strings, shown as a user's values are.
    const std::string name = f.serial.empty() ? "(none)" : shown(f.serial);
    unnamed += f.serial.empty() ? 1 : 0;
    serials += (serials.empty() ? "" : ", ") + name;
  }
  const bridge_found &first = found.front();
  taken = first.serial.empty()
              ? "bus " + std::to_string(first.bus) + " address " + std::to_string(first.address)
              : shown(first.serial);
  SoapySDR::logf(
      SOAPY_SDR_WARNING, "virazodi: %zu FT2232 on the bus, serials %s; using the first, %s; %s", found.size(),
      serials.c_str(), taken.c_str(),
      unnamed == 0 ? "choose one with serial=SERIAL" : "serial= cannot choose a bridge without a serial");
}

void bridge_console() { console_set_sink(log_console, nullptr); }

std::vector<bridge_found> find_bridges() {
  std::vector<bridge_found> out;
  std::array<ft2232_found, find_max> found;
  const int n = ft2232_find(found.data(), find_max);
  for (int i = 0; i < n && i < find_max; i++)
    out.push_back({found[size_t(i)].serial_state == 1 ? found[size_t(i)].serial : "", found[size_t(i)].bus,
                   found[size_t(i)].address});
  return out;
}

bool bridge_open(bridge &b, const device_args &args, std::string *error) {
  const char *serial = args.serial.empty() ? nullptr : args.serial.c_str();
  // Which bridge: said before anything is opened, so that the sentence can name it.
  const std::vector<bridge_found> found = find_bridges();
  bool listed = !found.empty() && serial == nullptr;
  for (const bridge_found &f : found) listed = listed || f.serial == args.serial;
  if (!listed) {
    *error = sentence(stop_channel_a, serial != nullptr
                                          ? "no FT2232 with serial " + shown(args.serial) + " is on the bus"
                                          : std::string("no FT2232 is on the bus"));
    return false;
  }
  if (!args.bitstream.empty()) {
    // Another program streaming from the receiver keeps it: channel B is
    // not claimed, so its FPGA is not reset under that stream.
    if (channel_a_held(serial)) {
      *error = sentence("Receiver cannot be configured: FT2232 channel A is held by another program",
                        "bitstream=" + shown(args.bitstream) + ": the FPGA is not loaded under its stream");
      return false;
    }
    // The programs go on past a step that failed; a module that streams
    // from an FPGA that did not take its bitstream brings nothing.
    const stage_result r = configure_fpga(serial, args.bitstream.c_str(), false);
    if (!r.whole()) {
      *error = r.ok() ? sentence(r.fault, "bitstream=" + shown(args.bitstream) + ": " + error_text(r.code))
                      : sentence(r.why, "bitstream=" + shown(args.bitstream));
      return false;
    }
  }
  const stage_result r = session_open(&b.session, serial);
  if (!r.ok()) {
    // Opened, and a kernel driver that would not let go; or not opened at all.
    const bool held = b.session.handle != nullptr;
    session_end(&b.session);
    *error =
        sentence(r.why, held ? "a kernel driver holds it and cannot be detached: " + error_text(r.code)
                             : std::string("it cannot be opened: see the access rights of its device node"));
    return false;
  }
  // The session goes on past a claim or a mode request that failed, as the
  // programs do; the module does not: such a stream brings nothing.
  if (!r.whole()) {
    session_end(&b.session);
    // By its text: the same constant may sit at another address in each object.
    *error = std::strcmp(r.fault, fault_claim_a) == 0 && r.code == LIBUSB_ERROR_BUSY
                 ? sentence(stop_channel_a, "another program holds it")
                 : std::string("virazodi: ") + r.fault + " (" + error_text(r.code) + "): no sample stream";
    return false;
  }
  char text[ft2232_serial_size];
  b.serial = ft2232_read_serial(libusb_get_device(b.session.handle), text, sizeof text) == 1 ? text : "";
  return true;
}

void bridge_close(bridge &b) { session_end(&b.session); }

int bridge_tune(bridge &b, int32_t word) {
  unsigned char cmd[tune_command_bytes];
  tuning_command(word, cmd);
  int sent = 0;
  const int r = send_tuning(b.session.handle, cmd, &sent);
  return r == 0 && sent == tune_command_bytes ? 0 : (r != 0 ? r : -1);
}

bool bridge_pool_make(bridge &b, int count, int size, pool_consumer consumer, void *user,
                      std::string *error) {
  stream_session &s = b.session;
  // Made once for a shape, again for another; a pool the library could not
  // give whole stays as it is, for the session's end to free.
  const pool_shape shape{count, size};
  if (s.data != nullptr && (s.shape.count != count || s.shape.size != size) && !pool_free(s)) {
    *error = std::string("virazodi: ") + stop_pool_alloc + " (the previous pool did not come back)";
    return false;
  }
  stage_result r;
  if (s.data == nullptr) r = session_map_pool(&s, shape);
  if (r.ok() && s.filled == 0) r = session_fill(&s, consumer, user);
  if (r.ok() && s.filled < s.shape.count) r = {stop_pool_alloc};
  if (!r.ok()) {
    *error = std::string("virazodi: ") + r.why;
    return false;
  }
  s.pool.consumer = consumer;
  s.pool.user = user;
  return true;
}

bool bridge_pool_submit(bridge &b) { return session_submit(&b.session).ok(); }

bool bridge_pool_gone(const bridge &b) { return session_gone(&b.session); }

void bridge_service(bridge &b, long wait_us) { session_service(&b.session, wait_us); }

bool bridge_pool_halt(bridge &b) { return session_halt(&b.session); }

}  // namespace vzsoapy
