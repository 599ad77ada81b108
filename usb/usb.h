// SPDX-License-Identifier: MIT
// Receiver USB link: FT2232 access, bit modes, the streaming transfer pool
// that hands what arrives to a consumer it does not know, the FPGA
// configuration loader and the tuning command. The receiver's constants are
// in usb/contract.h.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>

#include "usb/console.h"
#include "usb/contract.h"
#include "usb/pool.h"

// FPGA configuration: the loader's working buffers.
inline constexpr int config_file_buffer = 2 << 20;       // the file, bytes
inline constexpr int config_stream_capacity = 16 << 20;  // the bit-bang stream, bytes

// Without a serial, the first 0403:6010 on the bus; with one, the first whose
// USB serial-number string is exactly that (a bridge with none never matches).
// A claim that fails is reported and the result is still 0; `claimed`, when
// given, receives the claim's libusb result (0: claimed; untouched when no
// claim was tried).
int ft2232_get_handle(libusb_device_handle **handle_out, libusb_context **context_out, int interface,
                      const char *serial = nullptr, int *claimed = nullptr);
// A bridge's serial-number string, read through a handle of its own opened
// and closed here: 1 with the text, 0 if it has none, -1 if it cannot be read.
inline constexpr size_t ft2232_serial_size = 128;
int ft2232_read_serial(libusb_device *device, char *text, size_t size);
// 0403:6010, by the device descriptor.
bool ft2232_is_bridge(libusb_device *device);
// The mode requests report a refusal and return 0; `refused`, when given,
// receives the mode request's libusb result (0: taken).
int ft2232_set_syncfifo(libusb_device_handle *handle, int *refused = nullptr);
int ft2232_set_bitbang_a(libusb_device_handle *handle, int port, int mask, int *refused = nullptr);
int ft2232_set_bitbang_s(libusb_device_handle *handle, int port, int mask);

// Every 0403:6010 on the bus, in the library's order, as can be learnt
// without claiming anything: bus, address and serial number.
struct ft2232_found {
  uint8_t bus = 0, address = 0;
  int serial_state = 0;  // 1: serial holds it; 0: the bridge has none; -1: it cannot be read
  char serial[ft2232_serial_size] = {};
};
// Stores up to `max` of them in out (in a library context of its own, ended
// here); returns how many there are, or -1 when the bus cannot be listed.
int ft2232_find(ft2232_found *out, int max);

// Allocates and fills `shape.count` transfers of `shape.size` bytes, buffer i
// at data + shape.size * i, user data &contexts[i]; the caller owns the
// storage. A pool's transfers take stream_completion as `completion`.
int fill_transfers(libusb_device_handle *handle, libusb_transfer_cb_fn completion, unsigned char *data,
                   xfer_ctx *contexts, libusb_transfer **transfers, unsigned int timeout,
                   pool_shape shape = {});
// The completion of every pooled transfer: hands it to its pool's consumer,
// then back into the pool at once; a transfer the library refuses has left
// it (for instance every one of them once the receiver is unplugged). Once
// the pool is ending, a completion only leaves it.
void LIBUSB_CALL stream_completion(libusb_transfer *transfer);
// Submits transfers 0 ... count - 1 in order, counting each one taken in
// flight; returns how many were. A halted pool hands on again. `refusal`,
// when given, receives the libusb error of the first one refused (0: none).
int submit_transfers(stream_pool *pool, libusb_transfer **transfers, int count, int *refusal = nullptr);
// Stops a pool: no more handing on or resubmitting, every transfer in
// flight cancelled, the context serviced until all have come back (at most
// `limit_ms`). The transfers stay allocated, for submit_transfers to start
// the pool again. True when none was left in flight.
bool halt_transfers(stream_pool *pool, libusb_context *context, libusb_transfer **transfers, int count,
                    int limit_ms);
// Ends a pool: halt_transfers, then all `count` freed. True when none was
// left in flight (the transfers are then not freed).
bool end_transfers(stream_pool *pool, libusb_context *context, libusb_transfer **transfers, int count,
                   int limit_ms);
void transfer_error(libusb_transfer *transfer);
void claim_error(int code);
void set_alt_error(int code);

// Pure: expands file bytes into the bit-bang stream (16 bytes per file byte);
// returns the stream length.
int32_t expand_stream(const unsigned char *file, int32_t count, unsigned char *stream);

int naredi_stream(unsigned char *stream, int32_t *length, const char *path);
// The libusb result of the stream's send; `sent`, when given, receives the
// bytes it moved.
int poslji_stream(libusb_device_handle *handle, int endpoint, unsigned char *stream, int length,
                  unsigned int timeout, int *sent = nullptr);

// Tuning: pure, the tuning word for freq against fref with the given width,
// and the 4-byte command that carries it.
int32_t tuning_word(double freq, double fref, int32_t bits);
void tuning_command(int32_t word, unsigned char cmd[tune_command_bytes]);
// Sends cmd (tune_command_bytes) on channel A's handle, synchronously: the
// libusb result, the bytes moved in *sent. Streaming completions of the
// handle's context may run inside it.
int send_tuning(libusb_device_handle *handle, unsigned char *cmd, int *sent);
// The receiver's word for freq (its 64 MHz reference, 24 bits), and the
// centre frequency a word stands for.
int32_t receiver_word(double freq);
double receiver_word_frequency(int32_t word);
// The command for freq against the receiver's reference, sent on handle.
int tune_receiver(libusb_device_handle *handle, double freq, int *sent);
