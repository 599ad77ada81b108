// SPDX-License-Identifier: MIT
// The receiver as the emulator knows it from outside: the bridge's USB
// identifiers, its endpoints, its bit modes and vendor requests, and the
// tuning reference.
//
// The emulator keeps its own copy of these on purpose and never includes the
// program's constants: were they shared, a mistake in the program's copy
// would be hidden by the emulator agreeing with it.
#pragma once

#include <cstdint>

namespace rxemu {

// The FT2232H bridge.
inline constexpr uint16_t bridge_vendor = 0x0403;
inline constexpr uint16_t bridge_product = 0x6010;
inline constexpr uint16_t bridge_release = 0x0700;

// Its bulk endpoints: channel A on interface 0, channel B on interface 1.
inline constexpr uint8_t ep_stream = 0x81;   // A IN: the sample stream
inline constexpr uint8_t ep_command = 0x02;  // A OUT: tuning commands
inline constexpr uint8_t ep_b_in = 0x83;     // B IN: nothing ever comes
inline constexpr uint8_t ep_config = 0x04;   // B OUT: the FPGA's configuration port

// The two status bytes the bridge puts ahead of the data of every IN packet.
inline constexpr uint8_t status_byte_0 = 0x31;  // modem status
inline constexpr uint8_t status_byte_1 = 0x60;  // line status (transmitter empty)

// Bit modes, the high byte of a set-bit-mode request's wValue.
inline constexpr uint8_t mode_reset = 0x00;
inline constexpr uint8_t mode_bitbang = 0x01;    // asynchronous bit-bang (port B: configuration)
inline constexpr uint8_t mode_sync_fifo = 0x40;  // synchronous FIFO (port A: the stream)

// FTDI vendor requests.
inline constexpr uint8_t vendor_out = 0x40;  // bmRequestType: vendor, device, host to device
inline constexpr uint8_t vendor_in = 0xC0;   // bmRequestType: vendor, device, device to host
inline constexpr uint8_t request_set_latency = 0x09;
inline constexpr uint8_t request_get_latency = 0x0A;
inline constexpr uint8_t request_set_bitmode = 0x0B;
inline constexpr uint8_t request_read_pins = 0x0C;

// A tuning command on the command endpoint: this opcode, then the 24-bit
// tuning word, most significant byte first.
inline constexpr uint8_t opcode_tune = 0x01;

// The tuning word counts steps of the reference: word x 64 MHz / 2^24.
inline constexpr double reference_hz = 64e6;
inline constexpr double tuning_steps = 16777216.0;  // 2^24

}  // namespace rxemu
