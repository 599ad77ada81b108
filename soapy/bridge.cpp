// SPDX-License-Identifier: MIT
// The module's bridge: finding the receivers on the bus without claiming
// anything, opening one for streaming, its transfer pool and its tuning.
#include "soapy/module.h"

#include "usb/usb.h"

#include <sys/time.h>

#include <cstring>
#include <ctime>

namespace vzsoapy {

struct pool_state {
  std::vector<libusb_transfer *> transfers;
  std::vector<unsigned char> data;
  pool_consumer consumer = nullptr;
  void *user = nullptr;
  std::atomic<int> in_flight{0};
  std::atomic<bool> ending{false};
};

namespace {

void LIBUSB_CALL completion(libusb_transfer *transfer) {
  auto *p = static_cast<pool_state *>(transfer->user_data);
  if (p->ending.load(std::memory_order_acquire)) {
    p->in_flight.fetch_sub(1);
    return;
  }
  p->consumer(transfer, p->user);
  if (libusb_submit_transfer(transfer) != 0) p->in_flight.fetch_sub(1);
}

}  // namespace

std::vector<bridge_found> find_bridges() {
  std::vector<bridge_found> found;
  libusb_context *context = nullptr;
  if (libusb_init(&context) != 0) return found;
  libusb_device **list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  for (ssize_t i = 0; i < count; i++) {
    if (!ft2232_is_bridge(list[i])) continue;
    bridge_found f;
    char text[ft2232_serial_size];
    if (ft2232_read_serial(list[i], text, sizeof text) == 1) f.serial = text;
    f.bus = libusb_get_bus_number(list[i]);
    f.address = libusb_get_device_address(list[i]);
    found.push_back(f);
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(context);
  return found;
}

bool bridge_open(bridge &b, const device_args &args, std::string *error) {
  if (!args.bitstream.empty()) {
    *error = "virazodi: bitstream= cannot load the FPGA in this build";
    return false;
  }
  const char *serial = args.serial.empty() ? nullptr : args.serial.c_str();
  libusb_device_handle *handle = nullptr;
  libusb_context *context = nullptr;
  const int r = ft2232_get_handle(&handle, &context, iface_stream, serial);
  if (r != 0 || handle == nullptr || libusb_claim_interface(handle, iface_stream) != 0) {
    if (handle != nullptr) libusb_close(handle);
    if (context != nullptr) libusb_exit(context);
    if (handle == nullptr)
      *error = serial != nullptr ? "virazodi: no FT2232 with serial " + args.serial + " can be opened"
                                 : std::string("virazodi: no FT2232 can be opened");
    else
      *error = "virazodi: channel A of the FT2232 cannot be claimed: another program holds it";
    return false;
  }
  ft2232_set_syncfifo(handle);
  b.context = context;
  b.handle = handle;
  char text[ft2232_serial_size];
  b.serial = ft2232_read_serial(libusb_get_device(handle), text, sizeof text) == 1 ? text : "";
  return true;
}

void bridge_close(bridge &b) {
  if (b.pool != nullptr) bridge_pool_free(b);
  if (b.handle != nullptr) {
    libusb_release_interface(b.handle, iface_stream);
    libusb_close(b.handle);
  }
  if (b.context != nullptr) libusb_exit(b.context);
  b.handle = nullptr;
  b.context = nullptr;
}

int bridge_tune(bridge &b, int32_t word) {
  unsigned char cmd[4] = {0x01, static_cast<unsigned char>((word >> 16) & 0xFF),
                          static_cast<unsigned char>((word >> 8) & 0xFF), static_cast<unsigned char>(word & 0xFF)};
  int sent = 0;
  const int r = libusb_bulk_transfer(b.handle, 0x02, cmd, 4, &sent, 1000);
  return r == 0 && sent == 4 ? 0 : (r != 0 ? r : -1);
}

bool bridge_pool_make(bridge &b, int count, int size, pool_consumer consumer, void *user, std::string *error) {
  auto *p = new pool_state;
  p->consumer = consumer;
  p->user = user;
  p->data.assign(size_t(count) * size_t(size), 0);
  for (int i = 0; i < count; i++) {
    libusb_transfer *t = libusb_alloc_transfer(0);
    if (t == nullptr) {
      for (libusb_transfer *u : p->transfers) libusb_free_transfer(u);
      delete p;
      *error = "virazodi: the transfer pool cannot be allocated";
      return false;
    }
    libusb_fill_bulk_transfer(t, b.handle, ep_stream_in, p->data.data() + size_t(size) * size_t(i), size,
                              completion, p, stream_timeout_ms);
    p->transfers.push_back(t);
  }
  b.pool = p;
  return true;
}

int bridge_pool_submit(bridge &b) {
  pool_state *p = b.pool;
  p->ending.store(false);
  int n = 0;
  for (libusb_transfer *t : p->transfers) {
    p->in_flight.fetch_add(1);
    if (libusb_submit_transfer(t) == 0)
      n++;
    else
      p->in_flight.fetch_sub(1);
  }
  return n;
}

int bridge_pool_in_flight(const bridge &b) { return b.pool != nullptr ? b.pool->in_flight.load() : 0; }

void bridge_service(bridge &b, long wait_us) {
  timeval tv{wait_us / 1000000, wait_us % 1000000};
  libusb_handle_events_timeout_completed(b.context, &tv, nullptr);
}

bool bridge_pool_end(bridge &b) {
  pool_state *p = b.pool;
  if (p == nullptr) return true;
  p->ending.store(true);
  for (libusb_transfer *t : p->transfers) libusb_cancel_transfer(t);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (p->in_flight.load() > 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 3) return false;
    bridge_service(b, 50000);
  }
  return true;
}

void bridge_pool_free(bridge &b) {
  pool_state *p = b.pool;
  if (p == nullptr) return;
  // A transfer still with the library must not be freed under it.
  if (p->in_flight.load() > 0) return;
  for (libusb_transfer *t : p->transfers) libusb_free_transfer(t);
  delete p;
  b.pool = nullptr;
}

}  // namespace vzsoapy
