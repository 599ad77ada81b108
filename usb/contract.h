// SPDX-License-Identifier: MIT
// The receiver's contract as the program relies on it: the bridge's
// identifiers, interfaces, ports and bit modes, the endpoints, the packets
// of the stream and their status bytes, the frame's sync bytes, words and
// layout, the tuning command, the frequency range and steps, the default
// transfer pool and the bitstream's name. Named here once; every part of the
// program takes them from here. Constants only: nothing to link, and no
// library header is needed to read them.
#pragma once

#include <cstdint>

// --- the FT2232H bridge ------------------------------------------------------

inline constexpr uint16_t ft2232_vendor = 0x0403;
inline constexpr uint16_t ft2232_product = 0x6010;
inline constexpr int iface_stream = 0;  // channel A: the sample stream and the tuning commands
inline constexpr int iface_config = 1;  // channel B: the FPGA's configuration
inline constexpr int port_a = 1;        // port index in bit-mode requests
inline constexpr int port_b = 2;

// FTDI's set-bit-mode vendor request: wValue is the mode in the high byte
// and the pin mask in the low byte, wIndex the port.
inline constexpr uint8_t bitmode_request_type = 0x40;  // vendor, host to device, device
inline constexpr uint8_t bitmode_request = 0x0B;
inline constexpr unsigned int bitmode_timeout_ms = 5000;
inline constexpr int mode_reset = 0x00;
inline constexpr int mode_bitbang_async = 0x01;
inline constexpr int mode_bitbang_sync = 0x04;
inline constexpr int mode_syncfifo = 0x40;

// --- endpoints -----------------------------------------------------------------

inline constexpr unsigned char ep_stream_in = 0x81;   // channel A IN: the sample stream
inline constexpr unsigned char ep_tune_out = 0x02;    // channel A OUT: tuning commands
inline constexpr unsigned char ep_config_out = 0x04;  // channel B OUT: the bit-bang stream

// --- the stream's packets ------------------------------------------------------

// A high-speed bulk packet; the bridge heads each IN packet with two status
// bytes that are never part of the stream.
inline constexpr int packet_size = 512;
inline constexpr int status_bytes = 2;

// --- frames ----------------------------------------------------------------------

// A frame on the stream: the two sync bytes, a big-endian word count
// (1 ... 65535), then that many big-endian words.
inline constexpr unsigned char sync_first = 0xAA;
inline constexpr unsigned char sync_second = 0x55;
inline constexpr int frame_count_max = 65535;

// Inside a frame: three header words (word 0's low 12 bits the frame
// counter, following 4095 with 0), then for each of 512 sample instants
// eight words, the four channels in order, each as imaginary part then
// real part, 16-bit two's complement.
inline constexpr int frame_header_words = 3;
inline constexpr int frame_counter_mask = 0xFFF;
inline constexpr int frame_channels = 4;
inline constexpr int frame_instants = 512;
inline constexpr int frame_instant_words = 2 * frame_channels;
inline constexpr int frame_words = frame_header_words + frame_instant_words * frame_instants;  // 4099
// A frame's bytes on the stream: the sync pair, the count and the words (8202).
inline constexpr int frame_stream_bytes = 2 + 2 + 2 * frame_words;

// The receiver's nominal complex sample rate of each channel, Hz (it does
// not report it): one frame of 512 instants per 512 us, and the spectra
// span it, from -500 kHz to +500 kHz around the centre frequency.
inline constexpr double sample_rate_nominal = 1000000.0;

// Word index of channel c's (0 ... 3) imaginary and real part of sample 0;
// sample k lies frame_instant_words * k further on.
constexpr int frame_imag_word(int c) { return frame_header_words + 2 * c; }
constexpr int frame_real_word(int c) { return frame_header_words + 2 * c + 1; }

// --- tuning ------------------------------------------------------------------------

// A 4-byte command on ep_tune_out: the opcode, then the low 24 bits of the
// tuning word, most significant byte first. The word counts steps of the
// reference: word = freq / reference x 2^bits, truncated.
inline constexpr unsigned char tune_opcode = 0x01;
inline constexpr int tune_command_bytes = 4;
inline constexpr double tune_reference_hz = 64000000.0;
inline constexpr int32_t tune_word_bits = 24;
inline constexpr unsigned int tune_timeout_ms = 1000;

// The centre frequency's range, its value at start and the keys' steps.
inline constexpr double freq_min = 0.0;
inline constexpr double freq_max = 32000000.0;
inline constexpr double freq_start = 10000000.0;
inline constexpr double freq_step_small = 10000.0;
inline constexpr double freq_step_medium = 100000.0;
inline constexpr double freq_step_large = 1000000.0;

// --- the streaming pool ---------------------------------------------------------------

// By default 256 transfers of one packet each, 128 KiB in flight. A deeper
// pool (more transfers, or transfers of several packets) rides out longer
// pauses of a busy host before the bridge's 4 KiB FIFO overflows.
inline constexpr int pool_size = 256;
inline constexpr int pool_size_max = 1024;
inline constexpr int transfer_size_max = 65536;  // 128 packets
inline constexpr unsigned int stream_timeout_ms = 1000;
// The bridge's FIFO of channel A, bytes: what it holds while no transfer is
// in flight.
inline constexpr int bridge_fifo_bytes = 4096;

// --- the FPGA's configuration -----------------------------------------------------------

inline constexpr const char *config_file = "tebo_4c.bin";  // in the working directory
inline constexpr unsigned char config_mask = 0xAC;         // pins 2, 3, 5, 7 outputs
inline constexpr unsigned char config_pin_clock = 0x04;    // pin 2
inline constexpr unsigned char config_pin_data = 0x08;     // pin 3
inline constexpr unsigned char config_pin_start = 0x80;  // pin 7: a low-high-low pulse starts a configuration
inline constexpr int config_file_limit = 1 << 20;        // largest bitstream file, bytes
inline constexpr unsigned int config_timeout_ms = 1000;
