// SPDX-License-Identifier: MIT
// Receiver USB link: FT2232 access, bit modes, the streaming transfer pool and
// the FPGA configuration loader, with the constants of the receiver contract.
#pragma once

#include <libusb.h>

#include <cstdint>

struct tuning_state;

// Context record of one streaming transfer; the transfer's user data.
struct xfer_ctx {
  int32_t index;         // position in the pool, 0 ... count - 1 (255 by default)
  tuning_state *tuning;  // handed on to the frame parser
};

// The bridge.
inline constexpr uint16_t ft2232_vendor = 0x0403;
inline constexpr uint16_t ft2232_product = 0x6010;
inline constexpr int iface_stream = 0;  // channel A
inline constexpr int iface_config = 1;  // channel B
inline constexpr int port_a = 1;        // port index in bit-mode requests
inline constexpr int port_b = 2;

// FTDI set-bit-mode vendor request.
inline constexpr uint8_t bitmode_request_type = 0x40;
inline constexpr uint8_t bitmode_request = 0x0B;
inline constexpr unsigned int bitmode_timeout_ms = 5000;
inline constexpr int mode_reset = 0x00;
inline constexpr int mode_bitbang_async = 0x01;
inline constexpr int mode_bitbang_sync = 0x04;
inline constexpr int mode_syncfifo = 0x40;

// Endpoints.
inline constexpr unsigned char ep_stream_in = 0x81;   // channel A, sample frames
inline constexpr unsigned char ep_config_out = 0x04;  // channel B, bit-bang stream

// The streaming pool: by default 256 transfers of one high-speed bulk packet
// each, 128 KiB in flight. A deeper pool (more transfers, or transfers of
// several packets) rides out longer pauses of a busy host before the bridge's
// 4 KiB FIFO overflows.
inline constexpr int pool_size = 256;    // transfers in flight by default
inline constexpr int packet_size = 512;  // bytes per transfer by default: one packet
inline constexpr int status_bytes = 2;   // the bridge's head of every IN packet
inline constexpr int pool_size_max = 1024;
inline constexpr int transfer_size_max = 65536;  // 128 packets
inline constexpr unsigned int stream_timeout_ms = 1000;

// The pool's shape as chosen at start-up.
struct pool_shape {
  int count = pool_size;   // transfers, 1 ... pool_size_max
  int size = packet_size;  // bytes per transfer, a multiple of packet_size up to transfer_size_max
};

// Pure: the checks of a chosen shape. Each reads a plain decimal number from
// `text`; one within the limits above is stored in *out and gives true,
// anything else gives false and leaves *out as it was.
bool pool_count_value(const char *text, int *out);
bool transfer_size_value(const char *text, int *out);

// FPGA configuration.
inline constexpr unsigned char config_mask = 0xAC;       // pins 2, 3, 5, 7 outputs
inline constexpr int config_file_limit = 1 << 20;        // largest bitstream file, bytes
inline constexpr int config_file_buffer = 2 << 20;       // working file buffer, bytes
inline constexpr int config_stream_capacity = 16 << 20;  // stream buffer, bytes
inline constexpr unsigned int config_timeout_ms = 1000;
inline constexpr const char *config_file = "tebo_4c.bin";

// Without a serial, the first 0403:6010 on the bus; with one, the first whose
// USB serial-number string is exactly that (a bridge with none never matches).
int ft2232_get_handle(libusb_device_handle **handle_out, libusb_context **context_out, int interface,
                      const char *serial = nullptr);
// A bridge's serial-number string, read through a handle of its own opened
// and closed here: 1 with the text, 0 if it has none, -1 if it cannot be read.
inline constexpr size_t ft2232_serial_size = 128;
int ft2232_read_serial(libusb_device *device, char *text, size_t size);
// 0403:6010, by the device descriptor.
bool ft2232_is_bridge(libusb_device *device);
int ft2232_set_syncfifo(libusb_device_handle *handle);
int ft2232_set_bitbang_a(libusb_device_handle *handle, int port, int mask);
int ft2232_set_bitbang_s(libusb_device_handle *handle, int port, int mask);

// Allocates and fills `shape.count` transfers of `shape.size` bytes, buffer i
// at data + shape.size * i; the caller owns the storage.
int fill_transfers(libusb_device_handle *handle, libusb_transfer_cb_fn completion, unsigned char *data,
                   xfer_ctx *contexts, libusb_transfer **transfers, unsigned int timeout,
                   pool_shape shape = {});
void LIBUSB_CALL callback(libusb_transfer *transfer);
// Back into the pool at once; a transfer the library refuses has left it.
void resubmit_transfer(libusb_transfer *transfer);
void transfer_error(libusb_transfer *transfer);
// Transfers that left the pool because callback's resubmission failed (for
// instance every one of them once the receiver is unplugged).
int32_t transfers_lost();
void claim_error(int code);
void set_alt_error(int code);

// Pure: expands file bytes into the bit-bang stream (16 bytes per file byte);
// returns the stream length.
int32_t expand_stream(const unsigned char *file, int32_t count, unsigned char *stream);

int naredi_stream(unsigned char *stream, int32_t *length, const char *path);
int poslji_stream(libusb_device_handle *handle, int endpoint, unsigned char *stream, int length,
                  unsigned int timeout);
