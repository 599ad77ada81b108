// SPDX-License-Identifier: MIT
// A small libusb-1.0 client for the usbfs front end's tests: it runs the
// steps given as arguments against the first 0403:6010 on the bus and prints
// one line per step, so a test can check what the real library made of the
// emulated device without the whole program.
//
//   list                     every device: "device BBB:AAA vvvv:pppp"
//   open                     "open 0" or "open <libusb error name>"
//   driver:I                 libusb_kernel_driver_active for interface I
//   detach:I                 libusb_detach_kernel_driver for interface I
//   claim:I / release:I      "claim:I <result>"
//   ctrl:T:R:V:I             OUT control request without data (hex values)
//   out:EP:HEX               synchronous bulk OUT of the bytes, "out <result> <sent>"
//   outfile:EP:PATH:TIMEOUT  the same with a file's bytes
//   in:N:TIMEOUT:COUNT[:BYTES]  N asynchronous IN transfers on 0x81 of BYTES
//                            each (default 512), resubmitted until COUNT
//                            submissions; prints the statuses, the packets
//                            not led by the status bytes, and the first
//                            completed transfer (its first 512 bytes)
//   close
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

const char *result_name(int r) { return r == 0 ? "OK" : libusb_error_name(r); }

libusb_context *ctx = nullptr;
libusb_device_handle *handle = nullptr;

struct in_run {
  int completions = 0;
  int wanted = 0;
  int in_flight = 0;
  int submitted = 0;
  std::map<int, int> statuses;  // status -> count
  std::map<int, int> refused;   // resubmission result -> count
  int bytes = 0;
  int bad_heads = 0;  // 512-byte packets of a transfer that do not begin 31 60
  std::vector<unsigned char> first;
};

void LIBUSB_CALL on_in(libusb_transfer *t) {
  auto *run = static_cast<in_run *>(t->user_data);
  ++run->completions;
  --run->in_flight;
  ++run->statuses[t->status];
  run->bytes += t->actual_length;
  for (int at = 0; at + 2 <= t->actual_length; at += 512)
    if (t->buffer[at] != 0x31 || t->buffer[at + 1] != 0x60) ++run->bad_heads;
  if (run->first.empty() && t->status == LIBUSB_TRANSFER_COMPLETED)
    run->first.assign(t->buffer, t->buffer + std::min(t->actual_length, 512));
  if (run->submitted >= run->wanted) return;
  int r = libusb_submit_transfer(t);
  if (r != 0) {
    ++run->refused[r];
    return;
  }
  ++run->in_flight;
  ++run->submitted;
}

std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t colon = s.find(':', at);
    parts.push_back(s.substr(at, colon == std::string::npos ? colon : colon - at));
    if (colon == std::string::npos) return parts;
    at = colon + 1;
  }
}

unsigned long num(const std::string &s) { return std::strtoul(s.c_str(), nullptr, 16); }

int bulk_out(int ep, std::vector<unsigned char> &bytes, unsigned timeout) {
  int sent = -1;
  int r = libusb_bulk_transfer(handle, static_cast<unsigned char>(ep), bytes.data(),
                               static_cast<int>(bytes.size()), &sent, timeout);
  std::printf("out %s %d\n", result_name(r), sent);
  return r;
}

void run_in(int n, unsigned timeout, int count, int size) {
  in_run run;
  run.wanted = count;
  std::vector<unsigned char> data(size_t(n) * size_t(size));
  std::vector<libusb_transfer *> transfers;
  for (int i = 0; i < n; ++i) {
    libusb_transfer *t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, handle, 0x81, data.data() + size_t(size) * size_t(i), size, on_in, &run,
                              timeout);
    int r = libusb_submit_transfer(t);
    if (r != 0)
      std::printf("submit %s\n", result_name(r));
    else
      ++run.in_flight, ++run.submitted;
    transfers.push_back(t);
  }
  // Until every transfer is back: the wanted completions are not resubmitted.
  while (run.in_flight > 0) {
    timeval tv{2, 0};
    libusb_handle_events_timeout(ctx, &tv);
  }
  std::printf("in completions %d bytes %d\n", run.completions, run.bytes);
  std::printf("in bad heads %d\n", run.bad_heads);
  for (auto [status, times] : run.statuses) std::printf("in status %d x%d\n", status, times);
  for (auto [r, times] : run.refused) std::printf("in resubmit %s x%d\n", result_name(r), times);
  std::printf("in first");
  for (unsigned char b : run.first) std::printf(" %02x", b);
  std::printf("\n");
}

}  // namespace

int main(int argc, char **argv) {
  int r = libusb_init(&ctx);
  std::printf("init %s\n", result_name(r));
  if (r != 0) return 1;
  for (int a = 1; a < argc; ++a) {
    std::vector<std::string> p = split(argv[a]);
    const std::string &op = p[0];
    if (op == "list") {
      libusb_device **list = nullptr;
      ssize_t n = libusb_get_device_list(ctx, &list);
      for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        std::printf("device %03d:%03d %04x:%04x\n", libusb_get_bus_number(list[i]),
                    libusb_get_device_address(list[i]), d.idVendor, d.idProduct);
      }
      if (n >= 0) libusb_free_device_list(list, 1);
    } else if (op == "open") {
      handle = libusb_open_device_with_vid_pid(ctx, 0x0403, 0x6010);
      std::printf("open %s\n", handle ? "0" : "failed");
      if (!handle) return 2;
    } else if (op == "driver") {
      std::printf("driver:%s %d\n", p[1].c_str(), libusb_kernel_driver_active(handle, int(num(p[1]))));
    } else if (op == "detach") {
      std::printf("detach:%s %s\n", p[1].c_str(),
                  result_name(libusb_detach_kernel_driver(handle, int(num(p[1])))));
    } else if (op == "claim") {
      std::printf("claim:%s %s\n", p[1].c_str(), result_name(libusb_claim_interface(handle, int(num(p[1])))));
    } else if (op == "release") {
      std::printf("release:%s %s\n", p[1].c_str(),
                  result_name(libusb_release_interface(handle, int(num(p[1])))));
    } else if (op == "ctrl") {
      r = libusb_control_transfer(handle, uint8_t(num(p[1])), uint8_t(num(p[2])), uint16_t(num(p[3])),
                                  uint16_t(num(p[4])), nullptr, 0, 5000);
      std::printf("ctrl %s\n", r < 0 ? result_name(r) : std::to_string(r).c_str());
    } else if (op == "out") {
      std::vector<unsigned char> bytes;
      for (size_t i = 0; i + 1 < p[2].size(); i += 2) bytes.push_back(uint8_t(num(p[2].substr(i, 2))));
      bulk_out(int(num(p[1])), bytes, 1000);
    } else if (op == "outfile") {
      std::ifstream f(p[2], std::ios::binary);
      std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      bulk_out(int(num(p[1])), bytes, unsigned(std::atoi(p[3].c_str())));
    } else if (op == "in") {
      run_in(std::atoi(p[1].c_str()), unsigned(std::atoi(p[2].c_str())), std::atoi(p[3].c_str()),
             p.size() > 4 ? std::atoi(p[4].c_str()) : 512);
    } else if (op == "close") {
      libusb_close(handle);
      handle = nullptr;
      std::printf("closed\n");
    } else {
      std::printf("unknown step %s\n", argv[a]);
      return 3;
    }
    std::fflush(stdout);
  }
  libusb_exit(ctx);
  return 0;
}
